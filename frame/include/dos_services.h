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

#include "dos_types.h"
#include "run_error.h"

// ---------------------------------------------------------------------------
// The pending error code of file and text operations

int io_result();              // returns the pending code and clears it
void io_check();              // run-time error report when a code is pending
bool io_pending();            // a code is pending (does not take it)
void set_io_error(int code);  // makes a code pending, as a failed operation

// The program-wide DOS error code of find_first, find_next and set_file_time.
extern int dos_error;

// ---------------------------------------------------------------------------
// Directory entries

struct search_state;  // opaque: what find_next needs to continue

struct dir_entry {
  std::shared_ptr<search_state> state;
  std::uint8_t attribute = 0;
  dos_time time = 0;
  std::int32_t size = 0;
  std::string name;  // 8.3 name as DOS stores it, at most 12 characters
};

// ---------------------------------------------------------------------------
// Start-up and command line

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
// Passes over the whole lines ahead that hold neither `mark` nor a Ctrl-Z,
// as read_text_line would read them one after another, as far as the text
// read in so far goes, and says how many.  It stops before a line that may
// hold either, before a line that goes on past what is read in, and at the
// end; read that line with read_text_line.  A text from a terminal is read
// line by line only (0).
std::int64_t skip_plain_lines(text_file& file, char mark);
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

// The walk of a directory tree, as the programs make it: "." and ".." of a
// subdirectory; the current directory of a drive (0 = current) as the
// start of a path ("C:\" or "C:\DOS\"); and one step down: changes into the
// subdirectory `name`, runs `walk` there and comes back (the change back
// checked with io_check).  walk_into returns 0, or the DOS code of a change
// into the subdirectory that failed (3 for one deeper than a DOS path
// reaches, 150 and up for one that cannot be read); nothing was walked then,
// the current directory is as it was and no code is pending.
bool is_dot_entry(const dir_entry& entry);
std::string path_prefix(int drive);
int walk_into(const std::string& name, void (*walk)());
// True when a search ended on a failure (an unreadable directory, a drive
// that stopped answering), not on "no (more) entries".
bool search_failed(int search);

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
// One line on standard error (handle 2): the program's name, ": ", the
// text and a line end, for a notice that must not mix with the program's
// output.  A failed write is ignored.
void write_error_line(const std::string& text);

// ---------------------------------------------------------------------------
// Numbers and randomness

// error_pos: 0 on success, else the 1-based position of the offending
// character (the value is then 0).
std::int32_t number_from_text(const std::string& text, int& error_pos);
double real_from_text(const std::string& text, int& error_pos);

void randomize();
int random_below(int n);
double random_real();
std::uint32_t random_state();
void set_random_state(std::uint32_t state);
