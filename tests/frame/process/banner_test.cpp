// The banner block of every program fits an 80-column screen and keeps its
// shape.
#include "banner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dos_services.h"
#include "frame_start.h"

namespace {

// Runs the banner of one program in a child with standard output on a pipe.
std::string banner_of(const char* program) {
  // A failed pipe gives an empty string, which the caller's check for empty text reports.
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    const char* args[] = {"prog"};
    // A drive setting inherited from the caller's environment must not reach frame_start. Only the
    // child's copy changes.
    unsetenv("DOSDRIVES");
    frame_start(program, 1, const_cast<char**>(args));
    write_banner_block();
    // The child has to end here; returning would run the remaining tests a second time in it.
    exit_program(0);
  }
  // The parent's copy of the write end must go first, or the read loop would never see end of
  // file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  return out;
}

}  // namespace

TEST(banner, every_line_fits_and_ends_in_cr_lf) {
  for (const char* program : {"TORSEL10", "HOLMIR10", "FRIMBO10", "BRUNDA10",
                              "KIVO10", "SELKAR10", "DRAVIN10"}) {
    std::string text = banner_of(program);
    ASSERT_FALSE(text.empty()) << program;
    // With this ending certain, each search below finds a terminator. "AB\r\n\r\n" splits into
    // "AB" and "": the position goes from 0 to 4 to 6, the size, and the loop stops.
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      lines.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    // Stops the test before the fixed indexes below, up to 16, could run past the vector.
    ASSERT_EQ(lines.size(), 17u) << program;
    for (const auto& line : lines) {
      EXPECT_LE(line.size(), 79u) << program << ": " << line;
      // Splitting took out the CR LF pairs, so a line feed still found here had no carriage return
      // before it.
      EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    EXPECT_EQ(lines[0], std::string("ENJOY this FREEWARE version of ") +
                            find_program(program)->title_tail);
    EXPECT_EQ(lines[2], lines[4]);  // second and fourth notice lines
    EXPECT_EQ(lines[5], "");
    EXPECT_NE(lines[6].find(find_program(program)->name), std::string::npos);
    EXPECT_EQ(lines[9], "");
    // Ten letters centred on 80 columns: (80 - 10) / 2 = 35 spaces.
    EXPECT_EQ(lines[10], std::string(35, ' ') + "DISCLAIMER");
    EXPECT_EQ(lines[16], "");  // the empty line after the disclaimer
  }
}

// Lookups go by program name, and an unknown name gives a null pointer.
TEST(banner, title_tails_and_counts) {
  EXPECT_STREQ(find_program("VRK10")->title_tail,
               "VARNOK  1.0 - A DOS FILE-SPLITTER/MERGER");
  EXPECT_EQ(find_program("VRK10")->count, 7);
  EXPECT_EQ(find_program("TORSEL10")->count, 8);
  EXPECT_FALSE(find_program("TORSEL10")->console);
  EXPECT_TRUE(find_program("LUSKET10")->clear_before_banner);
  EXPECT_EQ(find_program("NOPE"), nullptr);
}
