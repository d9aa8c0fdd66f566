// The program table, the start of every program, its text channel and the
// banner block.
#include "banner.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "console.h"
#include "dos_services.h"
#include "run_error.h"

namespace {

// Picks one row of a fixed program table at start and lets that row steer where text goes and how
// the banner looks. frame_start must run first: it sets the shared pointer to the row, starts the
// DOS layer, then either the console or a Ctrl-C handler for plain output. Banner text goes
// through say, which asks the row for its channel on each call. The banner wording states the
// number of tools as fourteen, matching the rows here, so adding a row means changing that text
// too.
const program_info programs[] = {
    {"VARNOK", "VRK10", "VARNOK  1.0 - A DOS FILE-SPLITTER/MERGER", 7, true,
     true},
    {"QUIBEL", "QUIBEL10", "QUIBEL 1.0 - The CONCENTRATION/HANGMAN game", -1,
     true, true},
    {"MERLUX", "MERLUX10", "MERLUX 1.0 - Updates backup disks", 2, true, false},
    {"TORSEL", "TORSEL10", "TORSEL 1.0 - The \"file-finding\" program", 8,
     false, false},
    {"PAVLEN", "PAVLEN10", "PAVLEN 1.0 - The \"disk backup\" program", 2, true,
     false},
    {"HOLMIR", "HOLMIR10", "HOLMIR 1.0 - \"dir cmd\" for non MS-DOS 5.0+ OS", 3,
     false, false},
    {"WENDRO", "WENDRO10", "WENDRO 1.0 - Nondestructive disk integrity tst", 1,
     true, false},
    {"LUSKET", "LUSKET10", "LUSKET 1.0 - The \"photocopying\" program", 3, true,
     true},
    {"FRIMBO", "FRIMBO10", "FRIMBO 1.0 - fast \"^QA\" from DOS", 3, false,
     false},
    {"OSKAVI", "OSKAVI10", "OSKAVI 1.0 - The \"coin-toss\" program", -1, true,
     false},
    {"BRUNDA", "BRUNDA10", "BRUNDA 1.0 - The \"page counting\" program", 2,
     false, false},
    {"KIVO", "KIVO10", "KIVO 1.0 - The \"reminder\" program", 0, false, false},
    {"SELKAR", "SELKAR10", "SELKAR 1.0 - The program \"silencer\"", 2, false,
     false},
    {"DRAVIN", "DRAVIN10", "DRAVIN 1.0 - The \"@file\" filename collector", 1,
     false, false},
};

// Points into the static table, so it needs no freeing. It stays null until frame_start has found
// a row.
const program_info* running = nullptr;

// Runs as a signal handler, so it keeps to direct system calls and leaves by _exit, which skips
// stdio flushing and static destructors that could be unsafe at an arbitrary interruption point.
extern "C" void break_standard_output(int, siginfo_t* info, void*) {
  // Ctrl-C typed at a terminal that echoes it has shown "^C" there
  // already; standard output on that terminal only needs the line end.
  struct termios mode;
  // SI_KERNEL separates a key typed at the terminal from a signal sent by kill. tcgetattr fails
  // when descriptor 1 is not a terminal, so redirected output gets the full "^C" text.
  const bool echoed = info && info->si_code == SI_KERNEL &&
                      ::tcgetattr(1, &mode) == 0 && (mode.c_lflag & ECHO) &&
                      (mode.c_lflag & ECHOCTL);
  static const char text[] = "^C\r\n";
  const char* from = echoed ? text + 2 : text;
  // The end is fixed at text + 4, which leaves out the terminating zero: 4 bytes are written from
  // the start, or 2 when "^C" is skipped.
  ssize_t ignored = ::write(1, from, static_cast<std::size_t>(text + 4 - from));
  (void)ignored;
  ::_exit(255);
}

const char* const rule_line =
    "------------------------------------------------------------------------";

}  // namespace

// Compares the file field exactly, case included: "VRK10" finds the first row, "VARNOK" or "vrk10"
// gives null.
const program_info* find_program(const std::string& program_file) {
  for (const auto& p : programs) {
    if (program_file == p.file) return &p;
  }
  return nullptr;
}

// Before frame_start this falls back to the first row, so callers get a valid reference, though
// perhaps another program's settings.
const program_info& this_program() { return running ? *running : programs[0]; }

// program_file must not be null, because it is turned into a std::string for the lookup. An
// unknown name ends the process with code 70 before the DOS layer is started.
void frame_start(const char* program_file, int argc, char** argv) {
  running = find_program(program_file);
  if (!running) {
    const char* slash =
        argc > 0 && argv[0] ? std::strrchr(argv[0], '/') : nullptr;
    // The message uses the last part of argv[0]: "/usr/bin/tool" gives "tool", a name without a
    // slash is used whole, and a missing argv[0] gives "dos".
    const char* name = slash                 ? slash + 1
                       : argc > 0 && argv[0] ? argv[0]
                                             : "dos";
    std::fprintf(stderr, "%s: unknown program %s\n", name, program_file);
    ::_exit(70);
  }
  dos_init(argc, argv);
  dos_console_program(running->console);
  if (running->console) {
    console_start();
  } else {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = break_standard_output;
    // SA_SIGINFO selects the three-argument handler form. Without it the handler could not rely on
    // the info it reads si_code from.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
  }
}

void say(const std::string& text) {
  if (this_program().console) {
    console_write(text);
    return;
  }
  // With an earlier I/O error still pending, the text is dropped and that error is left unread.
  // Only an error raised by the write below goes to run_error.
  if (io_pending()) return;
  write_text(standard_output(), text);
  if (io_pending()) run_error(io_result());
}

void say_line(const std::string& text) { say(text + "\r\n"); }

std::string title_line() {
  return std::string("ENJOY this FREEWARE version of ") +
         this_program().title_tail;
}

void write_banner_head() {
  const program_info& p = this_program();
  say_line(title_line());
  say_line(
      "This program is free: copy it and give it away, but never sell it.");
  say_line(rule_line);
  // The fields are plain char pointers, so strcmp is needed to compare the letters, not the
  // addresses.
  if (std::strcmp(p.name, "KIVO") == 0) {
    say_line(
        "Pass it on without your memo: the memo is stored inside the "
        "program file.");
  } else {
    say_line("Pass it on only whole and unchanged, together with this notice.");
  }
  say_line(rule_line);
  say_line();
}

void write_banner_offer() {
  const program_info& p = this_program();
  say_line(std::string("Thank you for using ") + p.name + " (" + p.file +
           "), one of fourteen small DOS tools.");
  say_line(
      "All fourteen tools come on one disk, for 5.25-inch or 3.5-inch "
      "drives.");
  say_line(
      "To order that disk, name your drive size in a letter to the "
      "suite's makers.");
  say_line();
}

void write_banner_disclaimer(bool empty_line_after) {
  // Centres the heading on an 80-column line: 35 spaces, 10 letters, 35 columns left over.
  say_line(std::string(35, ' ') + "DISCLAIMER");
  say_line(
      "The makers of this suite provide it as is, without warranty of "
      "any kind,");
  say_line(
      "expressed or implied, including fitness for a particular "
      "purpose.  The");
  say_line(
      "makers are not liable for any damage or loss of data that comes "
      "from the use");
  say_line(
      "or misuse of these programs.  Keep backups of your files; you use "
      "these");
  say_line("programs entirely at your own risk.");
  if (empty_line_after) say_line();
}

void write_banner_block() {
  // Both flags must be set, so a row using standard output never clears the screen, even if its
  // last flag were true.
  if (this_program().console && this_program().clear_before_banner) {
    clear_screen();
  }
  write_banner_head();
  write_banner_offer();
  write_banner_disclaimer(true);
}
