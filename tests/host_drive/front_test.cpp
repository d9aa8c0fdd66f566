// The host-folder drive as programs see it, through the DOS layer: paths
// that try to leave the drive, read-only files, the start-up directory and
// searches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dos_services.h"
#include "folder.h"

using host_test::make_dir;
using host_test::make_link;
using host_test::read_file;
using host_test::temp_folder;
using host_test::write_file;

namespace {

// A drive C: over a fresh folder holding ROOT/..., with the layer started
// in `start` (relative to the drive root).
class front : public testing::Test {
 protected:
  // The folders must exist before this call. The variable and the host's current directory are set
  // before dos_init, so that the layer starts with this drive and directory. The last call takes
  // up any code left by the start, to keep it out of the test's first check.
  void start_in(const std::string& start = "") {
    setenv("DOSDRIVES", ("C=" + top_ / "root").c_str(), 1);
    std::string here = top_ / ("root/" + start);
    ASSERT_EQ(chdir(here.c_str()), 0);
    const char* args[] = {"test"};
    dos_init(1, const_cast<char**>(args));
    io_result();
  }
  void TearDown() override {
    // Leaves the temporary folder before top_ is destroyed and removes it.
    if (chdir("/") != 0) ADD_FAILURE() << "chdir";
    unsetenv("DOSDRIVES");
  }
  std::string path(const std::string& rel) { return top_ / rel; }

  // Only its "root" subfolder is the drive; whatever lies beside that, such as secret.txt, is
  // outside.
  temp_folder top_;
};

// Any code other than 0 ends the search, so an error and a plain lack of matches both give an
// empty list. A caller that must tell them apart looks at dos_error afterwards.
std::vector<std::string> search(const std::string& pattern,
                                std::uint8_t mask = attr_any) {
  std::vector<std::string> names;
  dir_entry e;
  for (int code = find_first(pattern, mask, e); code == 0; code = find_next(e))
    names.push_back(e.name);
  return names;
}

// `code` reports the opening alone. After a failed opening nothing is read or closed; otherwise
// the first line is returned and the code from closing is dropped.
std::string read_text(const std::string& name, int& code) {
  text_file f;
  open_text_input(f, name);
  code = io_result();
  if (code) return "";
  std::string line = read_text_line(f);
  close_text(f);
  io_result();
  return line;
}

TEST_F(front, paths_never_leave_the_drive) {
  make_dir(path("root/sub"));
  write_file(path("secret.txt"), "secret");
  write_file(path("root/top.txt"), "top");
  make_link("../secret.txt", path("root/out.txt"));
  make_link("../top.txt", path("root/sub/up.txt"));
  // Starting in SUB makes one ".." stay on the drive and a second one climb out of it.
  start_in("sub");
  // Code 3 (path not found) is expected where the path climbs above the root or names a directory
  // the drive lacks, as /tmp does. Code 2 (file not found) is expected for OUT.TXT, a link whose
  // target is outside, while UP.TXT links to a file on the drive and opens.
  struct {
    const char* name;
    int code;
    const char* text;
  } cases[] = {
      {"..\\TOP.TXT", 0, "top"},
      {"C:\\SUB\\..\\TOP.TXT", 0, "top"},
      {"C:/SUB/../TOP.TXT", 0, "top"},
      {"UP.TXT", 0, "top"},
      {"..\\..\\SECRET.TXT", 3, ""},
      {"C:\\..\\SECRET.TXT", 3, ""},
      {"\\..\\SECRET.TXT", 3, ""},
      {"C:..\\..\\SECRET.TXT", 3, ""},
      {"..\\OUT.TXT", 2, ""},
      {"/tmp/secret.txt", 3, ""},
      {"..\\SUB\\..\\..\\SECRET.TXT", 3, ""},
  };
  for (const auto& c : cases) {
    int code = -1;
    EXPECT_EQ(read_text(c.name, code), c.text) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
  // The link out.txt lies in this directory too but must not be listed.
  EXPECT_EQ(search("C:\\*.*"), (std::vector<std::string>{"SUB", "TOP.TXT"}));
  EXPECT_EQ(search("..\\..\\*.*").size(), 0u);
  EXPECT_EQ(dos_error, 3);
  change_dir("..\\..");
  EXPECT_EQ(io_result(), 3);
  // The refused change must leave the current directory as it was.
  EXPECT_EQ(get_current_dir(0), "C:\\SUB");
  EXPECT_EQ(read_file(path("secret.txt")), "secret");
}

TEST_F(front, read_only_files_open_for_reading_only) {
  make_dir(path("root"));
  write_file(path("root/locked.txt"), "keep\r\n");
  // Comes after the writing, since the file's own mode would then refuse an ordinary user.
  chmod(path("root/locked.txt").c_str(), 0444);
  start_in();
  dos_file f;
  open_file(f, "LOCKED.TXT");
  EXPECT_EQ(io_result(), 5);
  // Creating an existing file would normally empty it, so besides code 5 (access denied) the last
  // check of this test makes sure the text is still there.
  create_file(f, "C:\\LOCKED.TXT");
  EXPECT_EQ(io_result(), 5);
  int code = -1;
  EXPECT_EQ(read_text("locked.txt", code), "keep");
  EXPECT_EQ(code, 0);
  dir_entry e;
  ASSERT_EQ(find_first("LOCKED.TXT", attr_any, e), 0);
  EXPECT_EQ(e.attribute, attr_read_only | attr_archive);
  EXPECT_EQ(read_file(path("root/locked.txt")), "keep\r\n");
}

TEST_F(front, start_directory_and_search_order) {
  make_dir(path("root/Long Dir Name/inner"));
  // Written out of order and in mixed case, so the sorted listing below cannot come from the order
  // of creation.
  for (const char* h : {"b.txt", "A.TXT", "long file name.txt", ".hidden"})
    write_file(path(std::string("root/Long Dir Name/") + h), "x");
  start_in("Long Dir Name/inner");
  EXPECT_EQ(get_current_dir(0), "C:\\LONGDI~1\\INNER");
  change_dir("..");
  ASSERT_EQ(io_result(), 0);
  EXPECT_EQ(search("*.*"),
            (std::vector<std::string>{".", "..", "HIDDEN~1", "A.TXT", "B.TXT",
                                      "INNER", "LONGFI~1.TXT"}));
  // Hidden entries only with their bit in the mask.
  EXPECT_EQ(search("*.*", attr_directory),
            (std::vector<std::string>{".", "..", "A.TXT", "B.TXT", "INNER",
                                      "LONGFI~1.TXT"}));
  EXPECT_EQ(search("LONG*.*"), (std::vector<std::string>{"LONGFI~1.TXT"}));
  // A relative name and a full path in another case must resolve to one file.
  EXPECT_TRUE(same_file("LONGFI~1.TXT", "C:\\LONGDI~1\\longfi~1.txt"));
  EXPECT_FALSE(same_file("A.TXT", "B.TXT"));
}

}  // namespace
