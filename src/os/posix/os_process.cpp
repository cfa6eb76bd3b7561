// Child processes and caught interruptions on POSIX.
#include "os/os_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/os.h"

// The process's own environment, copied into each child's with the gang parent's entry put in its
// place.
extern char** environ;

// One started child: ended and exit_status are filled in once, by reap, and stay fixed after that
// because reap returns early for an ended child.
struct qd_process {
  pid_t pid = -1;
  bool ended = false;
  int exit_status = 0;
};

// An empty argv returns nullptr and leaves *reason untouched. The caller owns the record that
// comes back and frees it with qd_process_free.
qd_process* qd_process_start(const std::vector<std::string>& argv, const std::string& out_path, std::string* reason) {
  if (argv.empty()) return nullptr;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow argv's strings, which must outlive posix_spawn below; the trailing nullptr
  // ends the list as exec expects.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // O_TRUNC empties a file left by an earlier run; the mode 0666 is further narrowed by the umask.
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // Error shares output's open file, and so its offset, so both streams land in one file in the
  // order they are written.
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);

  // A group of its own: a Ctrl-C at the terminal reaches the parent only,
  // which passes one interruption on. The child's interruptions start at
  // their defaults whatever the parent had, so that it can be stopped.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group id 0 makes a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask, so signals the parent blocked are not blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The environment as it is, with the parent named (os_process.h).
  const std::string parent = std::string(QD_GANG_PARENT_ENV) + "=" + std::to_string(getpid());
  // The name plus its '='. Comparing this many characters matches only an entry with exactly this
  // name, such as one inherited from a grandparent, so the child sees a single entry.
  const size_t name_length = std::strlen(QD_GANG_PARENT_ENV) + 1;
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, parent.c_str(), name_length) != 0) env.push_back(*e);
  env.push_back(const_cast<char*>(parent.c_str()));
  env.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error rather than setting errno, and it takes args[0] as a path
  // without searching PATH.
  int error = posix_spawn(&pid, args[0], &files, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    if (reason) *reason = std::strerror(error);
    return nullptr;
  }
  qd_process* p = new qd_process;
  p->pid = pid;
  return p;
}

// Polls one child without blocking. It returns true only the one time it sees the end, so each
// child is reported once; waitpid gives 0 while the child runs.
static bool reap(qd_process* p) {
  if (p->ended) return false;
  int status = 0;
  pid_t got = waitpid(p->pid, &status, WNOHANG);
  if (got != p->pid) return false;
  p->ended = true;
  if (WIFEXITED(status)) {
    // The tool's task statuses are small negative numbers, which arrive as
    // their low byte; an interruption's 129, 130 and 143 are what they say.
    int code = WEXITSTATUS(status);
    bool interruption = code == 128 + SIGHUP || code == 128 + SIGINT || code == 128 + SIGTERM;
    // A status of -3 exits as 253, which casts back through uint8_t to -3. The statuses 129, 130
    // and 143 would turn negative, so they are kept as they are.
    p->exit_status = interruption ? code : static_cast<int8_t>(static_cast<uint8_t>(code));
  } else if (WIFSIGNALED(status)) {
    // A child killed by SIGKILL gives 128 + 9 = 137.
    p->exit_status = 128 + WTERMSIG(status);
  }
  return true;
}

// Scans in list order, so when several children have ended the lowest index comes first and the
// rest come on later calls; a timeout of 0 means a single scan.
int qd_process_wait_any(qd_process* const* list, size_t count, uint32_t timeout_ms) {
  // Short naps rather than SIGCHLD: nothing here runs in a signal handler.
  constexpr uint32_t NAP_MS = 5;
  uint32_t start = qd_tick_ms();
  for (;;) {
    for (size_t i = 0; i < count; i++)
      if (list[i] && reap(list[i])) return static_cast<int>(i);
    // The unsigned difference survives the tick's wrap: with start at 4294967290 and the tick now
    // at 5, it gives 11.
    if (qd_tick_ms() - start >= timeout_ms) return -1;
    qd_sleep(NAP_MS);
  }
}

bool qd_process_ended(const qd_process* process) { return process->ended; }

int qd_process_exit_status(const qd_process* process) { return process->exit_status; }

void qd_process_interrupt(qd_process* process) {
  // Once a child is reaped its pid may be reused, so no signal is sent then; SIGINT goes to the
  // child alone, not to its group.
  if (!process->ended) kill(process->pid, SIGINT);
}

// Frees only the record; a child that is still running is neither signalled nor waited for.
void qd_process_free(qd_process* process) { delete process; }

std::string qd_self_path(const char* argv0) {
  char path[4096];
  // readlink adds no terminator, so the length it returns builds the string; where /proc/self/exe
  // is missing, argv0 is used.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) return std::string(path, static_cast<size_t>(n));
  return argv0 ? argv0 : "";
}

// Counted in the signal handler and read on the main thread through qd_interrupts_caught.
static std::atomic<int> caught{0};
static std::atomic<int> first_signal{0};

extern "C" void qd_count_interrupt(int sig) {
  int expected = 0;
  // Only the first signal is kept: the exchange succeeds only while first_signal is still 0.
  first_signal.compare_exchange_strong(expected, sig);
  caught.fetch_add(1);
}

void qd_catch_interrupts(bool on) {
  static const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
  for (int sig : SIGNALS) {
    struct sigaction old {};
    // A signal whose disposition cannot be read, or one ignored from the start, is left alone both
    // when turning on and when turning off.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = on ? qd_count_interrupt : SIG_DFL;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

int qd_interrupts_caught(int* exit_status) {
  int n = caught.load();
  // SIGINT gives 130, SIGTERM 143 and SIGHUP 129.
  if (exit_status && n > 0) *exit_status = 128 + first_signal.load();
  return n;
}

bool qd_console_redraws() {
  if (!isatty(STDOUT_FILENO)) return false;
  const char* term = std::getenv("TERM");
  // An unset or empty TERM, or TERM=dumb, means the terminal takes no cursor movements.
  return term && *term && std::strcmp(term, "dumb") != 0;
}
