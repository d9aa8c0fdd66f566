// Reading a host directory (see host_dir_reader.h).
#include "host_dir_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "host_attrib.h"
#include "host_errors.h"

namespace dos_layer::host {

namespace {

// One part of the work; what it throws becomes a DOS error code here, in
// the thread that runs it.
int run_part(const std::function<void(std::size_t, std::size_t)>& work,
             std::size_t begin, std::size_t end) noexcept {
  try {
    work(begin, end);
    return 0;
  } catch (...) {
    return err_no_memory;
  }
}

}  // namespace

int in_parallel(std::size_t n,
                const std::function<void(std::size_t, std::size_t)>& work) {
  constexpr std::size_t per_thread = 4096;
  // The count of processors is asked (a read of sysfs) only for a
  // directory big enough to share out.
  if (n / per_thread < 2) return run_part(work, 0, n);
  unsigned cores = std::thread::hardware_concurrency();
  std::size_t threads = std::min<std::size_t>(
      {n / per_thread, cores > 1 ? cores : 1, std::size_t(8)});
  if (threads < 2) return run_part(work, 0, n);
  std::vector<int> codes(threads, 0);
  auto part = [&](std::size_t t) {
    codes[t] = run_part(work, n * t / threads, n * (t + 1) / threads);
  };
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::vector<std::thread> helpers;
  std::size_t started = 1;
  try {
    helpers.reserve(threads - 1);
    for (; started < threads; ++started) helpers.emplace_back(part, started);
  } catch (...) {
    // No more threads to be had: the parts not started are done here.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  part(0);
  for (std::size_t t = started; t < threads; ++t) part(t);
  for (auto& h : helpers) h.join();
  for (int code : codes)
    if (code != 0) return code;
  return 0;
}

int collect_directory(int fd, dir_reading& out) {
  if (lseek(fd, 0, SEEK_SET) < 0) return dos_code(errno);
  // One buffer for each thread that reads directories, left as it comes
  // (the kernel fills what a directory needs; the rest stays unused).
  constexpr std::size_t buf_size = 256 * 1024;
  thread_local std::unique_ptr<char[]> buf(new char[buf_size]);
  for (;;) {
    ssize_t n = getdents64(fd, buf.get(), buf_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return dos_code(errno, op::read, err_path_not_found);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(&buf[off]);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
        continue;
      unsigned char type = d->d_type;
      if (type != DT_REG && type != DT_DIR && type != DT_LNK &&
          type != DT_UNKNOWN)
        continue;  // devices, fifos, sockets are never shown
      out.add(std::string_view(name, std::strlen(name)), type);
    }
  }
  return 0;
}

int examine(int fd, bool with_stat, dir_reading& out) {
  const std::size_t n = out.entries.size();
  std::vector<unsigned char> keep(n, 1);
  if (with_stat) {
    out.stats.resize(n);
    out.dos_bits.assign(n, -1);
  }
  auto look = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      unsigned char& type = out.types[i];
      if (with_stat || type == DT_UNKNOWN) {
        struct stat st;
        const char* name = out.c_name(out.entries[i]);
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          keep[i] = 0;
          continue;
        }
        type = S_ISREG(st.st_mode)   ? DT_REG
               : S_ISDIR(st.st_mode) ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
        if (with_stat) {
          out.stats[i] = entry_stat::of(st);
          if (type == DT_REG || type == DT_DIR)
            out.dos_bits[i] = read_dos_attrib(fd, name);
        }
      }
      if (type == DT_UNKNOWN) keep[i] = 0;
    }
  };
  if (with_stat) {
    if (int code = in_parallel(n, look)) return code;
  } else {
    look(0, n);
  }

  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    raw_entry& r = out.entries[i];
    unsigned char type = out.types[r.stat_at];
    r.k = type == DT_DIR   ? kind::dir
          : type == DT_LNK ? kind::link
          : type == DT_REG ? kind::file
                           : kind::other;
    if (kept != i) out.entries[kept] = r;
    ++kept;
  }
  out.entries.resize(kept);
  std::sort(out.entries.begin(), out.entries.end(),
            [&out](const raw_entry& a, const raw_entry& b) {
              return out.name(a) < out.name(b);
            });
  return 0;
}

}  // namespace dos_layer::host
