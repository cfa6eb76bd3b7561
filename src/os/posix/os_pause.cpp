// The closing pause on POSIX: one key on a terminal, one byte otherwise.
#include "os/os.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// The terminal's settings while the pause holds it raw, for a signal that
// ends the process meanwhile.
static termios pause_saved{};
static volatile sig_atomic_t pause_raw = 0;

// Runs in the signal's context: the terminal goes back, then the signal
// takes its default course.
extern "C" void qd_on_signal_at_pause(int sig) {
  if (pause_raw) tcsetattr(STDIN_FILENO, TCSANOW, &pause_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

static const int PAUSE_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
static struct sigaction pause_old_actions[sizeof PAUSE_SIGNALS / sizeof PAUSE_SIGNALS[0]];

static void guard_terminal(bool on) {
  for (size_t i = 0; i < sizeof PAUSE_SIGNALS / sizeof PAUSE_SIGNALS[0]; ++i) {
    if (!on) {
      sigaction(PAUSE_SIGNALS[i], &pause_old_actions[i], nullptr);
      continue;
    }
    sigaction(PAUSE_SIGNALS[i], nullptr, &pause_old_actions[i]);
    // Ignored ones stay ignored.
    if (pause_old_actions[i].sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = qd_on_signal_at_pause;
    sigemptyset(&act.sa_mask);
    sigaction(PAUSE_SIGNALS[i], &act, nullptr);
  }
}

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
  pause_saved = old;
  guard_terminal(true);
  pause_raw = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    pause_raw = 0;
    guard_terminal(false);
    return false;
  }
  unsigned char c;
  while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &old);
  pause_raw = 0;
  guard_terminal(false);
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
