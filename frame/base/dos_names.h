// DOS names: the one table of 8.3 rules, device names, the 11-character
// form and wildcard matching in it.  Shared by the front end and the
// backends.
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
bool is_device_name(std::string_view name);

// A name a file can have: a valid short name that is no device.
bool usable_short_name(std::string_view name);

// The 11-character form: 8 name characters and 3 extension characters,
// blank-padded.  "." and ".." keep their dots in the name field.
std::string name_form(const std::string& name);
// The same for a search pattern: "*" fills the rest of its field with "?".
std::string pattern_form(const std::string& pattern);
bool form_matches(const std::string& pattern_form,
                  const std::string& name_form);

// The 11-character form of a name as a disk directory stores it, "." and
// ".." too; lower case is taken as upper case, and a blank inside a name (as
// other systems write them) is accepted.  False when the name cannot be
// one.
bool stored_form(const std::string& name, std::string& form);
// The name of an 11-character form as DOS search returns it: "NAME.EXT",
// "NAME"; a volume label the same way, its characters split after the
// eighth.
std::string name_of_form(const std::string& form);

}  // namespace dos_layer
