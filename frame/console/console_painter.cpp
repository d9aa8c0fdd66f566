// When the terminal follows the screen model.
//
// A program that writes line after line would pay a terminal write for
// every call; instead the terminal is brought in line with the model at
// most paint_delay after the first change that it does not show yet, by a
// helper thread, so that a line written just before a long disk operation
// still appears while that operation runs.  Whatever waits for the user
// (a key, a line) and every way out paints at once, as does a write to
// standard output on the same terminal, so nothing shows out of order.
//
// The model belongs to whoever holds console_lock(): the program's thread
// inside every console call, the helper while it paints.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "console.h"
#include "console_state.h"

namespace dos_layer::console {

namespace {

using clock = std::chrono::steady_clock;

constexpr auto paint_delay = std::chrono::milliseconds(20);
// Scrolled-off text waiting in the output beyond this is written at once.
constexpr std::size_t held_output_limit = 64 * 1024;

struct painter_state {
  std::recursive_mutex lock;
  std::condition_variable_any wake;
  // After the end paint every change is painted at once: the helper never
  // touches the model while the process ends.
  enum { not_started, running, unavailable, ended } helper = not_started;
  bool pending = false;  // the terminal lags behind the model
  clock::time_point due;
};

// Never destroyed: the helper may still wait on it while the process ends.
painter_state& painter = *new painter_state;

void paint_when_due() {
  painter_state& p = painter;
  std::unique_lock<std::recursive_mutex> hold(p.lock);
  for (;;) {
    p.wake.wait(hold, [&] { return p.pending; });
    // The wait reads its deadline after it has let go of the lock: a copy.
    for (auto due = p.due; p.pending && clock::now() < due; due = p.due)
      p.wake.wait_until(hold, due);
    if (p.pending) {
      p.pending = false;
      update_terminal();
    }
  }
}

// The helper takes no signal: they all reach the program's own thread,
// whose waits they are meant to end.
bool start_painter() {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  if (::pthread_sigmask(SIG_SETMASK, &all, &before) != 0) return false;
  bool started = true;
  try {
    std::thread(paint_when_due).detach();
  } catch (...) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

}  // namespace

std::recursive_mutex& console_lock() { return painter.lock; }

void paint_soon() {
  if (con.tty < 0) return;
  painter_state& p = painter;
  if (con.out.size() > held_output_limit) {
    paint_now();
    return;
  }
  if (p.pending) return;
  if (p.helper == painter_state::not_started)
    p.helper =
        start_painter() ? painter_state::running : painter_state::unavailable;
  if (p.helper == painter_state::unavailable ||
      p.helper == painter_state::ended) {
    update_terminal();  // no helper: every change is painted at once
    return;
  }
  p.pending = true;
  p.due = clock::now() + paint_delay;
  p.wake.notify_one();
}

void paint_now() {
  painter.pending = false;
  update_terminal();
}

void paint_if_behind() {
  if (painter.pending) paint_now();
}

void paint_at_once_from_now() {
  paint_if_behind();
  painter.helper = painter_state::ended;
}

}  // namespace dos_layer::console

void console_flush() {
  using namespace dos_layer::console;
  std::lock_guard<std::recursive_mutex> hold(console_lock());
  paint_if_behind();
}
