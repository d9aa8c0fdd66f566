// Interrupts with the break check off arrive as key code 3, one for each:
// none is lost while the program takes them from the keyboard at the same
// moment.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "console.h"

namespace {

TEST(break_keys, no_interrupt_is_lost_while_keys_are_taken) {
  // Standard input stays open and empty, so that the keyboard waits.
  int keep_open[2];
  ASSERT_EQ(::pipe(keep_open), 0);
  ASSERT_GE(::dup2(keep_open[0], 0), 0);
  console_start();
  set_break_check(false);

  constexpr int interrupts = 200000;
  std::atomic<bool> done{false};
  // The handler runs in the helper thread while this one takes the codes.
  std::thread helper([&] {
    for (int i = 0; i < interrupts; ++i)
      ::pthread_kill(::pthread_self(), SIGINT);
    done = true;
  });
  int taken = 0;
  auto take = [&] {
    while (key_pressed()) {
      EXPECT_EQ(read_key(), 3);
      ++taken;
    }
  };
  while (!done) take();
  helper.join();
  take();
  EXPECT_EQ(taken, interrupts);
}

}  // namespace
