// Windows: a console counts as a terminal once it takes control sequences;
// an older console that refuses them gets the plain bytes.
#include <windows.h>

#include "os/os.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

static bool console_with_sequences(DWORD which) {
  HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || h == NULL || !GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
}

bool qd_stdout_is_terminal() { return console_with_sequences(STD_OUTPUT_HANDLE); }
bool qd_stderr_is_terminal() { return console_with_sequences(STD_ERROR_HANDLE); }
