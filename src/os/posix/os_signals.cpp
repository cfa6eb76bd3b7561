// Interruptions on POSIX: SIGINT, SIGTERM and SIGHUP while the task runs.
#include "os/os.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

static std::atomic<qd_interrupt_release_fn> interrupt_release{nullptr};
static_assert(std::atomic<qd_interrupt_release_fn>::is_always_lock_free, "used from a signal handler");

void qd_set_interrupt_release(qd_interrupt_release_fn release) { interrupt_release.store(release); }

// Runs in the signal's context: system calls only. The port goes back before
// the process ends here, rather than unwinding through layers that would go
// on using the line.
extern "C" void qd_on_interrupt(int sig) {
  qd_interrupt_release_fn release = interrupt_release.load();
  if (release) release();
  static const char message[] = PLAT_INTERRUPTED_MESSAGE;
  ssize_t n = write(STDOUT_FILENO, message, sizeof message - 1);
  (void)n;
  _exit(128 + sig);
}

// Kept for the unwinding on the main thread; not called from the handler.
static qd_interrupt_hook_fn interrupt_hook = nullptr;
void qd_set_interrupt_hook(qd_interrupt_hook_fn hook) { interrupt_hook = hook; }

void qd_set_interrupt_handler(bool on) {
  static const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
  for (int sig : SIGNALS) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    // A tool started with the signal ignored (in the background, under nohup) keeps ignoring it.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = on ? qd_on_interrupt : SIG_DFL;
    sigemptyset(&act.sa_mask);
    for (int other : SIGNALS) sigaddset(&act.sa_mask, other);
    sigaction(sig, &act, nullptr);
  }
}
