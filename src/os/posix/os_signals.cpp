// Interruptions on POSIX: SIGINT, SIGTERM and SIGHUP while the task runs,
// and the process set-up against a broken console.
#include "os/os.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/os_process.h"

static std::atomic<qd_interrupt_release_fn> interrupt_release{nullptr};
static_assert(std::atomic<qd_interrupt_release_fn>::is_always_lock_free, "used from a signal handler");
// Main thread only.
static qd_interrupt_unwind_fn interrupt_unwind = nullptr;

// The first interruption's signal, 0 while none came.
static std::atomic<int> pending_signal{0};
static std::atomic<bool> unwinding{false};
// The line is printed once, by whoever ends the run.
static std::atomic<bool> said{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "used from a signal handler");

void qd_set_interrupt_release(qd_interrupt_release_fn release) { interrupt_release.store(release); }
void qd_set_interrupt_unwind(qd_interrupt_unwind_fn unwind) { interrupt_unwind = unwind; }

// System calls only.
static void release_port() {
  qd_interrupt_release_fn release = interrupt_release.load();
  if (release) release();
}

static std::atomic<const char*> interrupt_message{nullptr};
void qd_set_interrupt_message(const char* message) { interrupt_message.store(message); }

static void say_interrupted() {
  if (said.exchange(true)) return;
  const char* message = interrupt_message.load();
  if (!message) return;
  ssize_t n = write(STDOUT_FILENO, message, strlen(message));
  (void)n;
}

// Runs in the signal's context. The first interruption is only noted: the
// main thread ends the run at its next exchange boundary. A second one does
// not wait for that: the port goes back and the process ends here.
extern "C" void qd_on_interrupt(int sig) {
  int none = 0;
  if (pending_signal.compare_exchange_strong(none, sig)) return;
  release_port();
  say_interrupted();
  _exit(128 + pending_signal.load());
}

// Run by the unwinding on the main thread (the run log); never from the handler.
static qd_interrupt_hook_fn interrupt_hook = nullptr;
void qd_set_interrupt_hook(qd_interrupt_hook_fn hook) { interrupt_hook = hook; }

void qd_check_interrupt() {
  int sig = pending_signal.load();
  if (sig == 0 || unwinding.exchange(true)) return;
  qd_interrupt_unwind_fn unwind = interrupt_unwind;
  if (unwind) unwind();
  release_port();
  std::fflush(stdout);
  say_interrupted();
  qd_interrupt_hook_fn hook = interrupt_hook;
  interrupt_hook = nullptr;
  if (hook) hook(128 + sig);
  _exit(128 + sig);
}

void qd_set_interrupt_handler(bool on) {
  static const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
  if (on) {
    pending_signal.store(0);
    unwinding.store(false);
    said.store(false);
  } else {
    // One that came in as the task ended still ends the run.
    qd_check_interrupt();
  }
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

// A board of a gang ends with the gang: when the parent goes away (killed
// outright, with no interruption passed on), the kernel sends this process
// SIGTERM, which its own interruption path handles like any termination
// request: the module put back, the port restored, the line printed.
static void follow_gang_parent() {
  const char* parent = std::getenv(QD_GANG_PARENT_ENV);
  if (parent == nullptr || *parent == '\0') return;
  long parent_pid = std::strtol(parent, nullptr, 10);
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  // Gone before the request above was in place: nothing would send it.
  if (getppid() != static_cast<pid_t>(parent_pid)) raise(SIGTERM);
}

void qd_prepare_process() {
  follow_gang_parent();
  signal(SIGPIPE, SIG_IGN);
  // In order, so that each open lands on the descriptor that was closed.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) close(null_fd);
  }
}
