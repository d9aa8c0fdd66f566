// DOS paths (see dos_paths.h): "X:\A\B", "X:A", "\A\B", "A\B", "." and "..",
// with "/" as a separator too; never above the drive's root.
#include "dos_paths.h"

#include <vector>

#include "dos_drives.h"
#include "dos_names.h"

namespace dos_layer {

// Turns a path text into a drive number, a list of directory names below the root and a last name;
// no backend is asked, so a good result does not mean that the path exists. resolve picks the
// drive, starts at the root or at that drive's current directory and applies the parts from left
// to right. resolve_directory runs it and then folds the last name into the list. Both may leave
// out half filled on an error, so it counts only when the code is 0.
int resolve(const std::string& text, bool allow_wildcards, resolved& out) {
  std::string path = text.substr(0, 79);
  out = resolved{};
  std::size_t at = 0;
  if (path.size() >= 2 && path[1] == ':') {
    char letter = upper_char(path[0]);
    if (letter < 'A' || letter > 'Z') return err_invalid_drive;
    out.drive = letter - 'A' + 1;
    at = 2;
  } else {
    out.drive = the_drives.current;
  }
  if (!the_drives.slot[out.drive].present) return err_invalid_drive;
  std::string rest = path.substr(at);
  if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) {
    rest.erase(0, 1);
  } else {
    out.dir = the_drives.slot[out.drive].current;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The extra pass at the end of the text closes the last part, so parts is never empty and
  // parts.back() is valid: "A\B\" gives "A", "B" and "".
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '\\' || rest[i] == '/') {
      parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is the name; the others are directories.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == ".") continue;
    if (part == "..") {
      if (out.dir.empty()) return err_path_not_found;
      out.dir.pop_back();
      continue;
    }
    std::string name;
    if (!dos_layer::dos_name_part(part, false, name)) return err_path_not_found;
    out.dir.push_back(name);
  }
  const std::string& last = parts.back();
  if (last == "." || last == "..") {
    if (last == ".." && out.dir.empty()) return err_path_not_found;
    out.name = last;
    return 0;
  }
  if (last.empty()) {
    out.name.clear();
    return 0;
  }
  if (!dos_layer::dos_name_part(last, allow_wildcards, out.name)) {
    return err_path_not_found;
  }
  return 0;
}

int resolve_directory(const std::string& text, resolved& out) {
  int code = resolve(text, false, out);
  if (code != 0) return code;
  // resolve leaves a last ".." in the name unapplied, so the step up is made here: from A\B, ".."
  // ends with A.
  if (out.name == "..") {
    if (out.dir.empty()) return err_path_not_found;
    out.dir.pop_back();
  } else if (!out.name.empty() && out.name != ".") {
    out.dir.push_back(out.name);
  }
  out.name.clear();
  return 0;
}
}  // namespace dos_layer
