// DOS names (see dos_names.h).
#include "dos_names.h"

#include "code_page.h"
#include "dos_types.h"

namespace dos_layer {

namespace {

// Checks DOS 8.3 names and turns them into fixed 11-character forms, eight for the base and three
// for the extension, padded with spaces. Typed names are cut to size and upper-cased, while names
// taken as already short are refused if too long. Matching works on two such forms, position by
// position. Upper-casing goes through the process's code page, so that page should be loaded
// before names are handled, or forms made earlier may differ from later ones.
bool name_char(unsigned char c) {
  return short_name_char(static_cast<unsigned char>(upper_char(c)));
}

// A typed character the code page lacks passes here and then matches no
// stored name: opening gives 2, creating 3 (no valid short name holds it).
bool field_ok(const std::string& field, bool allow_wildcards) {
  for (unsigned char c : field) {
    if (allow_wildcards && (c == '?' || c == '*')) continue;
    // DEL would fail name_char below, so it has to be let through explicitly.
    if (c == static_cast<unsigned char>(unmappable_byte)) continue;
    if (!name_char(c)) return false;
  }
  return true;
}

std::string field_form(const std::string& field, std::size_t width) {
  std::string out;
  for (char c : field) {
    if (out.size() == width) break;
    if (c == '*') {
      out.append(width - out.size(), '?');
      break;
    }
    out += c;
  }
  out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

// Expects upper-cased input: small letters are refused, as are the space, the dot and the
// wildcards. Bytes from 128 up all pass, whether or not the code page defines them.
bool short_name_char(unsigned char c) {
  if (c >= 128) return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '-':
    case '@':
    case '^':
    case '_':
    case '`':
    case '{':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

// Cuts a typed part instead of refusing its length: "longfilename.text" becomes "LONGFILE.TEX",
// and "NAME." becomes "NAME". On false, out is left untouched. "." and ".." are refused here, so
// callers must deal with them beforehand.
bool dos_name_part(const std::string& part, bool allow_wildcards,
                   std::string& out) {
  std::size_t dot = part.find('.');
  std::string base = part.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : part.substr(dot + 1);
  if (ext.find('.') != std::string::npos) return false;
  // An empty base passes only when wildcards are allowed and an extension follows, as in ".TXT".
  if (base.empty() && !(allow_wildcards && !ext.empty())) return false;
  // Checked before the cut, so a bad character beyond the eighth place still refuses the name.
  if (!field_ok(base, allow_wildcards) || !field_ok(ext, allow_wildcards)) {
    return false;
  }
  base = upper_case(base.substr(0, 8));
  ext = upper_case(ext.substr(0, 3));
  out = ext.empty() ? base : base + "." + ext;
  return true;
}

// Strict counterpart of dos_name_part: nothing is cut or upper-cased, so "readme" and "A." both
// fail. The limit of 12 is 8 + 1 + 3, and a second dot fails as a character of the extension.
bool valid_short_name(std::string_view name) {
  if (name.empty() || name.size() > 12) return false;
  std::size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string_view::npos && ext.empty()) return false;
  for (std::string_view field : {base, ext}) {
    for (unsigned char c : field) {
      if (!short_name_char(c)) return false;
    }
  }
  return true;
}

bool is_device_name(std::string_view name) {
  return !device_name_of(name).empty();
}

bool usable_short_name(std::string_view name) {
  return valid_short_name(name) &&
         !is_device_name(name.substr(0, name.find('.')));
}

// The extension is ignored, so "con.txt" gives "CON". The base must match entirely: "CONS" gives
// an empty string, which means no device.
std::string device_name_of(std::string_view name) {
  std::string base = upper_case(name.substr(0, name.find('.')));
  static const char* const devices[] = {"NUL",  "CON",  "AUX",  "PRN",
                                        "COM1", "COM2", "COM3", "COM4",
                                        "LPT1", "LPT2", "LPT3"};
  for (const char* device : devices) {
    if (base == device) return base;
  }
  return {};
}

// "A.B" becomes "A", seven spaces, "B", two spaces. Letter case is kept, so a caller who wants to
// match must upper-case. The dot entries are handled first because splitting them at the dot would
// leave an empty base.
std::string name_form(const std::string& name) {
  if (name == "." || name == "..")
    return name + std::string(11 - name.size(), ' ');
  std::size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  base.resize(8, ' ');
  ext.resize(3, ' ');
  return base.substr(0, 8) + ext.substr(0, 3);
}

// "*.*" gives eleven question marks, but "*" gives eight and three spaces, which matches only
// names without an extension.
std::string pattern_form(const std::string& pattern) {
  if (pattern == "." || pattern == "..") return name_form(pattern);
  std::size_t dot = pattern.find('.');
  std::string base = pattern.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : pattern.substr(dot + 1);
  return field_form(base, 8) + field_form(ext, 3);
}

// A question mark also matches padding, so "A?" finds "A". A form of any length other than 11
// matches nothing.
bool form_matches(const std::string& pattern_form,
                  const std::string& name_form) {
  if (pattern_form.size() != 11 || name_form.size() != 11) return false;
  for (std::size_t i = 0; i < 11; ++i) {
    if (pattern_form[i] != '?' && pattern_form[i] != name_form[i]) return false;
  }
  return true;
}

// More lenient than valid_short_name: small letters are folded and spaces are accepted, so "a b.c"
// passes. Overlong fields are still refused, leaving form unchanged.
bool stored_form(const std::string& name, std::string& form) {
  if (name == "." || name == "..") {
    form = name_form(name);
    return true;
  }
  const std::size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  for (const std::string* part : {&base, &ext}) {
    for (char c : *part) {
      if (c != ' ' && !name_char(static_cast<unsigned char>(c))) return false;
    }
  }
  form = upper_case(name_form(name));
  return true;
}

// Undoes name_form by removing trailing spaces only, keeping those inside a field. The form needs
// at least 8 characters, or the second substr throws.
std::string name_of_form(const std::string& form) {
  std::string base = form.substr(0, 8);
  std::string ext = form.substr(8, 3);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

}  // namespace dos_layer

// The cast to an unsigned byte keeps characters above 127 from becoming negative table indexes.
char upper_char(char c) {
  return static_cast<char>(
      dos_layer::dos_code_page().upper(static_cast<std::uint8_t>(c)));
}

// Maps byte for byte, so the length never changes and fields cut to 8 and 3 stay that size.
std::string upper_case(std::string_view text) {
  return dos_layer::dos_code_page().upper(text);
}
