// The four ways the programs wait for a key.
#include "keys.h"

#include "console.h"

int poll_key() { return key_pressed() ? read_key() : 255; }

int wait_key() {
  // 255 is poll_key's answer for no key, so a key read as 255 is skipped too.
  int code = 255;
  while (code == 255) code = poll_key();
  return code;
}

int wait_and_drain() {
  while (!key_pressed()) {
  }
  int code = read_key();
  while (key_pressed()) code = read_key();
  return code;
}

int wait_keystroke() {
  while (!key_pressed()) {
  }
  int code = read_key();
  // Takes at most one more waiting code, where wait_and_drain empties the queue.
  if (key_pressed()) code = read_key();
  return code;
}
