// Host files as the front end sees them (see host_entry.h).
#include "host_entry.h"

#include "dos_time.h"

namespace dos_layer::host {

// Turns a host stat result and the stored DOS bits into the entry DOS sees; the caller brings
// both, so nothing here asks the disk. make_entry takes its attribute byte from attributes(),
// which leaves the read-only bit to is_read_only, while dot_entry needs the stat alone.
std::string join(const std::string& rel, std::string_view name) {
  std::string out = rel;
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

bool owner_may_write(const struct stat& st) {
  return (st.st_mode & S_IWUSR) != 0;
}

bool is_read_only(const struct stat& st, int dos_bits) {
  // -1 has every bit set, so without the sign test a file with no stored bits would count as
  // read-only.
  return !owner_may_write(st) || (dos_bits >= 0 && (dos_bits & attr_read_only));
}

std::uint8_t attributes(std::string_view shown_name, const struct stat& st,
                        int dos_bits) {
  std::uint8_t attr = 0;
  bool is_dir = S_ISDIR(st.st_mode);
  if (is_dir) attr |= attr_directory;
  if (is_read_only(st, dos_bits)) attr |= attr_read_only;
  // Stored bits replace the guesses of the else branch: a dot file with dos_bits 0 shows neither
  // hidden nor archive.
  if (dos_bits >= 0) {
    attr |= static_cast<std::uint8_t>(dos_bits) &
            (attr_hidden | attr_system | attr_archive);
  } else {
    if (!shown_name.empty() && shown_name[0] == '.') attr |= attr_hidden;
    if (!is_dir) attr |= attr_archive;
  }
  return attr;
}

file_identity identity_of(const struct stat& st) {
  return file_identity{static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino)};
}

entry make_entry(std::string_view dos_name, std::string_view host_name,
                 const struct stat& st, int dos_bits) {
  entry e;
  e.name = dos_name;
  e.attr = attributes(host_name, st, dos_bits);
  e.time = host_to_dos_time(st.st_mtim.tv_sec);
  // A directory also has an st_size, but its entry reports 0.
  e.size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
  e.identity = identity_of(st);
  return e;
}

entry dot_entry(const char* name, const struct stat& st) {
  entry e;
  e.name = name;
  e.attr = attr_directory;
  e.time = host_to_dos_time(st.st_mtim.tv_sec);
  e.identity = identity_of(st);
  return e;
}

}  // namespace dos_layer::host
