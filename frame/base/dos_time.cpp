// DOS packed times and host times (see dos_time.h).
#include "dos_time.h"

namespace dos_layer {

namespace {

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The broken-down local time of a host time.  The files of a directory
// often share their minute, so the last minute looked up is remembered:
// within one local minute only the seconds differ.
bool local_time(time_t t, struct tm& tm) {
  thread_local struct {
    bool valid = false;
    time_t base = 0;
    struct tm tm = {};
    long zone = 0;
    const char* name = nullptr;
  } last;
  if (last.valid && last.zone == timezone && last.name == tzname[0] &&
      t >= last.base && t - last.base < 60 - last.tm.tm_sec) {
    tm = last.tm;
    tm.tm_sec += static_cast<int>(t - last.base);
    return true;
  }
  if (!localtime_r(&t, &tm)) return false;
  last.valid = tm.tm_sec < 60;
  last.base = t;
  last.tm = tm;
  last.zone = timezone;
  last.name = tzname[0];
  return true;
}

}  // namespace

dos_time host_to_dos_time(time_t t) {
  struct tm tm;
  if (!local_time(t, tm)) return t < 0 ? earliest_time : latest_time;
  long year = tm.tm_year + 1900L;
  if (year < 1980) return earliest_time;
  if (year > 2107) return latest_time;
  return pack_dos_time(static_cast<int>(year), tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, clamp(tm.tm_sec, 0, 59));
}

time_t dos_to_host_time(dos_time t) {
  struct tm tm = {};
  tm.tm_year = static_cast<int>(t >> 25) + 1980 - 1900;
  tm.tm_mon = clamp(static_cast<int>((t >> 21) & 15), 1, 12) - 1;
  tm.tm_mday = clamp(static_cast<int>((t >> 16) & 31), 1, 31);
  tm.tm_hour = clamp(static_cast<int>((t >> 11) & 31), 0, 23);
  tm.tm_min = clamp(static_cast<int>((t >> 5) & 63), 0, 59);
  tm.tm_sec = clamp(static_cast<int>(t & 31) * 2, 0, 58);
  tm.tm_isdst = -1;
  return mktime(&tm);
}

dos_time dos_time_now() { return host_to_dos_time(std::time(nullptr)); }

}  // namespace dos_layer
