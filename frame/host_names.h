// Short 8.3 names for host folder entries.
//
// A host name that, upper-cased (a to z only), is a valid 8.3 name and not
// a device name keeps that name, when no earlier host name in byte order
// claims it.  Every other name gets a numeric tail, LONGFI~1.TXT: the first
// six usable characters of the part before the last dot, "~" and a number,
// and the first three of the part after it.  The number grows until the
// name is free; past ~9 the base gets shorter to make room (LONGF~10.TXT).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dos_layer {

// Upper-cases a to z only, as DOS does.
std::string host_upper(std::string_view name);

// True for a character allowed in a stored 8.3 name (already upper case):
// letters, digits, ! # $ % & ' ( ) - @ ^ _ ` { } ~ and the bytes 128 to 255.
bool is_short_name_char(unsigned char c);

// NUL, CON, AUX, PRN, COM1 to COM4, LPT1 to LPT3, with or without extension.
bool is_device_name(std::string_view name);

// An upper-case 8.3 name: 1 to 8 name characters, optionally "." and 1 to 3
// extension characters, no device name.
bool is_valid_short_name(std::string_view name);

// Gives every host name of one directory its DOS name.  `hosts` must be in
// byte order.  `kept` (may be null) holds the names handed out earlier in
// this run, host name -> DOS name; those stay as they are, so that a name
// never changes under a program while it runs.  out[i] is the DOS name of
// hosts[i], or "" when no name is left for it (then it is not shown).
void assign_short_names(
    const std::vector<const std::string*>& hosts,
    const std::unordered_map<std::string, std::string>* kept,
    std::vector<std::string>& out);

}  // namespace dos_layer
