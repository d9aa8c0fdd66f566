// The in-memory drive (see fake_drive.h).
#include "fake_drive.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace fake {

namespace {

// Keeps a directory tree in memory and answers a drive backend's calls from it with DOS error
// codes. Folders lie in one flat map keyed by their full path; each has a map of entries and a
// list of names for the listing order, and the two must change together. The operations named in
// op go through injected before they touch the tree, so a test can log them and make them fail or
// throw. An open file holds no data, only the drive, a directory and a name, which it looks up
// again at each use.
constexpr dos_time fixed_time = 0x5A2B6000;  // 2025-01-11 12:00:00

// The drive must outlive its open files, which keep a reference to it. Because contents are looked
// up by name, erasing a file makes reads through an open handle return err_invalid_handle.
class file final : public dos_layer::open_file_impl {
 public:
  file(drive& d, dir_path dir, std::string name, bool for_write)
      : drive_(d),
        dir_(std::move(dir)),
        name_(std::move(name)),
        for_write_(for_write) {}

  int read(std::int64_t pos, void* buffer, std::uint32_t count,
           std::uint32_t& done) override {
    done = 0;
    if (int code = drive_.injected(op::read, dir_, name_)) return code;
    const std::string* data = drive_.contents(dir_, name_);
    if (!data) return err_invalid_handle;
    // Reading at or past the end succeeds with done at 0. The test must come before the
    // subtraction below, which is unsigned and would wrap.
    if (pos >= static_cast<std::int64_t>(data->size())) return 0;
    // With 10 bytes of data, pos 8 and count 5, done becomes 2.
    done = static_cast<std::uint32_t>(
        std::min<std::size_t>(count, data->size() - pos));
    std::memcpy(buffer, data->data() + pos, done);
    return 0;
  }
  int write(std::int64_t pos, const void* buffer, std::uint32_t count,
            std::uint32_t& done) override {
    done = 0;
    // A handle opened for reading is refused before injected is called, so such a write is not in
    // the log.
    if (!for_write_) return err_access_denied;
    if (int code = drive_.injected(op::write, dir_, name_)) return code;
    std::string* data = const_cast<std::string*>(drive_.contents(dir_, name_));
    if (!data) return err_invalid_handle;
    // Writing past the end fills the gap with zero bytes: size 3, pos 5 and count 2 give size 7,
    // with bytes 3 and 4 zero.
    if (data->size() < static_cast<std::size_t>(pos) + count) {
      data->resize(static_cast<std::size_t>(pos) + count);
    }
    std::memcpy(data->data() + pos, buffer, count);
    done = count;
    return 0;
  }
  int size(std::int64_t& bytes) override {
    const std::string* data = drive_.contents(dir_, name_);
    bytes = data ? static_cast<std::int64_t>(data->size()) : 0;
    return data ? 0 : err_invalid_handle;
  }
  int truncate(std::int64_t pos) override {
    std::string* data = const_cast<std::string*>(drive_.contents(dir_, name_));
    if (!data) return err_invalid_handle;
    // A pos beyond the end lengthens the file with zero bytes.
    data->resize(static_cast<std::size_t>(pos));
    return 0;
  }
  // The time is accepted and dropped; get_time, list and find go on reporting fixed_time.
  int set_time(dos_time) override { return 0; }
  int get_time(dos_time& time) override {
    time = fixed_time;
    return 0;
  }
  int commit() override { return 0; }
  int close() override { return drive_.injected(op::close, dir_, name_); }

 private:
  drive& drive_;
  dir_path dir_;
  std::string name_;
  bool for_write_;
};

}  // namespace

// Creates the root under the empty path. Without it the at() calls in add_folder and add_file
// would throw for the root.
drive::drive() { folders_[{}]; }

// A folder is recorded twice: as an entry in its parent, which list and find see, and under its
// own path in folders_, which folder_at needs. Adding B in {A} makes the entry B there and the
// folder {A, B}.
void drive::add_folder(const dir_path& dir, const std::string& name,
                       std::uint8_t attr) {
  folder& parent = folders_.at(dir);
  parent.order.push_back(name);
  parent.entries[name].attr = attr | attr_directory;
  dir_path inside = dir;
  inside.push_back(name);
  folders_[inside];
}

void drive::add_file(const dir_path& dir, const std::string& name,
                     const std::string& data, std::uint8_t attr) {
  folder& parent = folders_.at(dir);
  // Only a new name joins the order, so overwriting a file keeps its place and does not list it
  // twice.
  if (!parent.entries.count(name)) parent.order.push_back(name);
  parent.entries[name] = node{attr, data};
}

// Not logged, so a test can look at a file without changing what calls() returns. A directory
// gives nullptr just as a missing name does.
const std::string* drive::contents(const dir_path& dir,
                                   const std::string& name) const {
  auto f = folders_.find(dir);
  if (f == folders_.end()) return nullptr;
  auto e = f->second.entries.find(name);
  if (e == f->second.entries.end() || (e->second.attr & attr_directory)) {
    return nullptr;
  }
  return &e->second.data;
}

// Logs the call before looking for a failure, so failed calls are recorded too. A failure stays in
// force until it is set again; code 0 lets the caller go on.
int drive::injected(op what, const dir_path& dir, const std::string& name) {
  calls_.push_back({what, dir, name});
  auto f = failures_.find(what);
  if (f == failures_.end()) return 0;
  if (f->second == throws) throw std::bad_alloc();
  return f->second;
}

folder* drive::folder_at(const dir_path& dir) {
  auto f = folders_.find(dir);
  return f == folders_.end() ? nullptr : &f->second;
}

// Finds directories as well as files, so callers that need a file must test the attributes.
node* drive::file_at(const dir_path& dir, const std::string& name) {
  folder* f = folder_at(dir);
  if (!f) return nullptr;
  auto e = f->entries.find(name);
  return e == f->entries.end() ? nullptr : &e->second;
}

int drive::list(const dir_path& dir, std::vector<dos_layer::entry>& out) {
  out.clear();
  if (int code = injected(op::list, dir, "")) return code;
  folder* f = folder_at(dir);
  if (!f) return err_path_not_found;
  // The root has no dot entries, as on a DOS disk.
  if (!dir.empty()) {
    out.push_back({".", attr_directory, fixed_time, 0, {}});
    out.push_back({"..", attr_directory, fixed_time, 0, {}});
  }
  for (const std::string& name : f->order) {
    const node& n = f->entries.at(name);
    out.push_back({name,
                   n.attr,
                   fixed_time,
                   static_cast<std::int64_t>(n.data.size()),
                   {}});
  }
  return 0;
}

int drive::find(const dir_path& dir, const std::string& name,
                dos_layer::entry& out) {
  if (int code = injected(op::find, dir, name)) return code;
  if (!folder_at(dir)) return err_path_not_found;
  node* n = file_at(dir, name);
  if (!n) return err_file_not_found;
  out = {
      name, n->attr, fixed_time, static_cast<std::int64_t>(n->data.size()), {}};
  return 0;
}

int drive::open(const dir_path& dir, const std::string& name, bool for_write,
                std::unique_ptr<dos_layer::open_file_impl>& out) {
  if (int code = injected(op::open, dir, name)) return code;
  if (!folder_at(dir)) return err_path_not_found;
  node* n = file_at(dir, name);
  if (!n) return err_file_not_found;
  if (n->attr & (attr_directory | attr_volume)) return err_access_denied;
  if (for_write && (n->attr & attr_read_only)) return err_access_denied;
  out = std::make_unique<file>(*this, dir, name, for_write);
  return 0;
}

int drive::create(const dir_path& dir, const std::string& name,
                  std::unique_ptr<dos_layer::open_file_impl>& out) {
  if (int code = injected(op::create, dir, name)) return code;
  if (!folder_at(dir)) return err_path_not_found;
  // An existing file is emptied in place and keeps its attributes and its position in the listing;
  // a new one goes last with the archive attribute.
  if (node* n = file_at(dir, name)) {
    if (n->attr & (attr_directory | attr_read_only)) return err_access_denied;
    n->data.clear();
  } else {
    add_file(dir, name, "");
  }
  out = std::make_unique<file>(*this, dir, name, true);
  return 0;
}

int drive::erase(const dir_path& dir, const std::string& name) {
  if (int code = injected(op::erase, dir, name)) return code;
  folder* f = folder_at(dir);
  if (!f) return err_path_not_found;
  node* n = file_at(dir, name);
  if (!n) return err_file_not_found;
  if (n->attr & (attr_directory | attr_read_only)) return err_access_denied;
  f->entries.erase(name);
  f->order.erase(std::find(f->order.begin(), f->order.end(), name));
  return 0;
}

int drive::replace(const dir_path& dir, const std::string& from,
                   const std::string& to) {
  if (int code = injected(op::replace, dir, from)) return code;
  folder* f = folder_at(dir);
  if (!f) return err_path_not_found;
  node* n = file_at(dir, from);
  if (!n) return err_file_not_found;
  // A copy is needed because erasing the source destroys the node n points to.
  node moved = *n;
  // An existing target keeps its own attributes and takes only the contents; otherwise the
  // source's attributes go along.
  if (node* old = file_at(dir, to)) moved.attr = old->attr;
  erase(dir, from);
  calls_.pop_back();  // the erase is part of this call
  add_file(dir, to, moved.data, moved.attr);
  return 0;
}

int drive::dir_exists(const dir_path& dir) {
  if (int code = injected(op::dir_exists, dir, "")) return code;
  return folder_at(dir) ? 0 : err_path_not_found;
}

int drive::space(std::int64_t& free_bytes, std::int64_t& total_bytes) {
  if (int code = injected(op::space, {}, "")) return code;
  // In clusters of 2048 bytes this is 768 free of 2048.
  free_bytes = 3 * 512 * 1024;
  total_bytes = 8 * 512 * 1024;
  return 0;
}

// There is no op for this call, so it is neither logged nor made to fail.
int drive::cluster_size(std::int64_t& bytes) {
  bytes = 2048;
  return 0;
}

}  // namespace fake
