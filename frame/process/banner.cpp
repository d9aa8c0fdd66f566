// The banner block: the start screens of every program.
#include "banner.h"

#include "console.h"
#include "frame_start.h"
#include "program_table.h"

namespace {

// Kept in one place because write_banner_head draws it twice, above and below the pass-on line.
const char* const rule_line =
    "------------------------------------------------------------------------";

}  // namespace

// The result carries no line end: write_banner_head adds CR LF through say_line, while
// answer_linux_flag adds a bare LF.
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
  say_line(p.pass_on ? p.pass_on
                     : "Pass it on only whole and unchanged, together with "
                       "this notice.");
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
  // 35 blanks, 10 letters and 35 free columns make 80, which centres the heading on an 80-column
  // screen.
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

void write_usage() {
  const std::string text = this_program().usage;
  std::size_t start = 0;
  // Cuts the text at its line feeds and leaves the line ends to say_line. A usage text must end
  // with a line feed: otherwise find returns npos, end + 1 wraps round to 0 and the loop starts
  // over without end. An empty text writes nothing.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    say_line(text.substr(start, end - start));
    start = end + 1;
  }
}

void write_banner_block() {
  // Clearing comes first so that the title starts the screen; a program on standard output skips
  // it whatever its clear_before_banner says.
  if (this_program().console && this_program().clear_before_banner) {
    clear_screen();
  }
  write_banner_head();
  write_banner_offer();
  write_banner_disclaimer(true);
}
