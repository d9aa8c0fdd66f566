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
  void start_in(const std::string& start = "") {
    setenv("DOSDRIVES", ("C=" + top_ / "root").c_str(), 1);
    std::string here = top_ / ("root/" + start);
    ASSERT_EQ(chdir(here.c_str()), 0);
    const char* args[] = {"test"};
    dos_init(1, const_cast<char**>(args));
    io_result();
  }
  void TearDown() override {
    if (chdir("/") != 0) ADD_FAILURE() << "chdir";
    unsetenv("DOSDRIVES");
  }
  std::string path(const std::string& rel) { return top_ / rel; }

  temp_folder top_;
};

std::vector<std::string> search(const std::string& pattern,
                                std::uint8_t mask = attr_any) {
  std::vector<std::string> names;
  dir_entry e;
  for (int code = find_first(pattern, mask, e); code == 0; code = find_next(e))
    names.push_back(e.name);
  return names;
}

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
  start_in("sub");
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
  EXPECT_EQ(search("C:\\*.*"), (std::vector<std::string>{"SUB", "TOP.TXT"}));
  EXPECT_EQ(search("..\\..\\*.*").size(), 0u);
  EXPECT_EQ(dos_error, 3);
  change_dir("..\\..");
  EXPECT_EQ(io_result(), 3);
  EXPECT_EQ(get_current_dir(0), "C:\\SUB");
  EXPECT_EQ(read_file(path("secret.txt")), "secret");
}

TEST_F(front, read_only_files_open_for_reading_only) {
  make_dir(path("root"));
  write_file(path("root/locked.txt"), "keep\r\n");
  chmod(path("root/locked.txt").c_str(), 0444);
  start_in();
  dos_file f;
  open_file(f, "LOCKED.TXT");
  EXPECT_EQ(io_result(), 5);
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
  EXPECT_TRUE(same_file("LONGFI~1.TXT", "C:\\LONGDI~1\\longfi~1.txt"));
  EXPECT_FALSE(same_file("A.TXT", "B.TXT"));
}

// How DOS takes a name: ".." never climbs above the root, wildcards belong
// to the last part only, device names are in every existing directory, the
// path is cut to 79 characters and each part to 8.3.
TEST_F(front, names_as_dos_takes_them) {
  make_dir(path("root/sub"));
  write_file(path("root/sub/inner.txt"), "inner");
  start_in();
  const std::string dots = [] {
    std::string s;
    for (int i = 0; i < 33; ++i) s += ".\\";
    return s;
  }();
  ASSERT_EQ((dots + "SUB\\INNER.TXT").size(), 79u);
  struct {
    std::string name;
    int code;
  } opens[] = {
      {"..", 3},
      {"\\..", 3},
      {"C:..", 3},
      {"SUB\\..", 5},  // a directory
      {"NUL", 0},
      {"nul.txt", 0},
      {"SUB\\NUL", 0},
      {"NOSUCH\\NUL", 3},
      {"CON", 5},
      {"SUB\\LPT1.DAT", 5},
      {"S?B\\INNER.TXT", 3},
      {"SUB\\innerfile.txtx", 2},  // INNERFIL.TXT
      {"SUB\\INNER.TXTX", 0},      // INNER.TXT
      {dots + "SUB\\INNER.TXT", 0},
      {"\\" + dots + "SUB\\INNER.TXT", 2},  // cut to INNER.TX
  };
  for (const auto& c : opens) {
    dos_file f;
    open_file(f, c.name);
    EXPECT_EQ(io_result(), c.code) << c.name;
    if (c.code == 0) {
      close_file(f);
      EXPECT_EQ(io_result(), 0) << c.name;
    }
  }
  struct {
    const char* pattern;
    int code;
  } searches[] = {
      {"..", 3},          {"\\..", 3},           {"SUB\\..", 0},
      {"SUB\\*.*", 0},    {"S*\\*.*", 3},        {"NOSUCH\\*.*", 3},
      {"NOSUCH.TXT", 18}, {"SUB\\INNER.TXT", 0},
  };
  for (const auto& c : searches) {
    dir_entry e;
    EXPECT_EQ(find_first(c.pattern, attr_any, e), c.code) << c.pattern;
  }
  // The null device takes everything and gives nothing.
  dos_file nul;
  open_file(nul, "SUB\\NUL");
  EXPECT_EQ(block_write(nul, "abc", 3), 3u);
  char buffer[4];
  EXPECT_EQ(block_read(nul, buffer, sizeof buffer), 0u);
  close_file(nul);
  EXPECT_EQ(io_result(), 0);
  EXPECT_EQ(read_file(path("root/sub/inner.txt")), "inner");
}

// The end of a file is asked afresh whenever the size seen last says it
// is reached: a file that grew behind the program is read on, and one cut
// through another handle of the program ends where it was cut.
TEST_F(front, end_of_file_follows_growth_and_cuts) {
  make_dir(path("root"));
  write_file(path("root/grow.dat"), "abcd");
  start_in();
  dos_file f;
  open_file_read_only(f, "GROW.DAT");
  ASSERT_EQ(io_result(), 0);
  EXPECT_FALSE(at_end_of_file(f));
  char buffer[16];
  EXPECT_EQ(block_read(f, buffer, sizeof buffer), 4u);
  EXPECT_TRUE(at_end_of_file(f));
  write_file(path("root/grow.dat"), "abcdefgh");  // behind the program
  EXPECT_FALSE(at_end_of_file(f));
  EXPECT_EQ(block_read(f, buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "efgh");
  EXPECT_TRUE(at_end_of_file(f));

  seek_file(f, 2);
  EXPECT_FALSE(at_end_of_file(f));
  dos_file g;
  open_file(g, "GROW.DAT");
  seek_file(g, 1);
  truncate_file(g);
  ASSERT_EQ(io_result(), 0);
  EXPECT_TRUE(at_end_of_file(f));
  close_file(g);
  close_file(f);
  EXPECT_EQ(io_result(), 0);
}

// A current directory holds at most 64 characters after the drive.
TEST_F(front, current_directory_at_most_64_characters) {
  // 5 x "\ABCDEFGH", "\ABCDEFGH.IJK" and "\ABCDE": 64 characters.
  const std::string deepest =
      "abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcdefgh/abcdefgh.ijk/abcde";
  make_dir(path("root/" + deepest + "/x"));
  start_in();
  change_dir(deepest);
  ASSERT_EQ(io_result(), 0);
  const std::string here = get_current_dir(0);
  EXPECT_EQ(here.size(), 2u + 64u) << here;
  change_dir("X");
  EXPECT_EQ(io_result(), 3);
  EXPECT_EQ(get_current_dir(0), here);
  change_dir("..\\ABCDE\\.");
  EXPECT_EQ(io_result(), 0);
  EXPECT_EQ(get_current_dir(0), here);
}

// While a code is pending, file, directory and text operations do nothing
// until io_result takes it; direct DOS calls neither wait for it nor take
// it.
TEST_F(front, a_pending_code_holds_everything_back) {
  make_dir(path("root/sub"));
  write_file(path("root/keep.txt"), "keep");
  start_in();
  close_text(standard_output());  // nothing of earlier tests stays behind
  ASSERT_EQ(io_result(), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved_stdout = dup(1);
  dup2(fds[1], 1);
  close(fds[1]);

  dos_file missing;
  open_file(missing, "NOSUCH.TXT");  // 2 stays pending
  dos_file f;
  create_file(f, "NEW.BIN");
  erase_file("KEEP.TXT");
  change_dir("SUB");
  text_file t;
  create_text(t, "NEW.TXT");
  write_text(standard_output(), "held back");
  console_write_char('x');
  close_file(missing);  // would be 103
  EXPECT_EQ(io_result(), 2);
  EXPECT_EQ(io_result(), 0);
  close_text(standard_output());
  EXPECT_EQ(io_result(), 0);

  dup2(saved_stdout, 1);
  close(saved_stdout);
  char buffer[64];
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "x");
  EXPECT_EQ(read_file(path("root/keep.txt")), "keep");
  EXPECT_NE(access(path("root/NEW.BIN").c_str(), F_OK), 0);
  EXPECT_NE(access(path("root/NEW.TXT").c_str(), F_OK), 0);
  EXPECT_EQ(get_current_dir(0), "C:\\");
}

}  // namespace
