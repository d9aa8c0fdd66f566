// The built-in line editor for DOS text files.
#pragma once

#include <string>

// Set when a file operation of the editor failed.
extern bool editor_failed;

// Edits one text file until the user quits with ^L.
void run_editor(const std::string& file_name);
