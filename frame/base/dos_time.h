// DOS packed dates and times, and how they meet host times.
#pragma once

#include <ctime>

#include "dos_types.h"

namespace dos_layer {

// A packed DOS time from its fields (seconds in steps of two).
constexpr dos_time pack_dos_time(int year, int month, int day, int hour,
                                 int minute, int second) {
  return (static_cast<dos_time>(year - 1980) << 25) |
         (static_cast<dos_time>(month) << 21) |
         (static_cast<dos_time>(day) << 16) |
         (static_cast<dos_time>(hour) << 11) |
         (static_cast<dos_time>(minute) << 5) |
         static_cast<dos_time>(second / 2);
}

// The first and the last time DOS can hold.
constexpr dos_time earliest_time = pack_dos_time(1980, 1, 1, 0, 0, 0);
constexpr dos_time latest_time = pack_dos_time(2107, 12, 31, 23, 59, 58);

// The DOS time of a host time: local time (TZ), seconds rounded down to
// even, clamped to 1980-01-01 00:00:00 .. 2107-12-31 23:59:58.
dos_time host_to_dos_time(time_t t);
// The host time of a DOS time read as local time.  Fields out of range are
// pulled into range (month and day at least 1, seconds at most 58).
time_t dos_to_host_time(dos_time t);
// The DOS time of this moment.
dos_time dos_time_now();

}  // namespace dos_layer
