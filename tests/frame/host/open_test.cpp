// Opening host files: a name is opened for reading or writing only once it
// is known to be a regular file.  A FIFO mounted over a file that the names
// call plain (the directory still says "regular file", as after a swap
// between the reading of the names and the open) must never be opened: the
// FIFO's open events tell.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "folder.h"
#include "host_drive.h"

using dos_layer::entry;
using dos_layer::make_host_drive;
using dos_layer::open_file_impl;
using host_test::temp_folder;
using host_test::write_file;

namespace {

// Runs `body` in a child with a mount namespace of its own; its result, or
// -1 when the namespace could not be had.
template <typename Body>
int in_own_mounts(Body body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    int result = -1;
    if (unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
      result = body();
    (void)!write(pipe_fds[1], &result, sizeof result);
    _exit(0);
  }
  close(pipe_fds[1]);
  int result = -1;
  if (read(pipe_fds[0], &result, sizeof result) != sizeof result) result = -1;
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return result;
}

TEST(opening, a_fifo_in_a_plain_files_place_is_never_opened) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting over a file needs root";
  temp_folder dir;
  write_file(dir / "FILE.TXT", "x");
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);

  // Each open's code in one byte: read, write, create.
  int codes = in_own_mounts([&] {
    auto drive = make_host_drive(dir.path());
    entry e;
    if (drive->find({}, "FILE.TXT", e) != 0) return -2;
    const std::string file = dir / "FILE.TXT";
    if (mount(fifo.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return -1;
    std::unique_ptr<open_file_impl> f;
    int r = drive->open({}, "FILE.TXT", false, f);
    int w = drive->open({}, "FILE.TXT", true, f);
    int c = drive->create({}, "FILE.TXT", f);
    return r | w << 8 | c << 16;
  });
  if (codes == -1) GTEST_SKIP() << "no mount namespace here";
  ASSERT_GE(codes, 0);
  EXPECT_EQ(codes & 0xFF, 2) << "open for reading";
  EXPECT_EQ(codes >> 8 & 0xFF, 2) << "open for writing";
  EXPECT_NE(codes >> 16, 0) << "create";

  char events[4096];
  ssize_t n = read(watch, events, sizeof events);
  EXPECT_LT(n, 0) << "the FIFO was opened";
  close(watch);
  // The file itself stays as it was.
  EXPECT_EQ(host_test::read_file(dir / "FILE.TXT"), "x");
}

}  // namespace
