// Text output that cannot be written yet is kept, never dropped: a text
// file opened anew while still open, and standard output that fails.
// Lines passed over in bulk are the lines read one by one, and the wide
// scans that pass over them count as the byte-by-byte one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "dos_services.h"
#include "text_scan.h"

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

// The lines of a text as read_text_line gives them, whole.
std::vector<std::string> lines_one_by_one(const std::string& name,
                                          std::size_t buffer) {
  std::vector<std::string> lines;
  text_file f;
  open_text_input(f, name);
  set_text_buffer(f, buffer);
  while (!text_end_reached(f)) lines.push_back(read_text_line(f, 1 << 20));
  close_text(f);
  EXPECT_EQ(io_result(), 0);
  return lines;
}

// The same text read with skip_plain_lines wherever it skips: the lines it
// passes over hold no mark and no Ctrl-Z, and every line read between the
// skips is the line read one by one at that place.
void expect_skips_agree(const std::string& name, std::size_t buffer,
                        const std::string& what) {
  const std::vector<std::string> expected = lines_one_by_one(name, buffer);
  text_file f;
  open_text_input(f, name);
  set_text_buffer(f, buffer);
  std::size_t at = 0;
  for (;;) {
    const std::int64_t skipped = skip_plain_lines(f, '\f');
    ASSERT_GE(skipped, 0);
    ASSERT_LE(at + static_cast<std::size_t>(skipped), expected.size()) << what;
    for (std::int64_t i = 0; i < skipped; ++i, ++at) {
      ASSERT_EQ(expected[at].find_first_of("\f\x1a"), std::string::npos)
          << what << " line " << at;
    }
    if (text_end_reached(f)) break;
    ASSERT_LT(at, expected.size()) << what;
    EXPECT_EQ(read_text_line(f, 1 << 20), expected[at])
        << what << " line " << at;
    ++at;
  }
  EXPECT_EQ(at, expected.size()) << what;
  close_text(f);
  EXPECT_EQ(io_result(), 0);
}

TEST_F(text_output, lines_passed_over_in_bulk_are_the_lines_read_one_by_one) {
  const std::vector<std::string> texts = {
      "",
      "\r\n\r\n\r\n",
      "one\r\ntwo\r\nthree",
      "cr\ralone\r\rand\r\n\n\nlf\nalone\r\n",
      "\fpage\r\nline\fmid\r\n\r\n\f\r\n",
      "before\r\n\x1a after the end\r\n",
      "ctrl-z\x1a",
      std::string(300, 'x') + "\f\r\n" + std::string(600, 'y') + "\r\n",
      "\r\n\r",
  };
  std::mt19937 random(15);
  std::vector<std::string> all = texts;
  const char alphabet[] = {'\r', '\n', '\r', '\n', 'a', 'b', '\f', '\x1a'};
  for (int n = 0; n < 40; ++n) {
    std::string text;
    const std::size_t length = random() % 400;
    for (std::size_t i = 0; i < length; ++i) {
      text += alphabet[random() % (n % 2 ? sizeof alphabet - 1 : 6)];
    }
    all.push_back(text);
  }
  for (std::size_t k = 0; k < all.size(); ++k) {
    std::ofstream(dir_ / "LINES.TXT", std::ios::binary) << all[k];
    for (std::size_t buffer : {1, 2, 3, 5, 16, 17, 64, 4096}) {
      expect_skips_agree(
          "C:\\LINES.TXT", buffer,
          "text " + std::to_string(k) + " buffer " + std::to_string(buffer));
    }
  }
}

// Every form of the scan for line ends before a stop gives the count and
// the stop of the byte-by-byte form: dense line ends that fill the byte
// counters, stops in every part of a vector pair, lengths around a step.
TEST(plain_line_ends, every_form_counts_as_the_plain_one) {
  using namespace dos_layer;
  std::mt19937 random(7);
  const char alphabet[] = {'\r', '\n', 'x', '\r', '\f', '\x1a'};
  for (int n = 0; n < 300; ++n) {
    const std::size_t length =
        n < 100 ? static_cast<std::size_t>(n) : random() % 40000;
    // Mostly line ends; a stop now and then, rarer as the text grows.
    const std::size_t kinds = n % 3 == 0 ? 6 : 4;
    std::string text(length, '\r');
    for (char& c : text) {
      c = alphabet[random() % kinds];
      if (c == '\f' && random() % 64 != 0) c = '\r';
    }
    std::size_t expected_count = text.size();
    const std::size_t expected =
        plain_line_ends_from(text.data(), 0, expected_count, '\f');
    std::size_t count = text.size();
    EXPECT_EQ(plain_line_ends(text.data(), count, '\f', processor_runs_avx2()),
              expected)
        << n;
    EXPECT_EQ(count, expected_count) << n;
#if defined(__x86_64__)
    count = text.size();
    EXPECT_EQ(plain_line_ends_sse2(text.data(), count, '\f'), expected) << n;
    EXPECT_EQ(count, expected_count) << n;
    if (processor_runs_avx2()) {
      count = text.size();
      EXPECT_EQ(plain_line_ends_avx2(text.data(), count, '\f'), expected) << n;
      EXPECT_EQ(count, expected_count) << n;
    }
#endif
  }
#if defined(__x86_64__)
  // The processor is asked as the compiler's own check asks it.
  EXPECT_EQ(processor_runs_avx2(), __builtin_cpu_supports("avx2") != 0);
#endif
  // 64000 CRs: far more than a byte counter takes.
  const std::string ends(64000, '\r');
  std::size_t count = ends.size();
  EXPECT_EQ(plain_line_ends(ends.data(), count, '\f', processor_runs_avx2()),
            64000u);
}

}  // namespace
