// What every layer of the frame shares: DOS attribute bits, packed times,
// error codes and DOS's upper-casing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr std::uint8_t attr_read_only = 0x01;
constexpr std::uint8_t attr_hidden = 0x02;
constexpr std::uint8_t attr_system = 0x04;
constexpr std::uint8_t attr_volume = 0x08;
constexpr std::uint8_t attr_directory = 0x10;
constexpr std::uint8_t attr_archive = 0x20;
constexpr std::uint8_t attr_any = 0x3F;

// Packed DOS date (high 16 bits) and time (low 16 bits).
using dos_time = std::uint32_t;

// Error codes used by the layer.
enum : int {
  err_none = 0,
  err_file_not_found = 2,
  err_path_not_found = 3,
  err_too_many_open = 4,
  err_access_denied = 5,
  err_invalid_handle = 6,
  err_no_memory = 8,
  err_invalid_drive = 15,
  err_not_same_device = 17,
  err_no_more_files = 18,
  err_short_read = 100,
  err_short_write = 101,
  err_file_not_open = 103,
  err_write_protected = 150,
  err_not_ready = 152,
  err_data = 154,
  err_seek = 156,
  err_unknown_media = 157,
  err_sector_not_found = 158,
  err_write_fault = 160,
  err_read_fault = 161,
  err_general_failure = 162,
  err_pool_exhausted = 203,
};

// A break (Ctrl-C, Ctrl-Break) ends a program: this on its channel, then
// this exit code.
inline constexpr char break_echo[] = "^C\r\n";
constexpr int break_exit_code = 255;

// DOS's upper-casing, the one rule for every name and for every text a
// program compares: a to z, and the small letters of the process's code
// page that it has a capital for (in 437: e acute to E acute).
char upper_char(char c);
std::string upper_case(std::string_view text);
