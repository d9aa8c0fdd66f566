// Opening host paths beneath a drive root (see host_resolve.h).
#include "host_resolve.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <vector>

namespace dos_layer {

namespace {

constexpr int max_symlinks = 40;

bool openat2_missing = false;  // the kernel said ENOSYS once

// Splits a path at "/" and puts its components in front of `todo`.
void push_front_components(std::string_view path,
                           std::deque<std::string>& todo) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    todo.push_front(std::move(*it));
}

// The part of an absolute path below root_real, or false when it is not
// below it.
bool below_root(std::string_view target, const std::string& root_real,
                std::string_view& rest) {
  if (root_real.empty()) return false;
  if (root_real == "/") {
    rest = target.substr(1);
    return true;
  }
  if (target.size() < root_real.size() ||
      target.compare(0, root_real.size(), root_real) != 0)
    return false;
  if (target.size() > root_real.size() && target[root_real.size()] != '/')
    return false;
  rest = target.substr(root_real.size());
  return true;
}

class fd_stack {
 public:
  explicit fd_stack(int root_fd) : root_(root_fd) {}
  ~fd_stack() { clear(); }
  fd_stack(const fd_stack&) = delete;
  fd_stack& operator=(const fd_stack&) = delete;
  int top() const { return fds_.empty() ? root_ : fds_.back(); }
  bool at_root() const { return fds_.empty(); }
  void push(int fd) { fds_.push_back(fd); }
  void pop() {
    close(fds_.back());
    fds_.pop_back();
  }
  void clear() {
    while (!fds_.empty()) pop();
  }

 private:
  int root_;
  std::vector<int> fds_;
};

}  // namespace

namespace {

// The walk behind open_beneath_walk and open_parent_beneath.  With `last`
// null it opens the final entry with `flags`; otherwise it opens the
// directory holding the final entry and stores the entry's name.
int walk(int root_fd, const std::string& root_real, const std::string& rel,
         int flags, std::string* last) {
  std::deque<std::string> todo;
  push_front_components(rel, todo);
  fd_stack dirs(root_fd);
  int links = 0;
  char target[PATH_MAX];
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (dirs.at_root()) return -EXDEV;
      dirs.pop();
      continue;
    }
    int fd = openat(dirs.top(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT && last && todo.empty()) {
        // The parent exists, the entry does not: still an answer.
        int out = openat(dirs.top(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (out < 0) return -errno;
        *last = part;
        return out;
      }
      return -errno;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      int e = errno;
      close(fd);
      return -e;
    }
    if (S_ISLNK(st.st_mode)) {
      ssize_t len = readlinkat(fd, "", target, sizeof target);
      int e = errno;
      close(fd);
      if (len < 0) return -e;
      if (len == 0 || static_cast<std::size_t>(len) >= sizeof target)
        return -ENOENT;
      if (++links > max_symlinks) return -ELOOP;
      std::string_view link(target, static_cast<std::size_t>(len));
      if (link[0] == '/') {
        std::string_view rest;
        if (!below_root(link, root_real, rest)) return -EXDEV;
        dirs.clear();
        link = rest;
      }
      push_front_components(link, todo);
      continue;
    }
    if (todo.empty()) {
      close(fd);
      if (last) {
        int out = openat(dirs.top(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (out < 0) return -errno;
        *last = part;
        return out;
      }
      int out =
          openat(dirs.top(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      return out < 0 ? -errno : out;
    }
    if (!S_ISDIR(st.st_mode)) {
      close(fd);
      return -ENOTDIR;
    }
    dirs.push(fd);
  }
  // The path ended in a directory reached by ".." or a symlink.
  if (last) return -EISDIR;
  int out = openat(dirs.top(), ".", flags | O_CLOEXEC);
  return out < 0 ? -errno : out;
}

}  // namespace

int open_beneath_walk(int root_fd, const std::string& root_real,
                      const std::string& rel, int flags) {
  return walk(root_fd, root_real, rel, flags, nullptr);
}

int open_parent_beneath(int root_fd, const std::string& root_real,
                        const std::string& rel, std::string& last) {
  return walk(root_fd, root_real, rel, 0, &last);
}

int open_beneath(int root_fd, const std::string& root_real,
                 const std::string& rel, int flags) {
  if (!openat2_missing && rel.size() < PATH_MAX) {
    struct open_how how = {};
    how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 3; ++attempt) {
      long fd = syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      int e = errno;
      if (e == EAGAIN || e == EINTR) continue;  // a rename raced the lookup
      if (e == ENOSYS) {
        openat2_missing = true;
        break;
      }
      // EXDEV also comes for absolute symlinks, which may still point
      // inside the root: the walk decides those.
      if (e == EXDEV && !root_real.empty()) break;
      return -e;
    }
  }
  return open_beneath_walk(root_fd, root_real, rel, flags);
}

}  // namespace dos_layer
