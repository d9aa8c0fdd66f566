// The DOS layer: every service a program asks of "DOS" and "the PC".
//
// Programs call these operations only; they never touch POSIX themselves.
// Failures are DOS error codes, never exceptions.  A file or directory
// operation leaves its code pending: io_result() takes it, io_check() ends
// the program with the run-time error report when it is not 0.  While a code
// is pending every further file and text operation does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// ---------------------------------------------------------------------------
// Attributes, times, entries

constexpr std::uint8_t attr_read_only = 0x01;
constexpr std::uint8_t attr_hidden = 0x02;
constexpr std::uint8_t attr_system = 0x04;
constexpr std::uint8_t attr_volume = 0x08;
constexpr std::uint8_t attr_directory = 0x10;
constexpr std::uint8_t attr_archive = 0x20;
constexpr std::uint8_t attr_any = 0x3F;

// Packed DOS date (high 16 bits) and time (low 16 bits).
using dos_time = std::uint32_t;

struct search_state;  // opaque: what find_next needs to continue

struct dir_entry {
  std::shared_ptr<search_state> state;
  std::uint8_t attribute = 0;
  dos_time time = 0;
  std::int32_t size = 0;
  std::string name;  // 8.3 name as DOS stores it, at most 12 characters
};

// Error codes used by the layer.
enum : int {
  err_none = 0,
  err_file_not_found = 2,
  err_path_not_found = 3,
  err_too_many_open = 4,
  err_access_denied = 5,
  err_invalid_handle = 6,
  err_invalid_drive = 15,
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

// ---------------------------------------------------------------------------
// Start-up, command line and process

// Reads the drive table (DOSDRIVES) and the command tail.  A malformed drive
// table writes one line to standard error and exits with code 2.  Called by
// frame_start; tests of the layer may call it directly.
void dos_init(int argc, char** argv);

// Console programs: standard output and input that are the terminal go
// through the console, as on a PC where both are the screen.  Set by the
// frame.
void dos_console_program(bool yes);

int param_count();
std::string param_str(int n);  // 1-based; "" above the count

// Flushes and closes standard text input and output, restores the console,
// ends the program.
[[noreturn]] void exit_program(int code);

// Registers a routine that exit_program (and the run-time error report) run
// before the process ends, such as restoring the terminal.
void at_program_exit(void (*routine)());

// ---------------------------------------------------------------------------
// Pending error codes

int io_result();              // returns the pending code and clears it
void io_check();              // run-time error report when a code is pending
bool io_pending();            // a code is pending (does not take it)
void set_io_error(int code);  // sets the pending code (used inside the frame)

// The program-wide DOS error code of find_first, find_next and set_file_time.
extern int dos_error;

// ---------------------------------------------------------------------------
// Untyped files (record size 1)

struct file_state;  // opaque
struct dos_file {
  std::shared_ptr<file_state> state;
};

void open_file(dos_file& file, const std::string& name);    // read and write
void create_file(dos_file& file, const std::string& name);  // create or empty
// Reading only (DOS 3D00h): a read-only file, or a program file that is
// running and so cannot be opened for writing, can still be read.
void open_file_read_only(dos_file& file, const std::string& name);
// With a count asked for: returns the number read, short at the end, 0 after.
std::uint32_t block_read(dos_file& file, void* buffer, std::uint32_t count);
// Without a count: a short read is error 100.
void block_read_exact(dos_file& file, void* buffer, std::uint32_t count);
// With a count asked for: returns the number written.
std::uint32_t block_write(dos_file& file, const void* buffer,
                          std::uint32_t count);
// Without a count: a short write is error 101.
void block_write_exact(dos_file& file, const void* buffer, std::uint32_t count);
void seek_file(dos_file& file, std::int64_t offset);
std::int32_t file_size(dos_file& file);  // clamped to 2147483647
std::int64_t file_position(dos_file& file);
bool at_end_of_file(dos_file& file);
void truncate_file(dos_file& file);  // cuts the file at its position
void close_file(dos_file& file);     // 103 when not open
// Failure goes to dos_error, not to the pending code.
void set_file_time(dos_file& file, dos_time time);
dos_time get_file_time(dos_file& file);  // failure goes to dos_error

void erase_file(const std::string& name);  // DOS 41h
// Renames `from` over `to` in the same directory, replacing `to` when it
// exists and keeping its attributes (host: its mode).
void replace_file(const std::string& from, const std::string& to);

// True when both names lead to the same file (the same directory entry of
// the same drive), whatever the spelling.
bool same_file(const std::string& a, const std::string& b);

// ---------------------------------------------------------------------------
// Text files

struct text_state;  // opaque
struct text_file {
  std::shared_ptr<text_state> state;
};

void open_text_input(text_file& file, const std::string& name);  // "" = stdin
void create_text(text_file& file, const std::string& name);      // "" = stdout
void set_text_buffer(text_file& file, std::size_t size);
// One line, without its end.  Longer than width: the first width characters,
// the rest of the line skipped.
std::string read_text_line(text_file& file, std::size_t width = 255);
// The same into a line buffer of the caller, which keeps its storage from
// line to line.
void read_text_line(text_file& file, std::string& line,
                    std::size_t width = 255);
bool text_end_reached(text_file& file);
void write_text(text_file& file, const std::string& text);
void write_text_line(text_file& file, const std::string& text = "");
void close_text(text_file& file);

text_file& standard_output();
text_file& standard_input();

// ---------------------------------------------------------------------------
// Directories and disks

int find_first(const std::string& pattern, std::uint8_t mask, dir_entry& entry);
int find_next(dir_entry& entry);
std::int32_t disk_free(int drive);  // 0 = current, 1 = A; -1 when unreadable
std::int32_t disk_size(int drive);
// Bytes per cluster of the disk in the drive; -1 when unreadable.
std::int32_t cluster_bytes(int drive);
void change_dir(const std::string& path);  // pending code
std::string get_current_dir(int drive);    // "C:\" or "C:\DOS"
int current_drive();                       // 1 = A

// The record pool of 200,000 bytes, in steps of 8; run-time error 203 when
// it is exhausted.
void* allocate_record(std::size_t size);

// ---------------------------------------------------------------------------
// Handle calls made directly (the game's editor).  Each returns 0 or a DOS
// error code and leaves nothing pending.

int file_open(const std::string& name, int& handle);
int file_create(const std::string& name, int& handle);
enum { seek_from_start = 0, seek_from_end = 2 };
int file_seek(int handle, std::int32_t offset, int from,
              std::int32_t& position);
int file_read(int handle, void* buffer, std::uint32_t count,
              std::uint32_t& done);
// Writing 0 bytes cuts the file at the position; handle 1 is standard output.
int file_write(int handle, const void* buffer, std::uint32_t count,
               std::uint32_t& done);
int file_close(int handle);
int file_commit(int handle);
int console_read_char();  // DOS 08h: one key from standard input, no echo
// DOS 0Ah: buffer[0] the maximum including the CR, buffer[1] the count typed.
void console_read_line(std::uint8_t* buffer);
// DOS 4400h on handle 0: true when standard input is the console (the
// keyboard), false when it is redirected from a file or a pipe.
bool standard_input_is_console();
void console_write_char(char c);  // DOS 02h

// ---------------------------------------------------------------------------
// Numbers, letters, randomness

// error_pos: 0 on success, else the 1-based position of the offending
// character (the value is then 0).
std::int32_t number_from_text(const std::string& text, int& error_pos);
double real_from_text(const std::string& text, int& error_pos);
char upper_char(char c);  // only a..z change
std::string upper_case(std::string text);

void randomize();
int random_below(int n);
double random_real();
std::uint32_t random_state();
void set_random_state(std::uint32_t state);
