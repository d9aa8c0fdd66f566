// Temporary host folders for the drive tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace host_test {

namespace fs = std::filesystem;

// A fresh directory under TMPDIR (or /tmp), removed with all it holds.
class temp_folder {
 public:
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's inside `pattern` itself, so the path
  // is stored only after the call.
  temp_folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/host_drive_test.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  // The error_code forms keep the destructor from throwing.
  ~temp_folder() {
    std::error_code ec;
    // Give back write and search rights so that everything can go.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Rights are added before the iterator steps into the directory. Links are passed over
      // because fs::permissions follows them and would change the target, which may lie elsewhere.
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                        ec);
    }
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, perhaps while the other object still uses
  // it.
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const {
    return path_ + "/" + rel;
  }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened gives "", just as an empty one does.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void make_dir(const std::string& path) { fs::create_directories(path); }

// The target is stored as written: a relative one counts from the link's own directory, and it
// need not exist.
inline void make_link(const std::string& target, const std::string& path) {
  fs::create_symlink(target, path);
}

// lstat looks at a link itself, not its target. A missing path gives 0.
inline mode_t mode_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace host_test
