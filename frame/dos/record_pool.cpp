// The record pool of 200,000 bytes, handed out in steps of 8 and never
// given back.
#include <cstddef>

#include "dos_services.h"

namespace {

struct record_pool {
  static constexpr std::size_t size = 200000;
  alignas(16) unsigned char bytes[size];
  std::size_t used = 0;
};

record_pool pool;

}  // namespace

void* allocate_record(std::size_t size) {
  if (size > record_pool::size - pool.used) run_error(err_pool_exhausted);
  std::size_t step = (size + 7) / 8 * 8;
  if (step > record_pool::size - pool.used) run_error(err_pool_exhausted);
  void* record = pool.bytes + pool.used;
  pool.used += step;
  return record;
}
