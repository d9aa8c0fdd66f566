// Text output that cannot be written yet is kept, never dropped: a text
// file opened anew while still open, and standard output that fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "dos_services.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class text_output : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/text_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("DOSDRIVES", ("C=" + dir_.string()).c_str(), 1);
    const char* args[] = {"test"};
    dos_init(1, const_cast<char**>(args));
  }
  void TearDown() override {
    ::unsetenv("DOSDRIVES");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(text_output, a_file_opened_anew_keeps_what_was_written_before) {
  text_file f;
  create_text(f, "C:\\FIRST.TXT");
  write_text(f, "held in the buffer");
  create_text(f, "C:\\SECOND.TXT");
  write_text_line(f, "second");
  close_text(f);
  EXPECT_EQ(io_result(), 0);
  EXPECT_EQ(contents(dir_ / "FIRST.TXT"), "held in the buffer");
  EXPECT_EQ(contents(dir_ / "SECOND.TXT"), "second\r\n");
}

TEST_F(text_output, lost_standard_output_is_an_error_at_the_end) {
  EXPECT_EXIT(
      {
        // Standard output on a full disk; one key waits on standard input.
        int full = ::open("/dev/full", O_WRONLY);
        int keys[2];
        if (full < 0 || ::pipe(keys) != 0 || ::write(keys[1], "x", 1) != 1)
          ::_exit(90);
        ::dup2(full, 1);
        ::dup2(keys[0], 0);
        write_text(standard_output(), "a result line\r\n");
        // A DOS console call writes what standard output holds first.
        console_read_char();
        exit_program(0);
      },
      testing::ExitedWithCode(err_short_write), "");
}

}  // namespace
