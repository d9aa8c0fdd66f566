// The same fuzz case for libFuzzer (coverage-guided), built only when the
// project is configured with clang and -DDOS_FAT_LIBFUZZER=ON:
//
//   CXX=clang++ CC=clang cmake -S . -B build-fuzz -DDOS_FAT_LIBFUZZER=ON
//   cmake --build build-fuzz --target fat_libfuzzer
//   build-fuzz/test-bin/fat_libfuzzer -max_len=2200000 -max_total_time=60 \
//       CORPUS_DIR SEED_IMAGES_DIR
//
// Seed images: any small images made by mkfs.fat and filled by mtools.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fat_fuzz_target.h"

namespace {
std::string scratch_path() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/fat_libfuzzer." +
         std::to_string(::getpid()) + ".img";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const std::string scratch = scratch_path();
  fat_fuzz_one(data, size, scratch);
  return 0;
}
