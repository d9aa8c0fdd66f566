// Inside the DOS layer: acting on the signal notes (end_signals.h) between
// two operations, never inside one, so that every disk is consistent when
// the program ends.
#pragma once

namespace dos_layer {

// Ends the program when a signal asked for it: SIGTERM, SIGHUP or SIGQUIT
// through the normal exit path with 128 + the signal's number; in a
// standard-output program a SIGINT as DOS takes a break, "^C", a line end
// and exit code 255.  The break waits for the end of a line of standard
// output that is under way, so that lines already written stay whole,
// unless the program waits for input (`waiting`).  Does nothing while the
// program is ending.
void act_on_signals(bool waiting = false);

// Standard text output tells whether what it wrote so far ends inside a
// line (the break waits for its end).
void note_standard_output_mid_line(bool mid_line);

}  // namespace dos_layer
