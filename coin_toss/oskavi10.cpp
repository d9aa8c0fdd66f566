// OSKAVI10: tosses a coin.  Shows the start screen, asks for a key and
// answers "yes" or "no" by the random generator at the moment the key is
// pressed.  Takes no parameters and ignores any given.
#include "banner.h"
#include "console.h"
#include "dos_services.h"
#include "frame_start.h"

namespace {

double r = 0;  // the last random draw, in [0, 1)

}  // namespace

int main(int argc, char** argv) {
  frame_start("OSKAVI10", argc, argv);
  randomize();
  write_banner_block();
  say("Press a key to decide... the answer is: ");

  // A new draw on every pass, so the answer depends on the exact moment of
  // the key press; at least one draw even when a key already waits.
  do {
    r = random_real();
  } while (!key_pressed());
  read_key();  // its value does not matter

  say_line(r < 0.5 ? "yes" : "no");
  exit_program(0);
}
