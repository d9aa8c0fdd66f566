// The four ways the programs wait for a key.
#pragma once

int poll_key();        // next code, or 255 at once when none waits
int wait_key();        // polls until a code other than 255 comes
int wait_and_drain();  // waits, then throws away what else waits
int wait_keystroke();  // waits, takes one code and an extended key's second
