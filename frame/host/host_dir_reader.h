// Reading a host directory: its entries, their types and (with stats)
// their metadata, read in a few threads for a big directory.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host_names.h"

namespace dos_layer::host {

// What an entry is as its directory says: a plain file, a directory, a
// symlink, or something else (a device, a FIFO, a socket), which is never
// shown and never opened but still holds its name.
enum class kind : std::uint8_t { file, dir, link, other };

struct raw_entry {
  std::uint32_t name_at;  // in dir_reading::arena, NUL-terminated
  std::uint32_t name_size;
  kind k;
  std::uint32_t stat_at;  // index into dir_reading::types, stats, dos_bits
  short_name dos;         // when known
};

// What a listing needs of an entry's stat (a fifth of the whole).
struct entry_stat {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  time_t mtime = 0;
  mode_t mode = 0;

  static entry_stat of(const struct stat& st) {
    return entry_stat{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                      st.st_mode};
  }
  struct stat as_stat() const {
    struct stat st = {};
    st.st_dev = dev;
    st.st_ino = ino;
    st.st_size = size;
    st.st_mtim.tv_sec = mtime;
    st.st_mode = mode;
    return st;
  }
};

struct dir_reading {
  std::string arena;                 // the host names
  std::vector<raw_entry> entries;    // in byte order of the host names
  std::vector<unsigned char> types;  // DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN
  std::vector<entry_stat> stats;     // when read with stats
  std::vector<int> dos_bits;         // the same, user.DOSATTRIB or -1

  std::string_view name(const raw_entry& r) const {
    return std::string_view(arena.data() + r.name_at, r.name_size);
  }
  const char* c_name(const raw_entry& r) const {
    return arena.data() + r.name_at;
  }
  void add(std::string_view host, unsigned char type, short_name dos = {}) {
    entries.push_back(raw_entry{static_cast<std::uint32_t>(arena.size()),
                                static_cast<std::uint32_t>(host.size()),
                                kind::file,
                                static_cast<std::uint32_t>(types.size()), dos});
    arena.append(host);
    arena.push_back('\0');
    types.push_back(type);
  }
};

// Runs work(begin, end) over [0, n) in a few threads when n is large, so
// that the metadata of a big directory is read in parallel.  The threads
// take no signals (they stay with the program's own thread) and are gone
// when this returns.  What a part throws is caught in the thread that runs
// it: 0, or the DOS error code (8, insufficient memory) of a part that
// failed.
int in_parallel(std::size_t n,
                const std::function<void(std::size_t, std::size_t)>& work);

// Every entry of the directory (from its start) that may be shown: regular
// files, directories, symlinks, and those whose type it does not tell.
int collect_directory(int fd, dir_reading& out);

// Looks at the collected entries: with `with_stat` each gets its fstatat
// and (files and directories) its DOS attributes, otherwise only those
// without a known type are looked at.  Drops what is gone or not shown and
// sorts the rest by host name.  0 or a DOS error code.
int examine(int fd, bool with_stat, dir_reading& out);

}  // namespace dos_layer::host
