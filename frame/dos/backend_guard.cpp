// The exception guard around the drive backends (see backend_guard.h).
#include "backend_guard.h"

#include <utility>

#include "dos_signals.h"

namespace dos_layer {

namespace {

// Puts a wrapper around a drive backend so that an exception thrown in a guarded call reaches the
// caller as the code err_no_memory. guarded() wraps the drive, and the files that its open and
// create hand out are wrapped in turn, so reads and writes are covered too. Each wrapper owns the
// object inside it and forwards calls to it. Some calls also act on pending signals before they
// start.
template <typename F>
int guard(F f) noexcept {
  try {
    return f();
  } catch (...) {
    return err_no_memory;
  }
}

// The same where a signal that asked the program to end is acted on first:
// before the operations that start something (a read, a write, any drive
// operation), between two of them, never inside one.  Closing and the
// other ends of a file's life are left alone, since the front end is in
// the middle of its own bookkeeping for them.
template <typename F>
int guard_between(F f) noexcept {
  // Runs outside guard's try: since this function is noexcept, an exception leaving this call
  // would end the program through std::terminate instead of becoming an error code.
  act_on_signals();
  return guard(f);
}

// Destroying the wrapper destroys the inner file but makes no close() call of its own, so a caller
// that wants the result of closing has to call close() itself.
class guarded_file final : public open_file_impl {
 public:
  explicit guarded_file(std::unique_ptr<open_file_impl> inner)
      : file_(std::move(inner)) {}

  int read(std::int64_t pos, void* buffer, std::uint32_t count,
           std::uint32_t& done) override {
    // Capturing by reference works because the lambda runs before read returns. After an
    // exception, done holds whatever the inner file had stored by then.
    return guard_between([&] { return file_->read(pos, buffer, count, done); });
  }
  int write(std::int64_t pos, const void* buffer, std::uint32_t count,
            std::uint32_t& done) override {
    return guard_between(
        [&] { return file_->write(pos, buffer, count, done); });
  }
  int size(std::int64_t& bytes) override {
    return guard([&] { return file_->size(bytes); });
  }
  int ends_by(std::int64_t pos, bool& at_end) override {
    return guard([&] { return file_->ends_by(pos, at_end); });
  }
  int truncate(std::int64_t pos) override {
    return guard([&] { return file_->truncate(pos); });
  }
  int set_time(dos_time time) override {
    return guard([&] { return file_->set_time(time); });
  }
  int get_time(dos_time& time) override {
    return guard([&] { return file_->get_time(time); });
  }
  int commit() override {
    return guard([&] { return file_->commit(); });
  }
  int flush() override {
    return guard([&] { return file_->flush(); });
  }
  int close() override {
    return guard([&] { return file_->close(); });
  }

 private:
  std::unique_ptr<open_file_impl> file_;
};

// A file the backend opened, behind the guard as well.
int wrap(int code, std::unique_ptr<open_file_impl>& out) {
  // On a failure code or an empty pointer, out stays as the backend left it.
  if (code == 0 && out) {
    out = std::make_unique<guarded_file>(std::move(out));
  }
  return code;
}

class guarded_drive final : public drive_backend {
 public:
  explicit guarded_drive(std::unique_ptr<drive_backend> inner)
      : drive_(std::move(inner)) {}

  // This call and keeps_look have no error code to return, so they go straight to the inner drive,
  // with neither the exception guard nor the signal step.
  void take_look(const struct stat& seen) override { drive_->take_look(seen); }
  bool keeps_look() override { return drive_->keeps_look(); }
  int list(const dir_path& dir, std::vector<entry>& out) override {
    return guard_between([&] { return drive_->list(dir, out); });
  }
  int find(const dir_path& dir, const std::string& name, entry& out) override {
    return guard_between([&] { return drive_->find(dir, name, out); });
  }
  int find_all(const dir_path& dir, const std::string& name,
               std::vector<entry>& out) override {
    return guard_between([&] { return drive_->find_all(dir, name, out); });
  }
  int open(const dir_path& dir, const std::string& name, bool for_write,
           std::unique_ptr<open_file_impl>& out) override {
    // wrap takes out by reference, so it sees the file that open has just stored there. It runs
    // inside the lambda so that a failed allocation of the wrapper also becomes err_no_memory.
    return guard_between(
        [&] { return wrap(drive_->open(dir, name, for_write, out), out); });
  }
  int create(const dir_path& dir, const std::string& name,
             std::unique_ptr<open_file_impl>& out) override {
    return guard_between(
        [&] { return wrap(drive_->create(dir, name, out), out); });
  }
  int erase(const dir_path& dir, const std::string& name) override {
    return guard_between([&] { return drive_->erase(dir, name); });
  }
  int replace(const dir_path& dir, const std::string& from,
              const std::string& to) override {
    return guard_between([&] { return drive_->replace(dir, from, to); });
  }
  int dir_exists(const dir_path& dir) override {
    return guard_between([&] { return drive_->dir_exists(dir); });
  }
  int space(std::int64_t& free_bytes, std::int64_t& total_bytes) override {
    return guard_between(
        [&] { return drive_->space(free_bytes, total_bytes); });
  }
  int cluster_size(std::int64_t& bytes) override {
    return guard_between([&] { return drive_->cluster_size(bytes); });
  }
  // Unlike the other calls here that return a code, this one does not act on signals first.
  int dos_path_of(const std::string& host_relative, dir_path& out) override {
    return guard([&] { return drive_->dos_path_of(host_relative, out); });
  }

 private:
  std::unique_ptr<drive_backend> drive_;
};

}  // namespace

// Takes ownership of inner. The result is null for a null inner and also when the wrapper cannot
// be allocated; in that case inner is destroyed as well, so the caller has no drive left to fall
// back on.
std::unique_ptr<drive_backend> guarded(std::unique_ptr<drive_backend> inner) {
  if (!inner) return nullptr;
  try {
    return std::make_unique<guarded_drive>(std::move(inner));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace dos_layer
