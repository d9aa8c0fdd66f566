// Helpers for the FAT image tests: temporary folders, images made by
// mkfs.fat, and mtools and fsck.fat as the independent judges of what our
// layer wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drive_backend.h"

namespace fat_test {

namespace fs = std::filesystem;

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

struct cmd_result {
  int status = -1;
  std::string out;
};

// Runs a shell command with MTOOLS_SKIP_CHECK set; standard output only.
inline cmd_result run(const std::string& cmd) {
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  cmd_result r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline void must(const std::string& cmd) {
  const cmd_result r = run(cmd + " >/dev/null 2>&1");
  ASSERT_EQ(r.status, 0) << cmd;
}

class temp_dir {
 public:
  temp_dir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base && *base ? base : "/tmp") + "/fat_test_XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~temp_dir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A new image of `kb` kilobytes; options go to mkfs.fat (-F 16, -n LABEL).
inline void mkfs(const std::string& image, int kb,
                 const std::string& options = "") {
  std::error_code ec;
  fs::remove(image, ec);
  must("mkfs.fat " + options + " -C " + quote(image) + " " +
       std::to_string(kb));
}

struct fsck_report {
  bool clean = false;
  std::uint32_t used = 0, total = 0;
  std::string text;
};

inline fsck_report fsck(const std::string& image) {
  const cmd_result r = run("fsck.fat -n " + quote(image) + " 2>&1");
  fsck_report f;
  f.clean = r.status == 0;
  f.text = r.out;
  const size_t slash = r.out.rfind('/');
  const size_t comma = r.out.rfind(", ", slash);
  if (slash != std::string::npos && comma != std::string::npos) {
    f.used = static_cast<std::uint32_t>(
        std::stoul(r.out.substr(comma + 2, slash - comma - 2)));
    f.total = static_cast<std::uint32_t>(std::stoul(r.out.substr(slash + 1)));
  }
  return f;
}

#define EXPECT_FSCK_CLEAN(image)                                \
  do {                                                          \
    const ::fat_test::fsck_report f_ = ::fat_test::fsck(image); \
    EXPECT_TRUE(f_.clean) << f_.text;                           \
  } while (0)

// Bytes per cluster as minfo reports the boot sector.
inline std::uint32_t cluster_bytes(const std::string& image) {
  const cmd_result r = run("minfo -i " + quote(image) + " ::");
  auto field = [&](const std::string& name) {
    const size_t at = r.out.find(name);
    return at == std::string::npos ? 0ul
                                   : std::stoul(r.out.substr(at + name.size()));
  };
  return static_cast<std::uint32_t>(field("sector size: ") *
                                    field("cluster size: "));
}

// A file's contents read back by mcopy ("SUB/NAME.EXT").
inline std::string mread(const std::string& image, const std::string& path) {
  return run("mcopy -n -i " + quote(image) + " " + quote("::" + path) +
             " - 2>/dev/null")
      .out;
}

inline void write_host(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Puts a host file onto the image with its modification time.
inline void mput(const std::string& image, const std::string& host,
                 const std::string& path) {
  must("mcopy -m -o -i " + quote(image) + " " + quote(host) + " " +
       quote("::" + path));
}

// The modification time mcopy -m gives the copy of a file (local time).
inline time_t mtime_via_mcopy(const std::string& image, const std::string& path,
                              const std::string& scratch) {
  std::error_code ec;
  fs::remove(scratch, ec);
  must("mcopy -m -n -i " + quote(image) + " " + quote("::" + path) + " " +
       quote(scratch));
  struct stat st {};
  stat(scratch.c_str(), &st);
  return st.st_mtime;
}

struct mdir_line {
  std::string name;  // 8.3 as DOS shows it (upper case)
  bool dir = false;
  std::uint64_t size = 0;
  std::string date, time, long_name;
};

// The entries of a directory in the order mdir -a shows them.
inline std::vector<mdir_line> mdir(const std::string& image,
                                   const std::string& dir = "") {
  const cmd_result r =
      run("mdir -a -i " + quote(image) + " " + quote("::" + dir) + " 2>&1");
  std::vector<mdir_line> out;
  std::istringstream in(r.out);
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    if (line.rfind("Directory for", 0) == 0) {
      body = true;
      continue;
    }
    if (!body || line.size() < 13 || line[0] == ' ') continue;
    mdir_line m;
    std::string base = line.substr(0, 8), ext = line.substr(9, 3);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    m.name = ext.empty() ? base : base + "." + ext;
    // mdir shows the lower-case flags of Windows; DOS ignores them.
    for (char& c : m.name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::istringstream rest(line.substr(12));
    std::string size;
    rest >> size >> m.date >> m.time;
    m.dir = size == "<DIR>";
    if (!m.dir) m.size = std::stoull(size);
    std::getline(rest >> std::ws, m.long_name);
    out.push_back(m);
  }
  return out;
}

// The attribute letters mattrib shows for a file ("AHR" and the like).
inline std::string mattrib(const std::string& image, const std::string& path) {
  const cmd_result r =
      run("mattrib -i " + quote(image) + " " + quote("::" + path));
  std::string letters;
  for (char c : r.out.substr(0, r.out.find("::"))) {
    if (c != ' ') letters += c;
  }
  return letters;
}

// Deterministic contents that differ from block to block.
inline std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 12345;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::string read_host(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using drive_ptr = std::unique_ptr<dos_layer::drive_backend>;

// Creates a file through the layer and writes data in blocks of `chunk`.
// Returns the code of the first failing step; `written` gets the total.
inline int put_file(dos_layer::drive_backend& d, const dos_layer::dir_path& dir,
                    const std::string& name, const std::string& data,
                    std::size_t chunk = 64000,
                    std::uint64_t* written = nullptr) {
  std::unique_ptr<dos_layer::open_file_impl> f;
  if (int e = d.create(dir, name, f)) return e;
  std::uint64_t pos = 0;
  int result = 0;
  while (pos < data.size()) {
    const auto n = static_cast<std::uint32_t>(
        std::min<std::size_t>(chunk, data.size() - pos));
    std::uint32_t done = 0;
    result =
        f->write(static_cast<std::int64_t>(pos), data.data() + pos, n, done);
    pos += done;
    if (result || done < n) break;
  }
  if (written) *written = pos;
  const int closed = f->close();
  return result ? result : closed;
}

// Reads a whole file through the layer in blocks of `chunk`.
inline int get_file(dos_layer::drive_backend& d, const dos_layer::dir_path& dir,
                    const std::string& name, std::string& data,
                    std::size_t chunk = 64000) {
  data.clear();
  std::unique_ptr<dos_layer::open_file_impl> f;
  if (int e = d.open(dir, name, false, f)) return e;
  std::string buf(chunk, '\0');
  int result = 0;
  for (;;) {
    std::uint32_t done = 0;
    result = f->read(static_cast<std::int64_t>(data.size()), buf.data(),
                     static_cast<std::uint32_t>(chunk), done);
    data.append(buf, 0, done);
    if (result || done == 0) break;
  }
  f->close();
  return result;
}

}  // namespace fat_test
