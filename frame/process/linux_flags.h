// The one Linux convention that wins over the DOS command line: `--help`
// or `--version` as the only argument.
#pragma once

// When the only argument is `--help` (the title line, an empty line and the
// program's usage lines) or `--version` (the title line), writes that text
// to standard output with Linux line ends and ends the process with 0 (1
// when standard output cannot take it), before the DOS layer starts: no
// drive table is read, no terminal taken, nothing created.  Any other
// command line returns and goes to the program as DOS would give it.
void answer_linux_flag(int argc, char** argv);
