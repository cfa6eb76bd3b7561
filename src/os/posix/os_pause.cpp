// The closing pause on POSIX: one key on a terminal, one byte otherwise.
#include "os/os.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

static void end_pause_line() {
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

// One key, no Enter, no echo; false when the terminal could not be set.
static bool wait_for_key_on_terminal() {
  termios old{};
  if (tcgetattr(STDIN_FILENO, &old) != 0) return false;
  termios raw = old;
  // Ctrl-C is a key like any other so the terminal is always put back.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcflush(STDIN_FILENO, TCIFLUSH);  // keys typed earlier do not count
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
  unsigned char c;
  while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &old);
  return true;
}

void qd_pause() {
  std::fputs("Press any key to continue . . . ", stdout);
  std::fflush(stdout);
  if (isatty(STDIN_FILENO) && wait_for_key_on_terminal()) {
    end_pause_line();
    return;
  }
  // Not a terminal: one byte, and end of input (or no input at all) ends it.
  std::getc(stdin);
  end_pause_line();
}
