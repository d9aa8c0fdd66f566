/*
 * Formats a run-time error code as three digits, 7 as 007.
 */
#include "run_error.h"

#include <cstdio>

std::string run_error_text(int code) {
  char text[48];
  std::snprintf(text, sizeof text, "Runtime error %03d at 0000:0000.\r\n",
                code % 1000);
  return text;
}
