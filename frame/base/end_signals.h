// The signals that end a program from outside (SIGTERM, SIGHUP, SIGQUIT)
// and the break signal of the standard-output programs (SIGINT).  Their
// handlers only take note; the DOS layer acts on the note between two
// operations and ends the program through its normal exit path, which
// closes every open file, so that no disk is left half-written.  SIGPIPE
// is ignored: a write to a closed pipe is a failed write like any other.
#pragma once

namespace dos_layer {

// Installs the handlers of SIGTERM, SIGHUP and SIGQUIT and ignores
// SIGPIPE.  `wake`, when given, is called by the handler (it must be
// async-signal-safe), so that a program waiting for a key sees the note.
void install_end_signals(void (*wake)() = nullptr);
// The signal that asked the program to end, 0 when none did.
int end_signal_pending();
// The exit code of a program ended by that signal: 128 + its number, as a
// shell reports a process that the signal ended.
inline int end_signal_exit_code(int signal) { return 128 + signal; }

// SIGINT as a break note, for the programs whose text goes to standard
// output.
void install_break_note();
bool break_noted();
// The break came from the interrupt key of a terminal that echoes control
// characters: "^C" is on the screen already.
bool break_echoed_by_terminal();

}  // namespace dos_layer
