// The built-in line editor for DOS text files.
#pragma once

#include <string>

// Edits one text file until the user quits with ^L.  False when a file
// operation of the editor failed (the editor has then ended).
bool run_editor(const std::string& file_name);
