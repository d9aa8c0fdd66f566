// Benchmark driver: copies host files onto a drive of the DOS layer the way
// the copying programs do, in blocks of 64,000 bytes through create_file,
// block_write and close_file.  The host side is read directly: only the
// writing side is measured against mcopy.
//
//   fat_bench_copy DEST_DIR HOST_FILE...     (DOSDRIVES names the drive)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dos_services.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fat_bench_copy DEST_DIR HOST_FILE...\n");
    return 2;
  }
  char* none[] = {argv[0], nullptr};
  dos_init(1, none);
  std::vector<char> buffer(64000);
  const std::string dest = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string host = argv[i];
    const int fd = ::open(host.c_str(), O_RDONLY);
    if (fd < 0) return 3;
    const std::string name = host.substr(host.rfind('/') + 1);
    dos_file file;
    create_file(file, dest + "\\" + name);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      block_write_exact(file, buffer.data(), static_cast<std::uint32_t>(n));
    }
    ::close(fd);
    close_file(file);
    if (const int code = io_result()) {
      std::fprintf(stderr, "fat_bench_copy: %s: error %d\n", name.c_str(),
                   code);
      return 1;
    }
  }
  return 0;
}
