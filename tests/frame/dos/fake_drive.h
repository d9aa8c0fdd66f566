// An in-memory drive: a drive_backend that holds its directories and files
// in memory, records what the front end asks of it, and fails or throws
// where a test tells it to.  The front end's rules (paths, current
// directories, searches, the pending code, the guard) are tested over it
// without a disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drive_backend.h"

namespace fake {

using dos_layer::dir_path;

// The operations a test can make fail or throw, and that the drive records.
enum class op {
  list,
  find,
  open,
  create,
  erase,
  replace,
  dir_exists,
  space,
  read,
  write,
  close
};

// One call as the backend saw it: the operation, the directory and the
// name it was given.
struct call {
  op what;
  dir_path dir;
  std::string name;
  bool operator==(const call&) const = default;
};

struct node {
  std::uint8_t attr = 0;
  std::string data;  // a file's contents
};

struct folder {
  std::vector<std::string> order;  // names in the order list gives them
  std::map<std::string, node> entries;
};

class drive final : public dos_layer::drive_backend {
 public:
  drive();

  // Builds the tree: a folder (its parents must exist) and a file in one.
  void add_folder(const dir_path& dir, const std::string& name,
                  std::uint8_t attr = attr_directory);
  void add_file(const dir_path& dir, const std::string& name,
                const std::string& data, std::uint8_t attr = attr_archive);
  // The contents of a file, or nullptr when there is none.
  const std::string* contents(const dir_path& dir,
                              const std::string& name) const;

  // From now on `what` returns `code` (0 again: works again).
  void fail(op what, int code) { failures_[what] = code; }
  // From now on `what` throws std::bad_alloc.
  void throw_on(op what) { failures_[what] = throws; }

  // The calls made so far, and forgetting them.
  const std::vector<call>& calls() const { return calls_; }
  void forget_calls() { calls_.clear(); }

  int list(const dir_path& dir, std::vector<dos_layer::entry>& out) override;
  int find(const dir_path& dir, const std::string& name,
           dos_layer::entry& out) override;
  int open(const dir_path& dir, const std::string& name, bool for_write,
           std::unique_ptr<dos_layer::open_file_impl>& out) override;
  int create(const dir_path& dir, const std::string& name,
             std::unique_ptr<dos_layer::open_file_impl>& out) override;
  int erase(const dir_path& dir, const std::string& name) override;
  int replace(const dir_path& dir, const std::string& from,
              const std::string& to) override;
  int dir_exists(const dir_path& dir) override;
  int space(std::int64_t& free_bytes, std::int64_t& total_bytes) override;
  int cluster_size(std::int64_t& bytes) override;

  // What an open file calls back (also recorded and failed as above).
  int injected(op what, const dir_path& dir, const std::string& name);

 private:
  static constexpr int throws = -1;
  folder* folder_at(const dir_path& dir);
  node* file_at(const dir_path& dir, const std::string& name);

  std::map<dir_path, folder> folders_;
  std::map<op, int> failures_;
  std::vector<call> calls_;
};

}  // namespace fake
