// Drives the console from its command line, one operation per argument,
// for the tests that watch it through a pseudo-terminal.  What it learns
// (cursor, key codes, lines) goes to standard output.
//
//   w:TEXT   write TEXT (escapes \r \n \a \b \t \e \\ \xHH)
//   c        clear the screen          g:C,R   goto_xy(C, R)
//   p        print where_x,where_y     k:N     read N keys, print codes
//   l:W      read a line of width W    b:0/1   break check off / on
//   pk wk wd ws   poll_key, wait_key, wait_and_drain, wait_keystroke
//   kp       print key_pressed          wait    loop until key_pressed
//   s:HZ     speaker_on                S       speaker_off
//   sleep:MS work without the console   e:N     exit_program(N)
//   r:N      run-time error report N
//   n:N      write the lines "line 1" to "line N", one call each
//   hold:FIFO  work without the console until a byte comes from FIFO
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "console.h"
#include "dos_services.h"
#include "keys.h"
#include "run_error.h"

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'e':
        out += '\x1b';
        break;
      case 'x':
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  dos_init(1, argv);
  dos_console_program(true);
  console_start();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string cmd = a.substr(0, a.find(':'));
    std::string arg =
        a.find(':') == std::string::npos ? "" : a.substr(a.find(':') + 1);
    if (cmd == "w") {
      console_write(unescape(arg));
    } else if (cmd == "c") {
      clear_screen();
    } else if (cmd == "g") {
      goto_xy(std::stoi(arg), std::stoi(arg.substr(arg.find(',') + 1)));
    } else if (cmd == "p") {
      print("where " + std::to_string(where_x()) + "," +
            std::to_string(where_y()) + "\n");
    } else if (cmd == "k") {
      std::string codes = "keys";
      for (int n = std::stoi(arg); n > 0; --n)
        codes += " " + std::to_string(read_key());
      print(codes + "\n");
    } else if (cmd == "l") {
      print("line [" + read_line(std::stoul(arg)) + "]\n");
    } else if (cmd == "b") {
      set_break_check(arg == "1");
    } else if (cmd == "pk" || cmd == "wk" || cmd == "wd" || cmd == "ws") {
      int code = cmd == "pk"   ? poll_key()
                 : cmd == "wk" ? wait_key()
                 : cmd == "wd" ? wait_and_drain()
                               : wait_keystroke();
      print(cmd + " " + std::to_string(code) + "\n");
    } else if (cmd == "kp") {
      print(std::string("pressed ") + (key_pressed() ? "1" : "0") + "\n");
    } else if (cmd == "wait") {
      while (!key_pressed()) {
      }
    } else if (cmd == "s") {
      speaker_on(std::stoi(arg));
    } else if (cmd == "S") {
      speaker_off();
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (cmd == "e") {
      exit_program(std::stoi(arg));
    } else if (cmd == "n") {
      for (int n = 1; n <= std::stoi(arg); ++n)
        console_write_line("line " + std::to_string(n));
    } else if (cmd == "hold") {
      const int fd = ::open(arg.c_str(), O_RDONLY);
      char byte = 0;
      if (fd < 0 || ::read(fd, &byte, 1) != 1) return 65;
      ::close(fd);
    } else if (cmd == "r") {
      run_error(std::stoi(arg));
    } else {
      std::fprintf(stderr, "console_probe: unknown operation %s\n", argv[i]);
      return 64;
    }
  }
  exit_program(0);
}
