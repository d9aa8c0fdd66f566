// Inside the DOS layer: standard text output as the other services meet it.
#pragma once

namespace dos_layer {

// Sets up standard input and output as text files.
void init_standard_files();
// Writes what standard output holds; 0 or the DOS error code.  On failure
// the text stays held, so that nothing is lost without a report.
int flush_standard_output();

}  // namespace dos_layer
