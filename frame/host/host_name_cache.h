// The names of host directories, kept for the whole run: every host name
// that got a DOS name keeps it, so that a name never changes under a
// program while it runs.  Each directory's names are checked against the
// directory's identity and times on every use, so that opening a name does
// not read the directory again.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "host_dir_reader.h"
#include "name_table.h"

namespace dos_layer::host {

struct dir_stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};
  nlink_t nlink = 0;
  off_t size = 0;
};

dir_stamp stamp_of(const struct stat& st);
bool operator==(const dir_stamp& a, const dir_stamp& b);
// A reading taken this shortly after the directory changed may miss a
// change in the same tick of a coarse file system clock.
bool is_racy(const dir_stamp& s, const struct timespec& read_at);

struct dir_cache {
  dir_stamp stamp;
  bool valid = false;
  bool racy = true;
  // Every host name that got a DOS name in this run.  Kept over re-reads,
  // so that a name never changes while a program runs.
  name_table names;
};

struct cache_key {
  dev_t root_dev, root_ino, dev, ino;
  bool operator==(const cache_key&) const = default;
};

struct cache_key_hash {
  std::size_t operator()(const cache_key& k) const {
    std::size_t h = std::hash<unsigned long long>()(k.ino);
    h = h * 1000003u ^ std::hash<unsigned long long>()(k.dev);
    h = h * 1000003u ^ std::hash<unsigned long long>()(k.root_ino);
    h = h * 1000003u ^ std::hash<unsigned long long>()(k.root_dev);
    return h;
  }
};

// The cache slot for a directory (shared by every drive of the process, so
// that two drive letters over the same folder see the same names).
dir_cache& cache_slot(const cache_key& key);

// A name the drive gave itself (a file it created or renamed).
void remember_name(dir_cache& cache, std::string_view host,
                   std::string_view dos, kind k);
void forget_name(dir_cache& cache, std::string_view dos);

// Collects the entries a cache knows, with their names: for a directory
// that has not changed since.
void collect_known(const name_table& names, dir_reading& out);

// Gives the entries their DOS names and makes them the cache of the
// directory.
void install_names(dir_cache& cache, const dir_stamp& stamp,
                   const struct timespec& read_at, dir_reading& reading);

// The time now, for read_at.
struct timespec now();

}  // namespace dos_layer::host
