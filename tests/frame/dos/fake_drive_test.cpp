// The DOS front end over in-memory drives: how paths reach a backend, the
// current directory of each drive, searches with their masks, the pending
// code, the codes a backend returns and the guard that turns an exception
// into error 8.
#include "fake_drive.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dos_drives.h"
#include "dos_services.h"

using fake::call;
using fake::op;

namespace {

// C: and D: in memory, C: current, at its root.  C: holds
//   README.TXT  HIDDEN.SYS (hidden)  SYSTEM.BIN (system)  DISK (label)
//   SUB\A.TXT   SUB\DEEP\B.TXT       LOCKED.TXT (read-only)
class front_fake : public testing::Test {
 protected:
  // DOSDRIVES is removed before dos_init so that drives named in the environment of the test run
  // don't enter the table. The layer's state is global and outlives a test, so each test builds it
  // again from here.
  void SetUp() override {
    unsetenv("DOSDRIVES");
    const char* args[] = {"test"};
    dos_init(1, const_cast<char**>(args));
    auto c_drive = std::make_unique<fake::drive>();
    c_drive->add_file({}, "README.TXT", "read me\r\n");
    c_drive->add_file({}, "HIDDEN.SYS", "h", attr_hidden);
    c_drive->add_file({}, "SYSTEM.BIN", "s", attr_system);
    c_drive->add_file({}, "DISK", "", attr_volume);
    c_drive->add_folder({}, "SUB");
    c_drive->add_file({"SUB"}, "A.TXT", "a");
    c_drive->add_folder({"SUB"}, "DEEP");
    c_drive->add_file({"SUB", "DEEP"}, "B.TXT", "b");
    c_drive->add_file({}, "LOCKED.TXT", "l", attr_read_only);
    auto d_drive = std::make_unique<fake::drive>();
    d_drive->add_folder({}, "X");
    // The raw pointers are taken before the moves below, because a moved-from unique_ptr is null.
    // They let a test inspect the fakes and arm failures after the layer has taken them over.
    c_ = c_drive.get();
    d_ = d_drive.get();
    // Drives are numbered with A: as 1, so 3 is C: and 4 is D:.
    dos_layer::mount_backend(3, std::move(c_drive));
    dos_layer::mount_backend(4, std::move(d_drive));
    dos_layer::the_drives.current = 3;
    // Takes any code still pending from before; with one left over, the first file operation of
    // the test would do nothing.
    io_result();
  }

  // The backend calls an action makes, on C: and D:.
  std::vector<call> calls_of(const std::function<void()>& action) {
    // Both logs are emptied first, so calls made by SetUp or by earlier steps of the test don't
    // count as the action's.
    c_->forget_calls();
    d_->forget_calls();
    action();
    // C:'s calls come first and D:'s after them, whatever their order in time. The order means
    // something only when the action touched a single drive.
    std::vector<call> all = c_->calls();
    all.insert(all.end(), d_->calls().begin(), d_->calls().end());
    return all;
  }

  // Neither pointer owns its drive: ownership went to the layer in SetUp, so they are good only as
  // long as both drives stay mounted.
  fake::drive* c_ = nullptr;
  fake::drive* d_ = nullptr;
};

// Runs a search to its end and returns the names in the order they came. The code is an output:
// the loop goes on while it is 0, so afterwards it holds whatever stopped it, such as 18 after the
// last match, or 3 straight from find_first for a missing directory, with the list then empty.
std::vector<std::string> search(const std::string& pattern, std::uint8_t mask,
                                int& code) {
  std::vector<std::string> names;
  dir_entry e;
  for (code = find_first(pattern, mask, e); code == 0; code = find_next(e)) {
    names.push_back(e.name);
  }
  return names;
}

// --- Paths -------------------------------------------------------------------

struct path_case {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique within the table.
  const char* what;
  const char* current;  // change_dir before the open ("" none)
  const char* path;
  int code;                 // what the open leaves pending
  dos_layer::dir_path dir;  // what C: is asked for (when code is 0 or 2)
  const char* name;
};

// googletest finds this overload through the argument's namespace; without it a failing case would
// be printed as the raw bytes of the struct.
void PrintTo(const path_case& c, std::ostream* os) { *os << c.what; }

class paths : public front_fake,
              public testing::WithParamInterface<path_case> {};

// Opens one path and compares what the drive was asked for with the expected parts. From SUB\DEEP,
// "..\a.txt" has to arrive as the folder {"SUB"} and the name "A.TXT": dots, drive letter,
// separators and case are settled before the drive is called.
TEST_P(paths, reach_the_backend_as_upper_case_8_3_parts) {
  const path_case& c = GetParam();
  if (*c.current) {
    change_dir(c.current);
    // A refused change_dir would leave its code pending and the open below would then do nothing,
    // so the case stops here instead of failing misleadingly.
    ASSERT_EQ(io_result(), 0) << c.current;
  }
  dos_file f;
  const std::vector<call> made =
      calls_of([&] { open_file_read_only(f, c.path); });
  EXPECT_EQ(io_result(), c.code);
  // Code 2 is the drive's own answer to a well-formed name it doesn't hold, so the open must be in
  // the log just as it is for 0.
  if (c.code == 0 || c.code == err_file_not_found) {
    // Calling back() on an empty vector is undefined, hence an ASSERT and not an EXPECT.
    ASSERT_FALSE(made.empty());
    // Only the last call is compared, so the front end is free to make others before the open.
    EXPECT_EQ(made.back(), (call{op::open, c.dir, c.name}));
  } else {
    // A path refused by the front end never reaches the drive.
    EXPECT_TRUE(made.empty());
  }
  // Closing a file whose open failed would leave error 103 pending.
  if (c.code == 0) close_file(f);
  io_result();
}

// The code tells who refused: 2 comes from the drive, 3 and 15 from the front end. Each part is
// cut to eight characters and three for the extension before the lookup, so "readme.txtx" becomes
// README.TXT and opens, while "readmefile.txt" becomes READMEFI.TXT, which isn't there. In
// "..\..\x" from SUB the first ".." reaches the root and the second has nowhere to go, which gives
// 3.
INSTANTIATE_TEST_SUITE_P(
    cases, paths,
    testing::Values(
        path_case{
            "relative_in_the_root", "", "readme.txt", 0, {}, "README.TXT"},
        path_case{"relative_below", "", "sub\\a.txt", 0, {"SUB"}, "A.TXT"},
        path_case{"slash_as_separator",
                  "",
                  "sub/deep/b.txt",
                  0,
                  {"SUB", "DEEP"},
                  "B.TXT"},
        path_case{"relative_to_the_current_directory",
                  "SUB",
                  "a.txt",
                  0,
                  {"SUB"},
                  "A.TXT"},
        path_case{"drive_without_root_is_the_current_directory",
                  "SUB",
                  "c:a.txt",
                  0,
                  {"SUB"},
                  "A.TXT"},
        path_case{"root_ignores_the_current_directory",
                  "SUB\\DEEP",
                  "\\readme.txt",
                  0,
                  {},
                  "README.TXT"},
        path_case{"drive_and_root",
                  "SUB\\DEEP",
                  "C:\\SUB\\A.TXT",
                  0,
                  {"SUB"},
                  "A.TXT"},
        path_case{
            "dot_dot_goes_up", "SUB\\DEEP", "..\\a.txt", 0, {"SUB"}, "A.TXT"},
        path_case{"dot_stays", "SUB", ".\\a.txt", 0, {"SUB"}, "A.TXT"},
        path_case{"long_parts_are_cut_to_8_3",
                  "",
                  "readme.txtx",
                  0,
                  {},
                  "README.TXT"},
        path_case{"a_long_name_is_cut_not_matched",
                  "",
                  "readmefile.txt",
                  2,
                  {},
                  "READMEFI.TXT"},
        path_case{"a_trailing_dot_is_dropped", "", "readme.", 2, {}, "README"},
        path_case{"missing_file_is_the_backends_2",
                  "",
                  "sub\\nope.txt",
                  2,
                  {"SUB"},
                  "NOPE.TXT"},
        path_case{"never_above_the_root", "", "..\\readme.txt", 3, {}, ""},
        path_case{
            "never_above_the_root_from_below", "SUB", "..\\..\\x", 3, {}, ""},
        path_case{"wildcards_name_no_file", "", "read?e.txt", 3, {}, ""},
        path_case{"a_character_dos_refuses", "", "re|d.txt", 3, {}, ""},
        path_case{"a_drive_not_in_the_table", "", "q:readme.txt", 15, {}, ""},
        path_case{"no_name", "", "sub\\", 3, {}, ""}),
    [](const testing::TestParamInfo<path_case>& info) {
      return std::string(info.param.what);
    });

// C: stays the current drive, so only the letter in the path can lead to D:.
TEST_F(front_fake, a_drive_letter_sends_the_path_to_that_drive) {
  const std::vector<call> made = calls_of([] {
    dos_file f;
    create_file(f, "d:\\x\\new.txt");
    close_file(f);
  });
  // One check covers both operations: had create_file failed, its code would have stayed pending
  // and close_file would have done nothing.
  EXPECT_EQ(io_result(), 0);
  ASSERT_FALSE(made.empty());
  // C:'s calls would come first in the list, so a create at the front also means that C: wasn't
  // called before it.
  EXPECT_EQ(made.front(), (call{op::create, {"X"}, "NEW.TXT"}));
  EXPECT_TRUE(c_->calls().empty());
  ASSERT_NE(d_->contents({"X"}, "NEW.TXT"), nullptr);
}

// --- Current directories
// -------------------------------------------------------

TEST_F(front_fake, every_drive_keeps_its_own_current_directory) {
  change_dir("sub\\deep");
  ASSERT_EQ(io_result(), 0);
  EXPECT_EQ(get_current_dir(3), "C:\\SUB\\DEEP");
  // Drive 0 stands for the current drive, which is C: at this point.
  EXPECT_EQ(get_current_dir(0), "C:\\SUB\\DEEP");
  change_dir("D:\\X");  // changes to that drive too
  ASSERT_EQ(io_result(), 0);
  EXPECT_EQ(current_drive(), 4);
  EXPECT_EQ(get_current_dir(4), "D:\\X");
  EXPECT_EQ(get_current_dir(3), "C:\\SUB\\DEEP");
  // A bare drive letter switches drives and leaves that drive's directory alone. C: is therefore
  // still in SUB\DEEP, and the ".." below leads to SUB.
  change_dir("c:");
  ASSERT_EQ(io_result(), 0);
  EXPECT_EQ(current_drive(), 3);
  change_dir("..");
  ASSERT_EQ(io_result(), 0);
  EXPECT_EQ(get_current_dir(3), "C:\\SUB");
  change_dir("\\");
  ASSERT_EQ(io_result(), 0);
  EXPECT_EQ(get_current_dir(3), "C:\\");
}

// Starts one level below the root so that "..\.." is one step too many. A.TXT does exist in SUB,
// but it is a file, so it is refused like a missing directory.
TEST_F(front_fake, a_refused_change_keeps_the_current_directory) {
  change_dir("SUB");
  ASSERT_EQ(io_result(), 0);
  struct refusal {
    const char* path;
    int code;
  };
  for (const refusal& r :
       {refusal{"NOPE", err_path_not_found},
        refusal{"..\\..", err_path_not_found},
        refusal{"A.TXT", err_path_not_found},
        refusal{"Q:\\", err_invalid_drive}, refusal{"", err_path_not_found}}) {
    change_dir(r.path);
    // Taking the code here is also what lets the next change_dir of the loop run at all.
    EXPECT_EQ(io_result(), r.code) << r.path;
    EXPECT_EQ(get_current_dir(3), "C:\\SUB") << r.path;
    // "Q:\" names another drive, so a refusal must leave the current drive as it was too, not just
    // its directory.
    EXPECT_EQ(current_drive(), 3) << r.path;
  }
}

// --- Searches and masks
// --------------------------------------------------------

struct search_case {
  const char* what;
  const char* pattern;
  std::uint8_t mask;
  // Compared as a whole vector, so the order counts: it is the order in which SetUp added the
  // entries, with "." and ".." ahead of them in a subdirectory.
  std::vector<std::string> names;  // in the drive's order
  int end_code;                    // what ends the search
};

void PrintTo(const search_case& c, std::ostream* os) { *os << c.what; }

class searches : public front_fake,
                 public testing::WithParamInterface<search_case> {};

// The code is filled through a reference during the first comparison, so the checks on it have to
// come after that one.
TEST_P(searches, give_the_matching_entries_the_mask_admits) {
  const search_case& c = GetParam();
  int code = 0;
  EXPECT_EQ(search(c.pattern, c.mask, code), c.names);
  EXPECT_EQ(code, c.end_code);
  EXPECT_EQ(dos_error, c.end_code);
  EXPECT_FALSE(io_pending());  // searches leave nothing pending
}

const std::uint8_t hidden = attr_hidden, system_ = attr_system,
                   directory = attr_directory, volume = attr_volume;

INSTANTIATE_TEST_SUITE_P(
    cases, searches,
    testing::Values(
        search_case{"plain_files_only_without_a_mask",
                    "*.*",
                    0,
                    {"README.TXT", "LOCKED.TXT"},
                    18},
        search_case{"read_only_and_archive_need_no_mask",
                    "*.*",
                    attr_read_only,
                    {"README.TXT", "LOCKED.TXT"},
                    18},
        search_case{"hidden_when_asked",
                    "*.*",
                    hidden,
                    {"README.TXT", "HIDDEN.SYS", "LOCKED.TXT"},
                    18},
        search_case{"system_when_asked",
                    "*.*",
                    system_,
                    {"README.TXT", "SYSTEM.BIN", "LOCKED.TXT"},
                    18},
        search_case{"directories_when_asked",
                    "*.*",
                    directory,
                    {"README.TXT", "SUB", "LOCKED.TXT"},
                    18},
        search_case{"the_label_alone", "*.*", volume, {"DISK"}, 18},
        search_case{"everything",
                    "*.*",
                    attr_any,
                    {"README.TXT", "HIDDEN.SYS", "SYSTEM.BIN", "DISK", "SUB",
                     "LOCKED.TXT"},
                    18},
        search_case{
            "extension_pattern", "*.txt", 0, {"README.TXT", "LOCKED.TXT"}, 18},
        search_case{"question_marks", "?EAD?E.*", 0, {"README.TXT"}, 18},
        search_case{"star_fills_the_rest_of_the_part",
                    "R*XX.T*",
                    0,
                    {"README.TXT"},
                    18},
        search_case{"a_literal_name", "readme.txt", 0, {"README.TXT"}, 18},
        search_case{
            "a_hidden_literal_name_needs_its_bit", "hidden.sys", 0, {}, 18},
        search_case{"subdirectory_lists_dot_and_dot_dot",
                    "sub\\*.*",
                    directory,
                    {".", "..", "A.TXT", "DEEP"},
                    18},
        search_case{"no_match", "*.xyz", attr_any, {}, 18},
        search_case{"missing_directory", "nope\\*.*", attr_any, {}, 3},
        search_case{"missing_drive", "q:*.*", attr_any, {}, 15}),
    [](const testing::TestParamInfo<search_case>& info) {
      return std::string(info.param.what);
    });

// --- The pending code
// ------------------------------------------------------------

// Operations that must do nothing while a code is pending: no backend call,
// and the pending code stays as it was.
struct idle_case {
  const char* what;
  // Actions may capture files of the enclosing test by reference, so a table of them must not
  // outlive that test's locals.
  std::function<void()> action;
};

// Both files are opened before the code is set, because opening them afterwards would do nothing.
// Every action then has to leave the drives' logs empty and the code pending.
TEST_F(front_fake, while_a_code_is_pending_nothing_reaches_the_drive) {
  dos_file open_one;
  open_file(open_one, "README.TXT");
  text_file out;
  create_text(out, "OUT.TXT");
  ASSERT_EQ(io_result(), 0);
  const std::vector<idle_case> idle = {
      {"open",
       [] {
         dos_file f;
         open_file(f, "README.TXT");
       }},
      {"create",
       [] {
         dos_file f;
         create_file(f, "NEW.TXT");
       }},
      {"block_read",
       [&] {
         char b[4];
         block_read(open_one, b, 4);
       }},
      {"block_write", [&] { block_write(open_one, "x", 1); }},
      {"file_size", [&] { file_size(open_one); }},
      {"erase", [] { erase_file("README.TXT"); }},
      {"replace", [] { replace_file("README.TXT", "OTHER.TXT"); }},
      {"change_dir", [] { change_dir("SUB"); }},
      {"text_open",
       [] {
         text_file t;
         open_text_input(t, "README.TXT");
       }},
      {"text_write_and_close",
       [&] {
         write_text_line(out, "line");
         close_text(out);
       }},
      {"close", [&] { close_file(open_one); }},
  };
  set_io_error(err_access_denied);
  for (const idle_case& c : idle) {
    EXPECT_TRUE(calls_of(c.action).empty()) << c.what;
    // Checked with io_pending, which looks at the code without taking it; io_result here would let
    // the next action run.
    EXPECT_TRUE(io_pending()) << c.what;
  }
  // io_result takes the code: the operations run again.
  EXPECT_EQ(io_result(), err_access_denied);
  // Taking a code clears it, so the second call finds none.
  EXPECT_EQ(io_result(), 0);
  // The close in the table was held back, so the file is still open and closing it now does reach
  // the drive.
  EXPECT_FALSE(calls_of([&] { close_file(open_one); }).empty());
  close_text(out);
  EXPECT_EQ(io_result(), 0);
  EXPECT_NE(c_->contents({}, "OUT.TXT"), nullptr);
  EXPECT_EQ(*c_->contents({}, "OUT.TXT"), "");  // the line was never written
}

// The first two files are never opened. The third is open but for output, and reading from it
// counts as not open as well.
TEST_F(front_fake, a_file_that_is_not_open_is_103_for_every_kind) {
  dos_file never;
  text_file not_text;
  text_file output;
  create_text(output, "OUT.TXT");
  ASSERT_EQ(io_result(), 0);
  const std::vector<idle_case> on_closed = {
      {"block_read",
       [&] {
         char b[1];
         block_read(never, b, 1);
       }},
      {"block_write", [&] { block_write(never, "x", 1); }},
      {"seek", [&] { seek_file(never, 0); }},
      {"file_size", [&] { file_size(never); }},
      {"truncate", [&] { truncate_file(never); }},
      {"close", [&] { close_file(never); }},
      {"text_read", [&] { read_text_line(not_text); }},
      {"text_write", [&] { write_text(not_text, "x"); }},
      {"text_end", [&] { text_end_reached(not_text); }},
      {"text_close", [&] { close_text(not_text); }},
      {"reading_an_output_text", [&] { read_text_line(output); }},
  };
  for (const idle_case& c : on_closed) {
    EXPECT_TRUE(calls_of(c.action).empty()) << c.what;
    // Takes the code after each action. Left pending, it would hold the next action back and the
    // old 103 would pass for the new one.
    EXPECT_EQ(io_result(), err_file_not_open) << c.what;
  }
  // The refused read must not have closed or spoilt the output file, so it still closes with 0.
  close_text(output);
  EXPECT_EQ(io_result(), 0);
}

// --- Codes from the drive
// --------------------------------------------------------

// Every code a backend may give, as it is given: pending for file
// operations, returned (and in dos_error) by searches.
class drive_codes : public front_fake,
                    public testing::WithParamInterface<int> {};

// Arms one operation at a time with a code, runs it, then disarms it with code 0, so a failure can
// only come from the step under test.
TEST_P(drive_codes, reach_the_program_unchanged) {
  const int code = GetParam();
  dos_file f;

  c_->fail(op::open, code);
  open_file(f, "README.TXT");
  EXPECT_EQ(io_result(), code) << "open";
  c_->fail(op::open, 0);

  c_->fail(op::create, code);
  create_file(f, "NEW.TXT");
  EXPECT_EQ(io_result(), code) << "create";
  c_->fail(op::create, 0);

  // The file has to be open before read is armed, since block_read on a closed file would give 103
  // without asking the drive.
  open_file(f, "README.TXT");
  ASSERT_EQ(io_result(), 0);
  c_->fail(op::read, code);
  char buffer[8];
  block_read(f, buffer, sizeof buffer);
  EXPECT_EQ(io_result(), code) << "read";
  c_->fail(op::read, 0);
  c_->fail(op::write, code);
  block_write(f, "x", 1);
  EXPECT_EQ(io_result(), code) << "write";
  c_->fail(op::write, 0);
  close_file(f);
  // A failed read or write leaves the file open: were it closed, this would be 103.
  EXPECT_EQ(io_result(), 0);

  c_->fail(op::erase, code);
  erase_file("README.TXT");
  EXPECT_EQ(io_result(), code) << "erase";
  c_->fail(op::erase, 0);

  c_->fail(op::list, code);
  dir_entry e;
  EXPECT_EQ(find_first("*.*", attr_any, e), code) << "search";
  EXPECT_EQ(dos_error, code);
  EXPECT_FALSE(io_pending());
  c_->fail(op::list, 0);

  c_->fail(op::space, code);
  // disk_free has no room for a code in its result, so whatever the drive's reason, the caller
  // gets -1.
  EXPECT_EQ(disk_free(3), -1) << "space";
}

// 0 can't be in this list, because fail with 0 means that the operation works again.
INSTANTIATE_TEST_SUITE_P(codes, drive_codes,
                         testing::Values(err_file_not_found, err_path_not_found,
                                         err_too_many_open, err_access_denied,
                                         err_no_memory, err_write_protected,
                                         err_not_ready, err_data, err_seek,
                                         err_unknown_media,
                                         err_sector_not_found, err_write_fault,
                                         err_read_fault, err_general_failure));

TEST_F(front_fake, a_text_file_takes_the_drive_code_at_its_read_and_close) {
  text_file t;
  open_text_input(t, "README.TXT");
  ASSERT_EQ(io_result(), 0);
  // Armed only after the open, so the fault shows that text is fetched at the first read and not
  // in advance by open_text_input.
  c_->fail(op::read, err_read_fault);
  read_text_line(t);
  EXPECT_EQ(io_result(), err_read_fault);
  c_->fail(op::read, 0);
  // The read fault was taken above; still pending, it would keep close_text from reaching the
  // drive.
  c_->fail(op::close, err_write_fault);
  close_text(t);
  EXPECT_EQ(io_result(), err_write_fault);
}

// --- The guard
// ----------------------------------------------------------------

struct thrown_case {
  const char* what;
  // The backend operation that throws, which is not always named like the call that leads to it:
  // change_dir, for one, asks dir_exists.
  op where;
  // File operations hand over their code through io_result, searches return it directly.
  std::function<int()> action;  // the code the program gets
};

// Opened before anything throws, so that the read and write cases have a file whose calls reach
// the drive.
TEST_F(front_fake, an_exception_in_the_drive_is_error_8) {
  dos_file open_one;
  open_file(open_one, "README.TXT");
  ASSERT_EQ(io_result(), 0);
  // The two search cases take different ways: a pattern with wildcards goes through list, a
  // literal name through find. Each needs its own throw to show that both are guarded.
  const std::vector<thrown_case> cases = {
      {"open", op::open,
       [] {
         dos_file f;
         open_file(f, "README.TXT");
         return io_result();
       }},
      {"create", op::create,
       [] {
         dos_file f;
         create_file(f, "NEW.TXT");
         return io_result();
       }},
      {"read", op::read,
       [&] {
         char b[4];
         block_read(open_one, b, 4);
         return io_result();
       }},
      {"write", op::write,
       [&] {
         block_write(open_one, "x", 1);
         return io_result();
       }},
      {"erase", op::erase,
       [] {
         erase_file("SUB\\A.TXT");
         return io_result();
       }},
      {"replace", op::replace,
       [] {
         replace_file("SUB\\A.TXT", "SUB\\C.TXT");
         return io_result();
       }},
      {"change_dir", op::dir_exists,
       [] {
         change_dir("SUB");
         return io_result();
       }},
      {"search", op::list,
       [] {
         dir_entry e;
         return find_first("*.*", attr_any, e);
       }},
      {"literal_search", op::find,
       [] {
         dir_entry e;
         return find_first("README.TXT", 0, e);
       }},
  };
  for (const thrown_case& c : cases) {
    c_->throw_on(c.where);
    // Starts at a value no action returns, so an exception that gets out before the assignment
    // can't pass for error 8.
    int code = -1;
    EXPECT_NO_THROW(code = c.action()) << c.what;
    EXPECT_EQ(code, err_no_memory) << c.what;
    // Setting code 0 also ends the throwing, so the next case meets a drive that works except for
    // its own operation.
    c_->fail(c.where, 0);
  }
  // The drive works on after it.
  c_->throw_on(op::close);
  close_file(open_one);
  EXPECT_EQ(io_result(), err_no_memory);
  c_->fail(op::close, 0);
  dir_entry e;
  EXPECT_EQ(find_first("README.TXT", 0, e), 0);
}

}  // namespace
