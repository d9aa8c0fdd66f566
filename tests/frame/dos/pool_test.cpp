// The record pool: 200,000 bytes taken in steps of 8 and never given back;
// a record that does not fit ends the program with run-time error 203.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dos_services.h"

namespace {

// An exit code of 0 means that every record fitted and kept its bytes, 1 that one was overwritten,
// 203 that the pool ran out.
struct pool_case {
  const char* what;
  std::vector<std::size_t> sizes;  // allocated in turn
  int exit_code;
};

std::vector<std::size_t> times(std::size_t count, std::size_t size) {
  return std::vector<std::size_t>(count, size);
}

std::vector<std::size_t> then(std::vector<std::size_t> sizes,
                              std::size_t size) {
  sizes.push_back(size);
  return sizes;
}

class pool : public ::testing::TestWithParam<pool_case> {};

// Running out ends the whole process, so the allocations are made in a forked child and judged by
// its exit code and output.
TEST_P(pool, fits_or_ends_with_error_203) {
  const pool_case& c = GetParam();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The run-time error message goes to standard output, which the parent reads through the pipe.
    dup2(fds[1], 1);
    close(fds[0]);
    const char* args[] = {"pool_test"};
    unsetenv("DOSDRIVES");
    dos_init(1, const_cast<char**>(args));
    // Each record is filled and checked afterwards: none overlaps another.
    std::vector<std::pair<unsigned char*, std::size_t>> records;
    for (std::size_t size : c.sizes) {
      auto* p = static_cast<unsigned char*>(allocate_record(size));
      // The fill is the record's index modulo 256, so neighbours differ. Checking waits until all
      // are filled, because a later record could spoil an earlier one.
      std::memset(p, static_cast<int>(records.size() & 0xFF), size);
      records.emplace_back(p, size);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      for (std::size_t k = 0; k < records[i].second; ++k) {
        if (records[i].first[k] != (i & 0xFF)) exit_program(1);
      }
    }
    // Ends the child here; returning would let it carry on with the test run.
    exit_program(0);
  }
  // While the parent holds a write end, its read would never see the end of the pipe.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after the reading, so the child can't block on a full pipe.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << c.what;
  EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.what;
  EXPECT_EQ(out,
            c.exit_code == 203 ? "Runtime error 203 at 0000:0000.\r\n" : "")
      << c.what;
}

// 25,000 records of 8 bytes and 12,500 of 16 both make exactly 200,000, so one byte more fails.
// Rounding SIZE_MAX up to a multiple of 8 would wrap to 0, yet it must be refused.
INSTANTIATE_TEST_SUITE_P(
    table, pool,
    ::testing::Values(
        pool_case{"25,000 one-byte records fill it", times(25000, 1), 0},
        pool_case{"one more does not fit", then(times(25000, 1), 1), 203},
        pool_case{"one record of the whole pool", {200000}, 0},
        pool_case{"one byte more than the pool", {200001}, 203},
        pool_case{"199,993 bytes round up to the whole pool", {199993, 1}, 203},
        pool_case{"records of 12 bytes take 16", then(times(12500, 12), 1),
                  203},
        pool_case{"a size no pool holds", {SIZE_MAX}, 203}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
