// BRUNDA10: how many printed pages a DOS text file will give.
//
// The file is read line by line; a new page starts after lines_per_page
// lines, and every form feed (character 12) counts as the start of a page.
// The file is never written.
#include <cstdint>
#include <cstring>
#include <string>

#include "banner.h"
#include "dos_services.h"
#include "frame_start.h"

namespace {

constexpr std::size_t text_buffer_size = 64000;
constexpr std::size_t line_width = 255;
constexpr char form_feed = 12;

std::int32_t lines_per_page = 0;
// Counted wider than the 32 bits of the line count: a file of more than
// 2147483647 form feeds or one-line pages still gives its true count.
std::int64_t line_count = 0;
std::int64_t page_count = 0;
std::string line_buffer;
text_file txt_file;

[[noreturn]] void show_usage() {
  write_banner_block();
  write_usage();
  exit_program(0);
}

std::int64_t count_form_feeds(const std::string& line) {
  std::int64_t found = 0;
  const char* end = line.data() + line.size();
  for (const char* at = line.data();
       (at = static_cast<const char*>(std::memchr(at, form_feed, end - at)));
       ++at) {
    ++found;
  }
  return found;
}

std::int64_t count_pages(text_file& file, std::int32_t lines_per_page) {
  line_count = 0;
  page_count = 0;
  for (;;) {
    // Lines without a form feed only fill pages: counted in bulk.
    line_count += skip_plain_lines(file, form_feed);
    page_count += line_count / lines_per_page;
    line_count %= lines_per_page;
    io_check();
    if (text_end_reached(file)) break;
    io_check();
    read_text_line(file, line_buffer, line_width);
    io_check();
    const std::int64_t form_feeds = count_form_feeds(line_buffer);
    if (form_feeds > 0) {
      page_count += form_feeds;
      line_count = 0;
    } else {
      ++line_count;
      if (line_count == lines_per_page) {
        ++page_count;
        line_count = 0;
      }
    }
  }
  io_check();
  if (line_count > 0) ++page_count;
  return page_count;
}

}  // namespace

int main(int argc, char** argv) {
  frame_start("BRUNDA10", argc, argv);
  if (param_count() != 2) show_usage();

  int error_pos = 0;
  lines_per_page = number_from_text(param_str(1), error_pos);
  if (error_pos != 0 || lines_per_page < 1) show_usage();

  open_text_input(txt_file, param_str(2).substr(0, 79));
  if (io_result() != 0) show_usage();
  set_text_buffer(txt_file, text_buffer_size);
  io_check();

  page_count = count_pages(txt_file, lines_per_page);
  close_text(txt_file);
  io_check();

  say_line("This file will produce about " + std::to_string(page_count) +
           " page(s) of output.");
  close_text(standard_output());  // a result that cannot be written fails
  io_check();
  exit_program(0);
}
