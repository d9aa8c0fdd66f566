// The signal notes (see end_signals.h).
#include "end_signals.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dos_layer {

namespace {

// Signal handlers leave flags in one static object, and ordinary code polls them later through the
// query functions. The end signal and the break note stay set once stored. The two install
// functions are independent of each other.
struct end_signals_state {
  volatile sig_atomic_t end_signal = 0;
  volatile sig_atomic_t break_noted = 0;
  volatile sig_atomic_t break_echoed = 0;
  void (*volatile wake)() = nullptr;
};

constinit end_signals_state notes;

extern "C" void note_end(int sig) {
  // The first signal wins: SIGHUP (1) followed by SIGTERM still reports 1, which gives exit code
  // 129.
  if (notes.end_signal == 0) notes.end_signal = sig;
  if (notes.wake) notes.wake();
}

extern "C" void note_break(int, siginfo_t* info, void*) {
  // Ctrl-C typed at a terminal that echoes it has shown "^C" there.
  struct termios mode;
  // tcgetattr sets errno when descriptor 1 is no terminal; the interrupted code must not see that.
  const int saved = errno;
  notes.break_echoed = info && info->si_code == SI_KERNEL &&
                       ::tcgetattr(1, &mode) == 0 && (mode.c_lflag & ECHO) &&
                       (mode.c_lflag & ECHOCTL);
  // Set after break_echoed, so code that sees the break finds the echo answer ready.
  notes.break_noted = 1;
  errno = saved;
}

void install(int sig, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked wait sees the signal
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void install_end_signals(void (*wake)()) {
  // Stored before the handlers go in, so an immediate signal already finds the callback.
  notes.wake = wake;
  install(SIGTERM, note_end);
  install(SIGHUP, note_end);
  install(SIGQUIT, note_end);
  install(SIGPIPE, SIG_IGN);
}

int end_signal_pending() { return notes.end_signal; }

void install_break_note() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = note_break;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}

bool break_noted() { return notes.break_noted != 0; }

bool break_echoed_by_terminal() { return notes.break_echoed != 0; }

}  // namespace dos_layer
