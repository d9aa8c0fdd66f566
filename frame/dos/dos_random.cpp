// The random generator: a linear congruential generator seeded from the
// local time of day.
#include <ctime>

#include "dos_services.h"

namespace {

// Draws numbers from one 32-bit state that all callers share; each draw multiplies and adds,
// wrapping at 2^32, so a restored state repeats its sequence. randomize packs the local time of
// day into that state.
struct random_generator {
  std::uint32_t state = 0;
  std::uint32_t advance() {
    state = state * 134775813u + 1u;
    return state;
  }
};

random_generator generator;

}  // namespace

// ---------------------------------------------------------------------------
// Random generator

void randomize() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  time_t seconds = now.tv_sec;
  struct tm local;
  ::localtime_r(&seconds, &local);
  std::uint32_t hundredths = static_cast<std::uint32_t>(now.tv_nsec / 10000000);
  std::uint32_t low = static_cast<std::uint32_t>(local.tm_hour) * 256u +
                      static_cast<std::uint32_t>(local.tm_min);
  std::uint32_t high =
      static_cast<std::uint32_t>(local.tm_sec) * 256u + hundredths;
  // At 13:45:30.27 low is 13 * 256 + 45 = 3373 and high is 30 * 256 + 27 = 7707.
  generator.state = (high << 16) | (low & 0xFFFF);
}

int random_below(int n) {
  // The draw comes before the test of n, so a call with n <= 0 moves the sequence on too.
  std::uint32_t state = generator.advance();
  if (n <= 0) return 0;
  return static_cast<int>((state >> 16) % static_cast<std::uint32_t>(n));
}

double random_real() { return generator.advance() / 4294967296.0; }

std::uint32_t random_state() { return generator.state; }

void set_random_state(std::uint32_t state) { generator.state = state; }
