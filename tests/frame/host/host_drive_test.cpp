// The host-folder drive on real temporary folders: names, listing order,
// confinement, read-only files, attributes, times, sizes and the file
// operations.
#include "host_drive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "folder.h"
#include "host_names.h"

using dos_layer::dir_path;
using dos_layer::drive_backend;
using dos_layer::entry;
using dos_layer::make_host_drive;
using dos_layer::open_file_impl;
using host_test::make_dir;
using host_test::make_link;
using host_test::mode_of;
using host_test::read_file;
using host_test::temp_folder;
using host_test::write_file;

namespace {

// Keeps the order of the entries, because the listing tests compare the result as an ordered
// vector, not as a set.
std::vector<std::string> names_of(const std::vector<entry>& entries) {
  std::vector<std::string> names;
  for (const entry& e : entries) names.push_back(e.name);
  return names;
}

// With no directory given this lists the root of the drive. A failing list is recorded but does
// not stop the test, so the caller then compares whatever names came back.
std::vector<std::string> list_names(drive_backend& drive,
                                    const dir_path& dir = {}) {
  std::vector<entry> entries;
  EXPECT_EQ(drive.list(dir, entries), 0);
  return names_of(entries);
}

// Contents of a file opened through the drive by its DOS name.
std::string read_through(drive_backend& drive, const dir_path& dir,
                         const std::string& name) {
  // A failed open comes back as text such as "error 2" instead of ending the test. The caller's
  // comparison with the expected contents then fails and shows the DOS error code in its message.
  std::unique_ptr<open_file_impl> file;
  if (int code = drive.open(dir, name, false, file))
    return "error " + std::to_string(code);
  // One read of at most 4096 bytes, then the string is cut to the count the drive reports. A
  // longer file would come back shortened without notice, so use this only for small test files.
  std::string text(4096, '\0');
  std::uint32_t done = 0;
  EXPECT_EQ(file->read(0, text.data(), text.size(), done), 0);
  text.resize(done);
  EXPECT_EQ(file->close(), 0);
  return text;
}

// With create set, an existing file is emptied first or a missing one is made. Without it the file
// must already exist, and bytes past the new text stay, since the write starts at position 0 and
// nothing truncates.
int write_through(drive_backend& drive, const dir_path& dir,
                  const std::string& name, const std::string& text,
                  bool create) {
  std::unique_ptr<open_file_impl> file;
  int code = create ? drive.create(dir, name, file)
                    : drive.open(dir, name, true, file);
  if (code) return code;
  std::uint32_t done = 0;
  code = file->write(0, text.data(), text.size(), done);
  EXPECT_EQ(done, text.size());
  // The file is closed even after a failed write, and the write's code wins because it is the
  // earlier failure. A close error is returned only when the write itself gave 0.
  int close_code = file->close();
  return code ? code : close_code;
}

// Packs a DOS date and time with the date in the upper 16 bits and the time in the lower 16.
// Seconds are stored halved, so an odd second is lost: 1993-03-05 09:07:04 gives 1A6548E2h, and so
// would second 5. Nothing is range-checked; a month of 16 would spill into the year.
dos_time pack(int y, int mo, int d, int h, int mi, int s) {
  return (dos_time(y - 1980) << 25) | (dos_time(mo) << 21) |
         (dos_time(d) << 16) | (dos_time(h) << 11) | (dos_time(mi) << 5) |
         dos_time(s / 2);
}

void set_mtime(const std::string& path, time_t t) {
  // UTIME_OMIT leaves the access time alone, and with AT_SYMLINK_NOFOLLOW a symlink would get the
  // time itself instead of its target. The ASSERT below returns only from this helper, so after a
  // failure the calling test still goes on.
  struct timespec times[2] = {{0, UTIME_OMIT}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Whole seconds of the modification time, following symlinks. A file that cannot be examined gives
// -1, which differs from the times the tests expect.
time_t mtime_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// The time zone for a test, restored afterwards.
class zone {
 public:
  explicit zone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The old value is copied because the pointer from getenv may no longer hold it after setenv.
    // The separate flag keeps a variable that was unset apart from one that was set to an empty
    // string.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // The C library converts local times with the zone it last loaded, so tzset has to follow the
    // change here and again in the destructor. The setting belongs to the whole process, so
    // objects of this class must be destroyed in the reverse order of their making.
    tzset();
  }
  ~zone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Finds out by setting a probe attribute on the path and removing it again. Only ENOTSUP counts as
// unsupported; after another error the answer is still true, so that the test goes on and reports
// the problem instead of being skipped.
bool xattrs_supported(const std::string& path) {
  if (setxattr(path.c_str(), "user.probe", "1", 1, 0) != 0)
    return errno != ENOTSUP;
  removexattr(path.c_str(), "user.probe");
  return true;
}

// The raw value of the attribute, or "none" when it cannot be read, which includes a value longer
// than the 64-byte buffer. The string is built with its length, so a trailing NUL in the stored
// value would make a comparison with "0x20" fail.
std::string xattr_of(const std::string& path) {
  char buf[64];
  ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", buf, sizeof buf);
  return n < 0 ? "none" : std::string(buf, n);
}

// ---------------------------------------------------------------------------
// Short names

struct name_case {
  const char* label;
  std::vector<std::string> hosts;          // files made in the folder
  // May name only some of the hosts: the tails_past_nine case makes 11 files but checks 4 of them.
  std::map<std::string, std::string> dos;  // host name -> DOS name
};

// GoogleTest finds this overload through the argument's namespace and prints the label for a
// failing case, where it would otherwise print the bytes of the structure. The other parameter
// types below have one for the same reason.
void PrintTo(const name_case& c, std::ostream* os) { *os << c.label; }

class short_names : public testing::TestWithParam<name_case> {};

// Each file holds its host name, so reading it through its DOS name shows
// that the name leads back to the right host file.
TEST_P(short_names, named_and_resolved_back) {
  const name_case& c = GetParam();
  temp_folder dir;
  for (const std::string& h : c.hosts) write_file(dir / h, h);
  auto drive = make_host_drive(dir.path());
  std::vector<entry> entries;
  ASSERT_EQ(drive->list({}, entries), 0);
  std::map<std::string, std::string> shown;  // DOS name -> host content
  for (const entry& e : entries)
    shown[e.name] = read_through(*drive, {}, e.name);
  // Compares the number of entries, not the checked names, so that a file missing from the listing
  // is noticed even when the case does not list its DOS name.
  EXPECT_EQ(entries.size(), c.hosts.size());
  for (const auto& [host, dos] : c.dos) {
    // This has to stop the test before the lookup below, because operator[] on a map would add an
    // empty entry for a missing name and hide that the name was never listed.
    ASSERT_TRUE(shown.count(dos)) << host << " should show as " << dos;
    EXPECT_EQ(shown[dos], host);
    entry found;
    // The lookup of a single name must agree with the listing, for tail names too, as DOS programs
    // may use a name they got from either.
    EXPECT_EQ(drive->find({}, dos, found), 0) << dos;
    EXPECT_EQ(found.name, dos);
  }
}

// Counts from 1, so "longname%02d.txt" with 11 gives longname01.txt to longname11.txt. The format
// must take exactly one int, and a name longer than 63 characters would be cut.
std::vector<std::string> numbered(const char* format, int count) {
  std::vector<std::string> out;
  char buf[64];
  for (int i = 1; i <= count; ++i) {
    std::snprintf(buf, sizeof buf, format, i);
    out.push_back(buf);
  }
  return out;
}

// Tails are given out in byte order of the host names. README.TXT sorts before ReadMe.txt and
// readme.txt, so it keeps its name and the others get ~1 and ~2; "+" (2Bh) sorts before "..."
// (2Eh) and so gets _~1. A longer number shortens the stem to stay within eight characters:
// LONGNA~9 is followed by LONGN~10. A file really called LONGFI~1.TXT keeps that name, and the
// long name beside it moves on to ~2.
INSTANTIATE_TEST_SUITE_P(
    cases, short_names,
    testing::Values(
        name_case{"lower_case", {"readme.txt"}, {{"readme.txt", "README.TXT"}}},
        name_case{"long_with_blanks",
                  {"Long File Name.txt"},
                  {{"Long File Name.txt", "LONGFI~1.TXT"}}},
        name_case{"two_dots", {"a.b.c"}, {{"a.b.c", "AB~1.C"}}},
        name_case{"leading_dot", {".hidden"}, {{".hidden", "HIDDEN~1"}}},
        name_case{"refused_char", {"x+y.txt"}, {{"x+y.txt", "X_Y~1.TXT"}}},
        name_case{"case_clash",
                  {"readme.txt", "README.TXT", "ReadMe.txt"},
                  {{"README.TXT", "README.TXT"},
                   {"ReadMe.txt", "README~1.TXT"},
                   {"readme.txt", "README~2.TXT"}}},
        name_case{"devices",
                  {"con.txt", "NUL", "com1", "lpt3.doc", "aux"},
                  {{"con.txt", "CON~1.TXT"},
                   {"NUL", "NUL~1"},
                   {"com1", "COM1~1"},
                   {"lpt3.doc", "LPT3~1.DOC"},
                   {"aux", "AUX~1"}}},
        name_case{"real_name_wins_over_tail",
                  {"longfilename.txt", "LONGFI~1.TXT"},
                  {{"LONGFI~1.TXT", "LONGFI~1.TXT"},
                   {"longfilename.txt", "LONGFI~2.TXT"}}},
        name_case{"too_long_parts",
                  {"report.text", "toolongname", "foo."},
                  {{"report.text", "REPORT~1.TEX"},
                   {"toolongname", "TOOLON~1"},
                   {"foo.", "FOO~1"}}},
        name_case{"tails_past_nine",
                  numbered("longname%02d.txt", 11),
                  {{"longname01.txt", "LONGNA~1.TXT"},
                   {"longname09.txt", "LONGNA~9.TXT"},
                   {"longname10.txt", "LONGN~10.TXT"},
                   {"longname11.txt", "LONGN~11.TXT"}}},
        // UTF-8 names in code page 437, upper-cased by its rule (e acute
        // 82h to E acute 90h, sharp s E1h stays); a character 437 lacks
        // makes a tail name; bytes that are not UTF-8 stay as they are.
        name_case{"bytes_above_127",
                  {"caf\xc3\xa9.txt", "abc\xc3\xa9\xc3\xa9\xc3\xa9.txt",
                   "\xe9t\xe9.txt",
                   "Stra\xc3\x9f"
                   "e.doc",
                   "\xe2\x82\xacuro.txt",
                   "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                   "\xc3\xa9\xc3\xa9.txt"},
                  {{"caf\xc3\xa9.txt", "CAF\x90.TXT"},
                   {"abc\xc3\xa9\xc3\xa9\xc3\xa9.txt", "ABC\x90\x90\x90.TXT"},
                   {"\xe9t\xe9.txt", "\xe9T\xe9.TXT"},
                   {"Stra\xc3\x9f"
                    "e.doc",
                    "STRA\xe1"
                    "E.DOC"},
                   {"\xe2\x82\xacuro.txt", "_URO~1.TXT"},
                   {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                    "\xc3\xa9\xc3\xa9.txt",
                    "\x90\x90\x90\x90\x90\x90~1.TXT"}}},
        name_case{
            "nothing_usable", {"...", "+"}, {{"+", "_~1"}, {"...", "_~2"}}}),
    [](const testing::TestParamInfo<name_case>& info) {
      // GoogleTest allows only letters, digits and underscores here and needs each name to be
      // unique in its suite, so the labels of new cases must keep to that.
      return std::string(info.param.label);
    });

// The names follow the byte order of the host names, not the order in
// which the files were made or the directory returns them.
TEST(short_names_order, same_names_whatever_the_creation_order) {
  // The thirty long names and SOME LONG.TXT all shorten to the stem SOMELO, which pushes the tails
  // past nine, while some_lo.txt fits as it is. With so many names competing, a dependence on
  // creation order would show.
  std::vector<std::string> hosts = numbered("Some Long Name %d.txt", 30);
  hosts.push_back("some_lo.txt");
  hosts.push_back("SOME LONG.TXT");
  temp_folder a, b;
  for (const auto& h : hosts) write_file(a / h, h);
  // The same files are made in the opposite order, so that a directory returning its entries in
  // creation order gives the two drives different input.
  for (auto it = hosts.rbegin(); it != hosts.rend(); ++it)
    write_file(b / *it, *it);
  auto da = make_host_drive(a.path());
  auto db = make_host_drive(b.path());
  std::vector<entry> ea, eb;
  ASSERT_EQ(da->list({}, ea), 0);
  ASSERT_EQ(db->list({}, eb), 0);
  ASSERT_EQ(names_of(ea), names_of(eb));
  // Equal lists of names are not enough: the same tail could stand for different files in the two
  // folders. Each file holds its own host name, so equal contents show that the names lead to the
  // same host file.
  for (const entry& e : ea)
    EXPECT_EQ(read_through(*da, {}, e.name), read_through(*db, {}, e.name));
}

// While a program runs, a name does not move to another file when an
// earlier one goes away.
TEST(short_names_order, names_stay_while_running) {
  temp_folder dir;
  for (const char* h :
       {"long name a.txt", "long name b.txt", "long name c.txt"})
    write_file(dir / h, h);
  auto drive = make_host_drive(dir.path());
  // Listing first matters: it shows the three names to the program before the first file is
  // erased, and those are the names that must then stay put.
  EXPECT_EQ(list_names(*drive),
            (std::vector<std::string>{"LONGNA~1.TXT", "LONGNA~2.TXT",
                                      "LONGNA~3.TXT"}));
  ASSERT_EQ(drive->erase({}, "LONGNA~1.TXT"), 0);
  EXPECT_EQ(read_through(*drive, {}, "LONGNA~2.TXT"), "long name b.txt");
  EXPECT_EQ(read_through(*drive, {}, "LONGNA~3.TXT"), "long name c.txt");
  write_file(dir / "long name d.txt", "d");  // from outside
  // The freed tail ~1 goes to the new file, yet it is listed last. The listing follows the byte
  // order of the host names (b, c, d), not that of the DOS names.
  EXPECT_EQ(list_names(*drive),
            (std::vector<std::string>{"LONGNA~2.TXT", "LONGNA~3.TXT",
                                      "LONGNA~1.TXT"}));
}

// ---------------------------------------------------------------------------
// Listing

TEST(listing, byte_order_dots_first_and_only_files_and_directories) {
  temp_folder dir;
  make_dir(dir / "sub");
  for (const char* h : {"b", "B", "_x", "a", "0", "~"})
    write_file(dir / (std::string("sub/") + h), "1");
  make_dir(dir / "sub/Zdir");
  ASSERT_EQ(mkfifo((dir / "sub/fifo").c_str(), 0644), 0);
  // Binding a Unix socket makes a socket file in the folder, and closing the descriptor leaves
  // that file behind, so the listing meets an entry that is neither a file nor a directory.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir / "sub/sock";
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(sock);
  // Only the last of these four links is to be shown. The others lead to a directory, to a device
  // and to nothing, and a link counts only when it leads to a regular file.
  make_link("Zdir", dir / "sub/dirlink");
  make_link("/dev/null", dir / "sub/devlink");
  make_link("missing", dir / "sub/dangling");
  make_link("a", dir / "sub/filelink");

  auto drive = make_host_drive(dir.path());
  // Host names sort by byte: 0 (30h), B (42h), Zdir, _x (5Fh), a (61h), b, filelink, ~ (7Eh). The
  // upper-case B comes first and keeps the plain name, so b has to become B~1. The two dot entries
  // lead the list of a subfolder, and the root, listed next, has none.
  EXPECT_EQ(list_names(*drive, {"SUB"}),
            (std::vector<std::string>{".", "..", "0", "B", "ZDIR", "_X", "A",
                                      "B~1", "FILELINK", "~"}));
  EXPECT_EQ(list_names(*drive), (std::vector<std::string>{"SUB"}));

  std::vector<entry> entries;
  ASSERT_EQ(drive->list({"SUB"}, entries), 0);
  for (const entry& e : entries) {
    bool is_dir = e.name == "." || e.name == ".." || e.name == "ZDIR";
    EXPECT_EQ((e.attr & attr_directory) != 0, is_dir) << e.name;
    EXPECT_EQ(e.size, is_dir ? 0 : 1) << e.name;
  }
  entry e;
  // An entry left out of the listing must not be reachable by its name either: a lookup gives 2,
  // file not found, just as for a name that does not exist.
  for (const char* hidden : {"FIFO", "SOCK", "DIRLINK", "DEVLINK", "DANGLING"})
    EXPECT_EQ(drive->find({"SUB"}, hidden, e), 2) << hidden;
}

// Separates the two DOS errors: 3 when the directory itself cannot be reached, and 2 when the
// directory is there but the name is not.
TEST(listing, missing_and_wrong_directories) {
  temp_folder dir;
  write_file(dir / "file.txt", "x");
  make_dir(dir / "sub");
  auto drive = make_host_drive(dir.path());
  std::vector<entry> entries;
  entry e;
  struct {
    dir_path path;
    // A dot component is refused as part of a path, even though a subfolder lists both dot
    // entries. A plain file used as a directory gives 3 as well.
    int code;
  } cases[] = {{{"NOPE"}, 3}, {{"FILE.TXT"}, 3}, {{"SUB", "NOPE"}, 3},
               {{".."}, 3},   {{"."}, 3},        {{"SUB"}, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(drive->list(c.path, entries), c.code) << c.path.back();
    EXPECT_EQ(drive->dir_exists(c.path), c.code) << c.path.back();
    // FILE.TXT lies in the root, not in SUB, so even the one good directory answers 2. In the
    // other cases the error of the directory comes before the question whether the name exists.
    int found = drive->find(c.path, "FILE.TXT", e);
    EXPECT_EQ(found, c.code ? c.code : 2) << c.path.back();
  }
  EXPECT_EQ(drive->find({}, "..", e), 2);
  EXPECT_EQ(drive->find({}, "NOPE.TXT", e), 2);
}

// Changes made by others show at once; a lookup does not need a listing.
TEST(listing, outside_changes_are_seen) {
  temp_folder dir;
  write_file(dir / "old.txt", "old");
  auto drive = make_host_drive(dir.path());
  entry e;
  // A first lookup before the folder changes, so that the drive has already looked at it once.
  // Otherwise names remembered from an earlier look could not be told from fresh ones.
  ASSERT_EQ(drive->find({}, "OLD.TXT", e), 0);
  write_file(dir / "new.txt", "new");
  EXPECT_EQ(drive->find({}, "NEW.TXT", e), 0);
  EXPECT_EQ(read_through(*drive, {}, "NEW.TXT"), "new");
  std::filesystem::rename(dir / "old.txt", dir / "renamed.txt");
  // Both halves of the rename must be seen: the old name is gone at once, and the new one leads to
  // the same contents without a listing in between.
  EXPECT_EQ(drive->find({}, "OLD.TXT", e), 2);
  EXPECT_EQ(read_through(*drive, {}, "RENAMED.TXT"), "old");
  std::filesystem::remove(dir / "new.txt");
  EXPECT_EQ(drive->find({}, "NEW.TXT", e), 2);
  make_dir(dir / "later");
  EXPECT_EQ(drive->dir_exists({"LATER"}), 0);
}

// Finding every name of a big folder one by one must not read the folder
// for each lookup.
TEST(listing, lookups_in_a_big_folder_stay_cheap) {
  temp_folder dir;
  const int count = 20000;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.dat", i);
    // Makes empty files with a bare open and close, since only the names matter and 20000 of them
    // are needed.
    int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  auto drive = make_host_drive(dir.path());
  auto start = std::chrono::steady_clock::now();
  std::vector<entry> entries;
  ASSERT_EQ(drive->list({}, entries), 0);
  ASSERT_EQ(entries.size(), std::size_t(count));
  entry e;
  // Reading the folder anew for each of the 20000 lookups would mean going through 400 million
  // entries. The names are distinct and fit DOS names without a tail, so the upper-cased form
  // finds each file directly.
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "F%05d.DAT", i);
    ASSERT_EQ(drive->find({}, name, e), 0) << name;
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_LT(seconds, 10.0);  // a listing per lookup would take minutes
}

// ---------------------------------------------------------------------------
// Confinement

struct link_case {
  const char* link;     // a symlink made in the root's folder SUB
  const char* target;   // its text; "@" stands for the root's real path,
                        // "#" for the real path of the folder around it
  const char* content;  // what reading it gives, nullptr when not shown
};

void PrintTo(const link_case& c, std::ostream* os) {
  *os << c.link << " -> " << c.target;
}

class confinement : public testing::TestWithParam<link_case> {};

TEST_P(confinement, symlinks_lead_to_files_inside_only) {
  const link_case& c = GetParam();
  temp_folder top;
  make_dir(top / "root/sub/deeper");
  write_file(top / "secret.txt", "secret");
  write_file(top / "root/top.txt", "top");
  write_file(top / "root/sub/deeper/deep.txt", "deep");
  make_link("../top.txt", top / "root/sub/hop");
  // This link and the one above it are the middle steps of the chained cases: a link to "hop" ends
  // inside the root, a link to "hopout" ends outside it. What counts is where the whole chain
  // leads, not its first step.
  make_link("../../secret.txt", top / "root/sub/hopout");
  std::string target = c.target;
  // The temporary folder may itself be reached through a symlink. An absolute target has to be
  // spelled with the real path, or the test would depend on where TMPDIR points.
  std::string top_real = std::filesystem::canonical(top.path()).string();
  // "@/top.txt" becomes the real path of the outer folder followed by /root/top.txt, while
  // "#/secret.txt" becomes a path beside the root and therefore outside it.
  if (target[0] == '@') target = top_real + "/root" + target.substr(1);
  if (target[0] == '#') target = top_real + target.substr(1);
  make_link(target, top / (std::string("root/sub/") + c.link));

  auto drive = make_host_drive(top / "root");
  // Upper-casing is enough only because the link names in the cases are short and plain. A name
  // that needed a tail would not be found under this spelling.
  std::string dos = upper_case(c.link);
  std::vector<std::string> names = list_names(*drive, {"SUB"});
  bool listed = std::find(names.begin(), names.end(), dos) != names.end();
  EXPECT_EQ(listed, c.content != nullptr);
  entry e;
  std::unique_ptr<open_file_impl> file;
  std::vector<entry> inside;
  if (c.content) {
    EXPECT_EQ(drive->find({"SUB"}, dos, e), 0);
    EXPECT_EQ(read_through(*drive, {"SUB"}, dos), c.content);
  } else {
    EXPECT_EQ(drive->find({"SUB"}, dos, e), 2);
    EXPECT_EQ(drive->open({"SUB"}, dos, false, file), 2);
    EXPECT_EQ(drive->open({"SUB"}, dos, true, file), 2);
    // The link is also tried as a directory, which matters most for the case whose target is a
    // folder: a directory inside the root must not be entered through a symlink.
    EXPECT_EQ(drive->list({"SUB", dos}, inside), 3);
    EXPECT_EQ(drive->erase({"SUB"}, dos), 2);
  }
  EXPECT_EQ(read_file(top / "secret.txt"), "secret");
}

// Relative targets start in root/sub, so ".." is the root and "../.." is already outside.
// "deeper/../../top.txt" goes down, back to sub and up to the root, and is shown.
// "../../root/top.txt" ends at the same file but leaves the root on its way, so it stays hidden.
// An absolute path to a file inside is followed.
INSTANTIATE_TEST_SUITE_P(
    cases, confinement,
    testing::Values(link_case{"inrel", "../top.txt", "top"},
                    link_case{"indown", "deeper/deep.txt", "deep"},
                    link_case{"inabs", "@/top.txt", "top"},
                    link_case{"chainin", "hop", "top"},
                    link_case{"dotdot", "deeper/../../top.txt", "top"},
                    link_case{"outrel", "../../secret.txt", nullptr},
                    link_case{"outabs", "#/secret.txt", nullptr},
                    link_case{"chainout", "hopout", nullptr},
                    link_case{"escback", "../../root/top.txt", nullptr},
                    link_case{"todir", "deeper", nullptr},
                    link_case{"todev", "/dev/null", nullptr},
                    link_case{"loop", "loop", nullptr},
                    link_case{"dangling", "nothing", nullptr}),
    [](const testing::TestParamInfo<link_case>& info) {
      return std::string(info.param.link);
    });

// Creating through a symlink's name writes the file behind it; a symlink
// that leads outside is never written through.
TEST(confinement_writes, create_follows_inside_links_only) {
  temp_folder top;
  make_dir(top / "root");
  write_file(top / "secret.txt", "secret");
  write_file(top / "root/real.txt", "real");
  make_link("real.txt", top / "root/in.txt");
  make_link("../secret.txt", top / "root/out.txt");
  auto drive = make_host_drive(top / "root");
  EXPECT_EQ(write_through(*drive, {}, "IN.TXT", "new", true), 0);
  EXPECT_EQ(read_file(top / "root/real.txt"), "new");
  // The write has to reach real.txt through the link; had the drive put a new file in the link's
  // place, this check would fail.
  EXPECT_TRUE(std::filesystem::is_symlink(top / "root/in.txt"));
  // OUT.TXT is not shown, so creating it makes a new file of that name.
  EXPECT_EQ(write_through(*drive, {}, "OUT.TXT", "mine", true), 0);
  EXPECT_EQ(read_file(top / "secret.txt"), "secret");
  // The host tells OUT.TXT from out.txt, so the new file lies beside the hidden link. From then on
  // the DOS name leads to the file the drive made, as the next line shows.
  EXPECT_EQ(read_file(top / "root/OUT.TXT"), "mine");
  EXPECT_EQ(read_through(*drive, {}, "OUT.TXT"), "mine");
}

// ---------------------------------------------------------------------------
// Read-only files: the owner write bit clear, or bit 0 of user.DOSATTRIB,
// where Samba keeps it and leaves the mode writable; enforced even for
// root, through a symlink too.

struct lock_case {
  const char* label;
  mode_t mode;
  std::string dos_attrib;  // "" for none
};

void PrintTo(const lock_case& c, std::ostream* os) { *os << c.label; }

class read_only : public testing::TestWithParam<lock_case> {};

// Builds a string from byte values so that zeros can be part of it; a string made from a plain
// literal would end at the first one.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

TEST_P(read_only, refuses_writing_and_allows_reading) {
  const lock_case& c = GetParam();
  temp_folder dir;
  write_file(dir / "locked.txt", "keep");
  write_file(dir / "source.txt", "other");
  chmod((dir / "locked.txt").c_str(), c.mode);
  if (!c.dos_attrib.empty()) {
    if (!xattrs_supported(dir.path())) GTEST_SKIP() << "no user xattrs here";
    // Setting a user attribute needs write permission on the file. A case that combined an
    // attribute with mode 0444 would therefore fail here unless run as root.
    ASSERT_EQ(setxattr((dir / "locked.txt").c_str(), "user.DOSATTRIB",
                       c.dos_attrib.data(), c.dos_attrib.size(), 0),
              0);
  }
  make_link("locked.txt", dir / "alias.txt");
  auto drive = make_host_drive(dir.path());
  std::unique_ptr<open_file_impl> file;
  // Each call that would change the file must give 5, access denied, under its own name and
  // through the symlink. Reading must still work, so the refusal hangs on writing and not on the
  // file being unreachable.
  for (const char* name : {"LOCKED.TXT", "ALIAS.TXT"}) {
    EXPECT_EQ(drive->open({}, name, true, file), 5) << name;
    EXPECT_EQ(drive->create({}, name, file), 5) << name;
    EXPECT_EQ(drive->erase({}, name), 5) << name;
    EXPECT_EQ(drive->replace({}, "SOURCE.TXT", name), 5) << name;
    EXPECT_EQ(read_through(*drive, {}, name), "keep") << name;
    entry e;
    ASSERT_EQ(drive->find({}, name, e), 0);
    // Both ways of locking end in the same attributes. For the mode case the archive bit is the
    // default and the read-only bit comes from the missing write permission; the text 0x21 holds
    // both bits itself, 01h and 20h.
    EXPECT_EQ(e.attr, attr_read_only | attr_archive) << name;
  }
  std::vector<entry> entries;
  ASSERT_EQ(drive->list({}, entries), 0);
  // All three entries are checked: the locked file and its alias carry the bit, and the source
  // file, which the refused replace calls named, does not.
  for (const entry& e : entries)
    EXPECT_EQ(e.attr & attr_read_only, e.name == "SOURCE.TXT" ? 0 : 1)
        << e.name;
  EXPECT_EQ(read_file(dir / "locked.txt"), "keep");
  // A refused replace must also leave its source where it was, with its contents unchanged.
  EXPECT_EQ(read_file(dir / "source.txt"), "other");
}

INSTANTIATE_TEST_SUITE_P(
    cases, read_only,
    testing::Values(
        lock_case{"mode", 0444, ""}, lock_case{"samba_text", 0644, "0x21"},
        // What Samba 4 writes: an empty text part and a version 5 record.
        lock_case{
            "samba_binary", 0644,
            bytes({0, 0, 5, 0, 5, 0, 0, 0, 0x11, 0, 0, 0, 0x21, 0, 0, 0}) +
                std::string(8, '\0')}),
    [](const testing::TestParamInfo<lock_case>& info) {
      return std::string(info.param.label);
    });

// ---------------------------------------------------------------------------
// Attributes

TEST(attributes, defaults_without_dos_attributes) {
  temp_folder dir;
  write_file(dir / "plain.txt", "x");
  write_file(dir / ".dotfile", "x");
  make_dir(dir / "folder");
  make_dir(dir / ".dotdir");
  auto drive = make_host_drive(dir.path());
  // A leading dot makes an entry hidden. Files get the archive bit by default and directories do
  // not. Looking up an unexpected name in this map would add it with 0, which matches none of
  // these defaults, so the comparison would fail.
  std::map<std::string, std::uint8_t> expected = {
      {"PLAIN.TXT", attr_archive},
      {"DOTFIL~1", attr_hidden | attr_archive},
      {"FOLDER", attr_directory},
      {"DOTDIR~1", attr_hidden | attr_directory}};
  std::vector<entry> entries;
  ASSERT_EQ(drive->list({}, entries), 0);
  ASSERT_EQ(entries.size(), expected.size());
  for (const entry& e : entries) EXPECT_EQ(e.attr, expected[e.name]) << e.name;
}

struct xattr_case {
  const char* label;
  std::string value;
  std::uint8_t attr;  // what the file shows
};

void PrintTo(const xattr_case& c, std::ostream* os) { *os << c.label; }

class dos_attributes : public testing::TestWithParam<xattr_case> {};

TEST_P(dos_attributes, read_from_the_extended_attribute) {
  const xattr_case& c = GetParam();
  temp_folder dir;
  write_file(dir / "file.txt", "x");
  if (!xattrs_supported(dir.path())) GTEST_SKIP() << "no user xattrs here";
  ASSERT_EQ(setxattr((dir / "file.txt").c_str(), "user.DOSATTRIB",
                     c.value.data(), c.value.size(), 0),
            0);
  auto drive = make_host_drive(dir.path());
  std::vector<entry> entries;
  ASSERT_EQ(drive->list({}, entries), 0);
  ASSERT_EQ(entries.size(), 1u);
  // The listing and the single lookup are both checked, since each has to bring the same
  // attributes for the file.
  EXPECT_EQ(entries[0].attr, c.attr);
  entry e;
  ASSERT_EQ(drive->find({}, "FILE.TXT", e), 0);
  EXPECT_EQ(e.attr, c.attr);
}

// A text value is a hexadecimal sum of DOS bits: 0x22 is hidden (02h) plus archive (20h). A
// present value of 0x0 shows no bits at all, unlike a missing or unreadable one, which gives the
// default archive bit. Values with NUL bytes are built with an explicit length so that they are
// not cut short.
INSTANTIATE_TEST_SUITE_P(
    cases, dos_attributes,
    testing::Values(
        xattr_case{"text", "0x22", attr_hidden | attr_archive},
        xattr_case{"text_with_nul", std::string("0x6\0", 4),
                   attr_hidden | attr_system},
        xattr_case{"text_upper_hex", "0X24", attr_system | attr_archive},
        xattr_case{"nothing_set", "0x0", 0},
        // Samba: text part, version 3 record.
        xattr_case{"samba_v3",
                   std::string("0x22\0\0", 6) +
                       bytes({3, 0, 3, 0, 0, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0}) +
                       std::string(32, '\0'),
                   attr_hidden | attr_archive},
        // Samba: empty text part, version 4 record.
        xattr_case{
            "samba_v4",
            bytes({0, 0, 4, 0, 4, 0, 0, 0, 0x51, 0, 0, 0, 0x06, 0, 0, 0}) +
                std::string(16, '\0'),
            attr_hidden | attr_system},
        xattr_case{
            "samba_v5",
            bytes({0, 0, 5, 0, 5, 0, 0, 0, 0x11, 0, 0, 0, 0x04, 0, 0, 0}) +
                std::string(8, '\0'),
            attr_system},
        xattr_case{"samba_v1",
                   bytes({0, 0, 1, 0, 1, 0, 0, 0, 0x02, 0, 0, 0}) +
                       std::string(36, '\0'),
                   attr_hidden},
        // Attributes not marked valid, or unreadable values, fall back to
        // the defaults.
        xattr_case{
            "samba_v4_not_valid",
            bytes({0, 0, 4, 0, 4, 0, 0, 0, 0x50, 0, 0, 0, 0x06, 0, 0, 0}) +
                std::string(16, '\0'),
            attr_archive},
        xattr_case{"garbage", "hello", attr_archive},
        xattr_case{"truncated", bytes({0, 0, 4}), attr_archive}),
    [](const testing::TestParamInfo<xattr_case>& info) {
      return std::string(info.param.label);
    });

// Writing to a file that carries DOS attributes sets its archive bit;
// opening it for writing without writing leaves it alone; creating over it
// leaves only the archive bit; replacing keeps the old file's attributes.
TEST(attributes, written_back_in_text_form) {
  temp_folder dir;
  for (const char* h : {"written.txt", "opened.txt", "created.txt", "old.txt",
                        "new.txt", "plain.txt"})
    write_file(dir / h, "x");
  if (!xattrs_supported(dir.path())) GTEST_SKIP() << "no user xattrs here";
  // Four files start out hidden and system (0x6). new.txt and plain.txt get no attribute, to show
  // what replacing and writing do with a file that has none.
  for (const char* h : {"written.txt", "opened.txt", "created.txt", "old.txt"})
    ASSERT_EQ(setxattr((dir / h).c_str(), "user.DOSATTRIB", "0x6", 3, 0), 0);
  auto drive = make_host_drive(dir.path());
  EXPECT_EQ(write_through(*drive, {}, "WRITTEN.TXT", "y", false), 0);
  std::unique_ptr<open_file_impl> file;
  ASSERT_EQ(drive->open({}, "OPENED.TXT", true, file), 0);
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(write_through(*drive, {}, "CREATED.TXT", "y", true), 0);
  EXPECT_EQ(write_through(*drive, {}, "PLAIN.TXT", "y", false), 0);
  EXPECT_EQ(drive->replace({}, "NEW.TXT", "OLD.TXT"), 0);

  // The write adds 20h to 06h and gives 0x26, while an open without a write leaves 0x6. Creating
  // drops hidden and system and leaves 0x20. old.txt keeps 0x6 although its contents now come from
  // new.txt, which had no attribute, and writing to plain.txt does not give it one.
  EXPECT_EQ(xattr_of(dir / "written.txt"), "0x26");
  EXPECT_EQ(xattr_of(dir / "opened.txt"), "0x6");
  EXPECT_EQ(xattr_of(dir / "created.txt"), "0x20");
  EXPECT_EQ(xattr_of(dir / "old.txt"), "0x6");
  EXPECT_EQ(xattr_of(dir / "plain.txt"), "none");
}

// ---------------------------------------------------------------------------
// Times

struct time_case {
  const char* label;
  const char* tz;
  time_t host;     // seconds since 1970 (UTC)
  dos_time shown;  // DOS time the entry shows
};

void PrintTo(const time_case& c, std::ostream* os) { *os << c.label; }

class times : public testing::TestWithParam<time_case> {};

TEST_P(times, local_even_seconds_and_clamped) {
  const time_case& c = GetParam();
  // Made before the drive and the files and destroyed after them, so the zone holds for every
  // conversion in the test.
  zone tz(c.tz);
  temp_folder dir;
  write_file(dir / "file.txt", "x");
  // The time is set after the file is written, because the write itself would move the
  // modification time to now.
  set_mtime(dir / "file.txt", c.host);
  auto drive = make_host_drive(dir.path());
  entry e;
  ASSERT_EQ(drive->find({}, "FILE.TXT", e), 0);
  EXPECT_EQ(e.time, c.shown) << std::hex << e.time << " vs " << c.shown;
  std::unique_ptr<open_file_impl> file;
  ASSERT_EQ(drive->open({}, "FILE.TXT", false, file), 0);
  dos_time t = 0;
  // An open file must report the same time as its directory entry, with the same rounding, zone
  // and limits.
  EXPECT_EQ(file->get_time(t), 0);
  EXPECT_EQ(t, c.shown);
}

// In these zone strings a positive number lies west of Greenwich: EST5 turns 09:07 UTC into 04:07,
// and JST-9 adds nine hours to a time already moved on by 15, which lands on the next day. Times
// outside 1980 to 2107 are clamped to the nearest end: 315532799 is one second too early and rises
// to the start of 1980, 315532801 is one second into it and rounds down to the same value.
INSTANTIATE_TEST_SUITE_P(
    cases, times,
    testing::Values(
        // 1993-03-05 09:07:05 UTC
        time_case{"utc_odd_second", "UTC", 731322425,
                  pack(1993, 3, 5, 9, 7, 4)},
        time_case{"local_zone", "EST5", 731322425, pack(1993, 3, 5, 4, 7, 4)},
        time_case{"zone_east_day_after", "JST-9", 731322425 + 15 * 3600,
                  pack(1993, 3, 6, 9, 7, 4)},
        time_case{"before_1980", "UTC", 0, pack(1980, 1, 1, 0, 0, 0)},
        time_case{"last_second_of_1979", "UTC", 315532799,
                  pack(1980, 1, 1, 0, 0, 0)},
        time_case{"first_second_of_1980", "UTC", 315532801,
                  pack(1980, 1, 1, 0, 0, 0)},
        // 2107-12-31 23:59:59 and 2200-01-01
        time_case{"last_second", "UTC", 4354819199,
                  pack(2107, 12, 31, 23, 59, 58)},
        time_case{"after_2107", "UTC", 7258118400,
                  pack(2107, 12, 31, 23, 59, 58)}),
    [](const testing::TestParamInfo<time_case>& info) {
      return std::string(info.param.label);
    });

// A time set on an open file is the file's time after close, whether the
// file is written before or after the time is set.
TEST(times_set, survive_writes_and_close) {
  zone tz("EST5");
  temp_folder dir;
  write_file(dir / "file.txt", "x");
  auto drive = make_host_drive(dir.path());
  const dos_time t = pack(1999, 12, 31, 23, 58, 30);
  const time_t host = 946702710;  // 1999-12-31 23:58:30 EST
  // The rounds work on the same file one after another. The second writes abc at 0 and the third
  // def at 3, which together give the abcdef checked at the end.
  enum { none, before, after } writes[] = {none, before, after};
  for (auto w : writes) {
    std::unique_ptr<open_file_impl> file;
    ASSERT_EQ(drive->open({}, "FILE.TXT", true, file), 0);
    std::uint32_t done;
    if (w == before) {
      ASSERT_EQ(file->write(0, "abc", 3, done), 0);
    }
    // A write after this call would normally move the modification time to now, and so might
    // writing out data still held at close. The time set here has to win over both.
    ASSERT_EQ(file->set_time(t), 0);
    if (w == after) {
      ASSERT_EQ(file->write(3, "def", 3, done), 0);
    }
    ASSERT_EQ(file->close(), 0);
    EXPECT_EQ(mtime_of(dir / "file.txt"), host) << int(w);
    entry e;
    ASSERT_EQ(drive->find({}, "FILE.TXT", e), 0);
    EXPECT_EQ(e.time, t);
  }
  EXPECT_EQ(read_file(dir / "file.txt"), "abcdef");
}

// ---------------------------------------------------------------------------
// Sizes and positions beyond 2 GiB (sparse files)

TEST(big_files, sizes_reads_and_writes_past_two_gib) {
  temp_folder dir;
  // 3 GiB is 3221225472, above the largest signed 32-bit value of 2147483647. The write at 5 GiB
  // further down goes beyond unsigned 32 bits too, so a position cut to either width would show.
  const std::int64_t big = 3LL << 30;
  {
    int fd =
        ::open((dir / "big.dat").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Extending the empty file this way leaves a hole, so 3 GiB of size takes next to no disk
    // space.
    ASSERT_EQ(ftruncate(fd, big), 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, big - 4), 4);
    close(fd);
  }
  auto drive = make_host_drive(dir.path());
  entry e;
  ASSERT_EQ(drive->find({}, "BIG.DAT", e), 0);
  EXPECT_EQ(e.size, big);
  std::unique_ptr<open_file_impl> file;
  ASSERT_EQ(drive->open({}, "BIG.DAT", true, file), 0);
  std::int64_t size = 0;
  EXPECT_EQ(file->size(size), 0);
  EXPECT_EQ(size, big);
  char buf[8] = {};
  std::uint32_t done = 0;
  // Asks for 8 bytes where only 4 are left: reading into the end of the file is no error and gives
  // the short count.
  EXPECT_EQ(file->read(big - 4, buf, 8, done), 0);
  EXPECT_EQ(std::string(buf, done), "tail");
  EXPECT_EQ(file->write((5LL << 30), "far", 3, done), 0);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(file->size(size), 0);
  // Writing past the end extends the file to the end of the written bytes, 5 GiB plus 3, with a
  // gap before them.
  EXPECT_EQ(size, (5LL << 30) + 3);
  EXPECT_EQ(file->read((5LL << 30), buf, 8, done), 0);
  EXPECT_EQ(std::string(buf, done), "far");
  EXPECT_EQ(file->truncate(10), 0);
  EXPECT_EQ(file->size(size), 0);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(file->close(), 0);
}

// A full disk gives a short count and no error, for the caller to judge
// (the file size limit stands in for a full disk here).
TEST(big_files, full_disk_is_a_short_count) {
  temp_folder dir;
  write_file(dir / "file.dat", "");
  // The size limit holds for a whole process and cannot be raised again without privileges, so it
  // is set in a child and the other tests keep theirs.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The system sends this signal when a write starts at the limit, and by default it ends the
    // process. Ignored, the write fails with EFBIG instead and the drive gets to answer.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto drive = make_host_drive(dir.path());
    std::unique_ptr<open_file_impl> file;
    // Each step has its own exit code from 10 to 14, so the parent's check shows which one failed.
    // _exit also skips the exit handlers and destructors, so the child does not clean up the
    // temporary folder that the parent still uses.
    if (drive->open({}, "FILE.DAT", true, file) != 0) _exit(10);
    std::vector<char> data(100000, 'x');
    std::uint32_t done = 0;
    // 100000 bytes are offered and 65536 fit, so the count is 65536 with code 0. The next write
    // starts right at the limit, where nothing fits, and must give a count of 0, again without an
    // error.
    int code = file->write(0, data.data(), data.size(), done);
    if (code != 0) _exit(11);
    if (done != 65536) _exit(12);
    code = file->write(65536, data.data(), 10, done);
    if (code != 0 || done != 0) _exit(13);
    _exit(file->close() == 0 ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// Creating, erasing, replacing

TEST(file_operations, create_under_the_upper_case_name_or_the_alias) {
  temp_folder dir;
  write_file(dir / "Long File Name.txt", "old");
  make_dir(dir / "sub");
  auto drive = make_host_drive(dir.path());
  EXPECT_EQ(write_through(*drive, {}, "NEW.TXT", "fresh", true), 0);
  EXPECT_EQ(read_file(dir / "NEW.TXT"), "fresh");
  // Only the owner's bits are checked, because the umask of the person running the tests may clear
  // the others.
  EXPECT_EQ(mode_of(dir / "NEW.TXT") & 0600, 0600u);
  // The alias leads to the existing long-named file, which is written in place and keeps its host
  // name. The listing below would show a fourth entry if a new file had been made.
  EXPECT_EQ(write_through(*drive, {}, "LONGFI~1.TXT", "via alias", true), 0);
  EXPECT_EQ(read_file(dir / "Long File Name.txt"), "via alias");
  EXPECT_EQ(write_through(*drive, {"SUB"}, "INNER", "in", true), 0);
  EXPECT_EQ(read_file(dir / "sub/INNER"), "in");
  EXPECT_EQ(list_names(*drive),
            (std::vector<std::string>{"LONGFI~1.TXT", "NEW.TXT", "SUB"}));
  // DOS gives every file it creates the archive bit, which Samba reads from
  // the extended attribute; so does a file created over (the alias).
  if (xattrs_supported(dir.path())) {
    EXPECT_EQ(xattr_of(dir / "NEW.TXT"), "0x20");
    EXPECT_EQ(xattr_of(dir / "Long File Name.txt"), "0x20");
    EXPECT_EQ(xattr_of(dir / "sub/INNER"), "0x20");
  }
  // Creating over an existing file empties it.
  std::unique_ptr<open_file_impl> file;
  // Nothing is written between create and close, so the empty file afterwards is the work of
  // create alone.
  ASSERT_EQ(drive->create({}, "NEW.TXT", file), 0);
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(read_file(dir / "NEW.TXT"), "");
}

TEST(file_operations, refusals) {
  temp_folder dir;
  make_dir(dir / "sub");
  write_file(dir / "file.txt", "x");
  ASSERT_EQ(mkfifo((dir / "FIFO").c_str(), 0644), 0);
  auto drive = make_host_drive(dir.path());
  std::unique_ptr<open_file_impl> file;
  struct {
    const char* what;
    int code;
  } cases[] = {
      {"open dir", drive->open({}, "SUB", false, file)},
      {"open dir for writing", drive->open({}, "SUB", true, file)},
      {"create dir", drive->create({}, "SUB", file)},
      {"erase dir", drive->erase({}, "SUB")},
      {"replace dir", drive->replace({}, "FILE.TXT", "SUB")},
      {"create device", drive->create({}, "CON", file)},
      {"create device with extension", drive->create({}, "NUL.TXT", file)},
      {"create over a fifo", drive->create({}, "FIFO", file)},
      {"create in missing dir", drive->create({"NOPE"}, "A.TXT", file)},
      {"open missing", drive->open({}, "NOPE.TXT", false, file)},
      {"erase missing", drive->erase({}, "NOPE.TXT")},
      {"replace missing", drive->replace({}, "NOPE.TXT", "FILE.TXT")},
      {"open fifo", drive->open({}, "FIFO", false, file)},
  };
  // Matched to the cases by position, so a new case needs its code at the same place here. The
  // calls run in order while the array above is filled. The fifo gives 5 for create but 2 for
  // open: it is not shown as a file, yet its name is taken.
  int expected[] = {5, 5, 5, 5, 5, 5, 5, 5, 3, 2, 2, 2, 2};
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].code, expected[i]) << cases[i].what;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
  EXPECT_EQ(read_file(dir / "file.txt"), "x");
}

TEST(file_operations, erase_and_replace) {
  temp_folder dir;
  write_file(dir / "gone.txt", "x");
  write_file(dir / "old.txt", "old");
  write_file(dir / "new file.txt", "new");
  write_file(dir / "moving.txt", "moving");
  // The two files get different modes so that it can be seen whose mode survives: after the
  // replace old.txt still has 0640, not the 0604 of the file moved onto it.
  chmod((dir / "old.txt").c_str(), 0640);
  chmod((dir / "new file.txt").c_str(), 0604);
  auto drive = make_host_drive(dir.path());
  entry e;
  EXPECT_EQ(drive->erase({}, "GONE.TXT"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "gone.txt"));
  EXPECT_EQ(drive->find({}, "GONE.TXT", e), 2);

  EXPECT_EQ(drive->replace({}, "NEWFIL~1.TXT", "OLD.TXT"), 0);
  // The new contents appear under the old host spelling, old.txt, not under the upper-case DOS
  // name used in the call.
  EXPECT_EQ(read_file(dir / "old.txt"), "new");
  EXPECT_EQ(mode_of(dir / "old.txt"), 0640u);
  EXPECT_FALSE(std::filesystem::exists(dir / "new file.txt"));
  EXPECT_EQ(drive->find({}, "NEWFIL~1.TXT", e), 2);
  EXPECT_EQ(read_through(*drive, {}, "OLD.TXT"), "new");

  // Onto a name that does not exist: the file takes that name.
  EXPECT_EQ(drive->replace({}, "MOVING.TXT", "MOVED.TXT"), 0);
  // With no file to take a spelling from, the host name is the DOS name as given, in upper case.
  EXPECT_EQ(read_file(dir / "MOVED.TXT"), "moving");
  EXPECT_EQ(list_names(*drive),
            (std::vector<std::string>{"MOVED.TXT", "OLD.TXT"}));
}

TEST(file_operations, replace_over_a_symlink_keeps_the_link) {
  temp_folder dir;
  make_dir(dir / "data");
  write_file(dir / "data/target.txt", "old");
  make_link("data/target.txt", dir / "link.txt");
  write_file(dir / "new.txt", "new");
  auto drive = make_host_drive(dir.path());
  EXPECT_EQ(drive->replace({}, "NEW.TXT", "LINK.TXT"), 0);
  // The new file has to land on the link's target in the data folder. A plain rename onto link.txt
  // would have replaced the link and left target.txt with its old text.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "data/target.txt"), "new");
  EXPECT_EQ(list_names(*drive), (std::vector<std::string>{"DATA", "LINK.TXT"}));
}

TEST(file_operations, space_of_the_file_system) {
  temp_folder dir;
  auto drive = make_host_drive(dir.path());
  std::int64_t free_bytes = -1, total_bytes = -1;
  ASSERT_EQ(drive->space(free_bytes, total_bytes), 0);
  struct statvfs vfs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
  EXPECT_EQ(total_bytes, std::int64_t(vfs.f_blocks) * vfs.f_frsize);
  // Free space is checked only for its range, since other programs may change it between the two
  // calls; the total and the cluster size must match the host's figures exactly.
  EXPECT_GT(free_bytes, 0);
  EXPECT_LE(free_bytes, total_bytes);
  std::int64_t cluster = -1;
  ASSERT_EQ(drive->cluster_size(cluster), 0);
  EXPECT_EQ(cluster, std::int64_t(vfs.f_frsize));
}

TEST(file_operations, a_missing_root_fails_quietly) {
  temp_folder dir;
  // A missing folder does not stop the drive from being made. The error comes with each call
  // instead: 3, path not found, for the operations on names and a code other than 0 for the space
  // and cluster queries.
  auto drive = make_host_drive(dir / "absent");
  std::vector<entry> entries;
  entry e;
  std::unique_ptr<open_file_impl> file;
  std::int64_t f, t;
  EXPECT_EQ(drive->list({}, entries), 3);
  EXPECT_EQ(drive->find({}, "A", e), 3);
  EXPECT_EQ(drive->create({}, "A", file), 3);
  EXPECT_NE(drive->space(f, t), 0);
  EXPECT_NE(drive->cluster_size(f), 0);
}

}  // namespace

namespace {

// The drive's folder removed and made anew while the drive is in use: the
// new folder is the drive from then on.
TEST(file_operations, a_replaced_root_is_followed) {
  temp_folder dir;
  make_dir(dir / "root");
  write_file(dir / "root/old.txt", "old");
  auto drive = make_host_drive(dir / "root");
  EXPECT_EQ(list_names(*drive), (std::vector<std::string>{"OLD.TXT"}));
  // The old folder is moved aside, not deleted, so it still works as a folder. A drive that held
  // on to it would go on without errors, and the last check below would find MADE.TXT in it.
  std::filesystem::rename(dir / "root", dir / "gone");
  make_dir(dir / "root");
  write_file(dir / "root/new.txt", "new");
  EXPECT_EQ(list_names(*drive), (std::vector<std::string>{"NEW.TXT"}));
  EXPECT_EQ(read_through(*drive, {}, "NEW.TXT"), "new");
  EXPECT_EQ(write_through(*drive, {}, "MADE.TXT", "made", true), 0);
  EXPECT_EQ(read_file(dir / "root/MADE.TXT"), "made");
  EXPECT_FALSE(std::filesystem::exists(dir / "gone/MADE.TXT"));
}

}  // namespace
