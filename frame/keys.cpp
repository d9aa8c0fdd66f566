// Placeholder key waits; replaced with the console backend.
#include "keys.h"

#include "console.h"

int poll_key() { return key_pressed() ? read_key() : 255; }
int wait_key() { return read_key(); }
int wait_and_drain() { return read_key(); }
int wait_keystroke() { return read_key(); }
