// Opening paths beneath a root, by openat2 and by the component walk that
// stands in for it on older kernels: both must agree on every case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "folder.h"
#include "host_resolve.h"

using host_test::make_dir;
using host_test::make_link;
using host_test::temp_folder;
using host_test::write_file;

namespace {

// One row of the table that both openers must satisfy. A null content means the open has to fail;
// any other value is the whole text expected from the opened file.
struct path_case {
  const char* path;     // relative to the root
  const char* content;  // what the opened file holds; nullptr: refused
};

// googletest finds this by argument-dependent lookup, so a failing case shows its path rather than
// raw bytes.
void PrintTo(const path_case& c, std::ostream* os) { *os << c.path; }

// Arguments are the root's descriptor, the root's absolute path, the path to open and the open
// flags. The result is a descriptor, or a negated errno on failure.
struct opener {
  const char* name;
  int (*open)(int, const std::string&, const std::string&, int);
};
void PrintTo(const opener& o, std::ostream* os) { *os << o.name; }

class beneath : public testing::TestWithParam<std::tuple<opener, path_case>> {};

TEST_P(beneath, stays_inside_the_root) {
  auto [open_fn, c] = GetParam();
  temp_folder top;
  make_dir(top / "root/a/b");
  write_file(top / "outside.txt", "outside");
  write_file(top / "root/in.txt", "in");
  write_file(top / "root/a/b/deep.txt", "deep");
  // Absolute link targets and the root path given to the opener must share one spelling, so any
  // symlink in the temporary folder's own path is resolved first.
  std::string real = std::filesystem::canonical(top.path()).string();
  // Relative targets count from root/a, where the link lies: "../in.txt" is root/in.txt, while
  // "../../outside.txt" climbs one level past the root.
  make_link("../in.txt", top / "root/a/up");
  make_link("../../outside.txt", top / "root/a/out");
  make_link(real + "/root/in.txt", top / "root/a/absin");
  make_link(real + "/outside.txt", top / "root/a/absout");
  make_link(real + "/root", top / "root/a/absroot");
  make_link("b", top / "root/a/bdir");
  make_link("/", top / "root/a/slash");
  // A link naming itself can never resolve; the open must give an error and not loop.
  make_link("self", top / "root/a/self");

  int root = ::open((top / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  int fd = open_fn.open(root, real + "/root", c.path, O_RDONLY);
  close(root);
  if (!c.content) {
    EXPECT_LT(fd, 0) << c.path;
    if (fd >= 0) close(fd);
    return;
  }
  // The error comes back in the result, not in errno, hence the sign change.
  ASSERT_GE(fd, 0) << c.path << ": " << std::strerror(-fd);
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  // A failed read gives -1, which as a string length would become a huge unsigned number.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.content) << c.path;
}

// Two openers times sixteen paths make 32 tests. "a/b/../../in.txt" climbs only as far as the root
// and opens; "a/../../root/in.txt" is refused although it ends inside, because it steps above the
// root on the way.
INSTANTIATE_TEST_SUITE_P(
    cases, beneath,
    testing::Combine(
        testing::Values(opener{"openat2", &dos_layer::open_beneath},
                        opener{"walk", &dos_layer::open_beneath_walk}),
        testing::Values(
            path_case{"in.txt", "in"}, path_case{"a/up", "in"},
            path_case{"a/b/deep.txt", "deep"},
            path_case{"a/bdir/deep.txt", "deep"},
            path_case{"a/b/../../in.txt", "in"}, path_case{"a/absin", "in"},
            path_case{"a/absroot/in.txt", "in"}, path_case{"a/out", nullptr},
            path_case{"a/absout", nullptr},
            path_case{"../outside.txt", nullptr},
            path_case{"a/../../outside.txt", nullptr},
            path_case{"a/../../root/in.txt", nullptr},
            path_case{"a/slash", nullptr}, path_case{"/etc/passwd", nullptr},
            path_case{"a/self", nullptr}, path_case{"missing.txt", nullptr})));

// The directory holding what a symlink finally names.
TEST(beneath_parent, follows_the_last_symlink) {
  temp_folder top;
  make_dir(top / "root/a/b");
  write_file(top / "root/a/b/deep.txt", "deep");
  make_link("a/b/deep.txt", top / "root/link");
  // This target's parent is the top folder, which exists but lies above the root.
  make_link("../outside", top / "root/out");
  std::string real = std::filesystem::canonical(top.path()).string();
  int root = ::open((top / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  std::string last;
  int parent =
      dos_layer::open_parent_beneath(root, real + "/root", "link", last);
  ASSERT_GE(parent, 0);
  EXPECT_EQ(last, "deep.txt");
  // A descriptor carries no name to compare, so the inode numbers show that it is root/a/b, the
  // folder of the link's target and not of the link.
  struct stat a, b;
  ASSERT_EQ(fstat(parent, &a), 0);
  ASSERT_EQ(stat((top / "root/a/b").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  close(parent);
  EXPECT_LT(dos_layer::open_parent_beneath(root, real + "/root", "out", last),
            0);
  close(root);
}

}  // namespace
