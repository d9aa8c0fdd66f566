// What the deterministic fuzz drivers share: the generator that turns a case
// number into mutations, the command line, the work folder, and keeping a
// case on disk before it runs so that a crash leaves it behind.
//
//   DRIVER [--seconds S] [--cases N] [--case K]
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace fuzz_driver {

// splitmix64, seeded by the case number.
struct rng {
  std::uint64_t s;
  explicit rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint64_t n) {
    return n ? static_cast<std::uint32_t>(next() % n) : 0;
  }
  template <class T, std::size_t N>
  T pick(const T (&items)[N]) {
    return items[below(N)];
  }
};

// The cases to run: until `seconds` have passed or `cases` have run, or
// only case `only`.
class run_plan {
 public:
  run_plan(int argc, char** argv, double default_seconds)
      : seconds_(default_seconds), start_(std::chrono::steady_clock::now()) {
    for (int i = 1; i + 1 < argc; i += 2) {
      if (!std::strcmp(argv[i], "--seconds")) seconds_ = std::atof(argv[i + 1]);
      if (!std::strcmp(argv[i], "--cases"))
        cases_ = std::strtoull(argv[i + 1], nullptr, 10);
      if (!std::strcmp(argv[i], "--case"))
        only_ = std::strtoull(argv[i + 1], nullptr, 10);
    }
  }
  std::uint64_t first() const { return only_ == none ? 0 : only_; }
  // Whether the ran-th case (counted from 0) is to run.
  bool goes_on(std::uint64_t ran) const {
    if (only_ != none) return ran == 0;
    if (ran >= cases_) return false;
    const std::chrono::duration<double> spent =
        std::chrono::steady_clock::now() - start_;
    return spent.count() < seconds_;
  }

 private:
  static constexpr std::uint64_t none = ~0ull;
  double seconds_;
  std::uint64_t cases_ = none, only_ = none;
  std::chrono::steady_clock::time_point start_;
};

// A new folder under TMPDIR named after the driver, printed; "" on failure.
inline std::string make_work_folder(const char* driver) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/" + driver + "_XXXXXX";
  if (!mkdtemp(dir.data())) return "";
  std::printf("%s: work folder %s\n", driver, dir.c_str());
  return dir;
}

inline void keep_case(const std::string& path,
                      const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fuzz_driver
