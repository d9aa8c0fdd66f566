// DOS names: 8.3 parts, device names and wildcard matching in the
// 11-character form.  Shared by the front end and the backends.
#pragma once

#include <string>
#include <string_view>

namespace dos_layer {

// One part of a DOS path as DOS takes it: upper-cased, the name cut to 8 and
// the extension to 3 characters, a trailing dot dropped.  False when the
// part holds a character DOS refuses (wildcards only when allowed).
bool dos_name_part(const std::string& part, bool allow_wildcards,
                   std::string& out);

// A character DOS accepts in a stored 8.3 name (upper case): letters,
// digits, ! # $ % & ' ( ) - @ ^ _ ` { } ~ and the bytes 128 to 255.
bool short_name_char(unsigned char c);

// True when every character of an 8.3 name (name, optional "." and
// extension) is one DOS accepts in a file name, upper case only.
bool valid_short_name(std::string_view name);

// "NUL", "CON", ... when the name (with or without extension) is a DOS
// device; "" otherwise.
std::string device_name_of(std::string_view name);

// The 11-character form: 8 name characters and 3 extension characters,
// blank-padded.  "." and ".." keep their dots in the name field.
std::string name_form(const std::string& name);
// The same for a search pattern: "*" fills the rest of its field with "?".
std::string pattern_form(const std::string& pattern);
bool form_matches(const std::string& pattern_form,
                  const std::string& name_form);

}  // namespace dos_layer
