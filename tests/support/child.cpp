/*
 * Runs a program as a child process for the tests and collects what it prints, its exit status and
 * its timing. The constructor builds the arguments and environment before forking, then starts the
 * child in its own process group. The child's standard output and error go to pipes, and its
 * standard input is either a pipe or /dev/null. pump moves data both ways without blocking, and
 * wait_for_output, close_stdout and finish all go through it. finish reads the scheduler wait
 * figure before reaping and then fills the result; after that, send_signal does nothing and the
 * destructor no longer kills.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tsup {

namespace {

// The way execvp would find it, but before the fork.
std::string on_path(const std::string& name) {
  // A name with a slash is used as given, as execvp does.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // Empty entries (leading, trailing or between two colons) stand for the current directory; the
  // loop runs while start equals the size so a trailing colon still yields one. Example: "/a::/b"
  // tries /a, then ., then /b.
  while (start <= dirs.size()) {
    size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // When nothing executable is found, the bare name goes to execve, which fails, and the child
  // exits with 127.
  return name;
}

// Example: entry "PATHX=1" against "PATH=/x" matches on the first four characters, but entry[4] is
// 'X', not '=', so the result is false. An assignment without '=' compares on its whole length.
bool names_same_variable(const char* entry, const std::string& assignment) {
  size_t len = assignment.find('=');
  if (len == std::string::npos) len = assignment.size();
  return std::strncmp(entry, assignment.c_str(), len) == 0 && entry[len] == '=';
}

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Resetting to -1 makes a later call, such as the destructor's after pump closed the pipe, do
// nothing.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// Monotonic, so the elapsed times derived from it are unaffected by changes to the wall clock.
double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An unreadable file, or fewer than two numbers read, gives 0 rather than an error.
double cpu_wait_s(const std::string& schedstat_path) {
  // "<time on the processor> <time waiting on a run queue> <slices>", in ns.
  FILE* f = std::fopen(schedstat_path.c_str(), "r");
  if (!f) return 0;
  unsigned long long ran = 0, waited = 0;
  int fields = std::fscanf(f, "%llu %llu", &ran, &waited);
  std::fclose(f);
  return fields == 2 ? static_cast<double>(waited) / 1e9 : 0;
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  // Everything the child needs is built before the fork: the tests run
  // children while simulator and peer threads run (a campaign from several
  // threads at once), and then only async-signal-safe calls are allowed
  // between fork and exec.
  std::vector<std::string> arg_strings = argv;
  arg_strings[0] = on_path(argv[0]);
  std::vector<char*> args;
  for (auto& a : arg_strings) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const char* entry = *e;
    // Inherited variables that opts.env sets are dropped, so each appears once, with the value
    // from opts.env appended after them.
    if (std::none_of(opts.env.begin(), opts.env.end(),
                     [entry](const std::string& a) { return names_same_variable(entry, a); }))
      env_strings.emplace_back(entry);
  }
  env_strings.insert(env_strings.end(), opts.env.begin(), opts.env.end());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();

  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Without data to send or hold_stdin, the child reads /dev/null and sees end of file at once.
  const bool piped_in = !opts.stdin_data.empty() || opts.hold_stdin;
  int null_fd = -1;
  if (piped_in) {
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  } else {
    null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) throw std::runtime_error("cannot open /dev/null");
  }
  const int child_stdin = piped_in ? in_pipe[0] : null_fd;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigset_t no_signals;
  sigemptyset(&no_signals);

  start_s_ = now_s();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Its own process group lets kill(-pid_) in finish and the destructor reach the child and
    // anything it starts, never the test itself.
    setpgid(0, 0);
    // The signals a test sends must reach the program's own handling.
    sigaction(SIGINT, &default_action, nullptr);
    sigaction(SIGTERM, &default_action, nullptr);
    sigaction(SIGHUP, &default_action, nullptr);
    sigaction(SIGPIPE, &default_action, nullptr);
    // The signal mask inherited from the forking thread would otherwise keep blocked signals from
    // arriving.
    sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    dup2(child_stdin, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // No other descriptor goes along: a simulator's own end of a line held
    // open by the program would keep the line from ever hanging up.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // A failed chdir exits with 126 and a failed execve with 127, so the two show apart in
    // exit_status.
    if (cwd && chdir(cwd) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Also here, so that a kill of the group right away reaches the child.
  setpgid(pid_, pid_);
  // Closing the parent's write ends is what lets reads reach end of file once the child closes its
  // own, which pump uses to tell that output is over.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close_fd(null_fd);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  set_nonblock(out_fd_);
  set_nonblock(err_fd_);
  if (piped_in) {
    close(in_pipe[0]);
    in_fd_ = in_pipe[1];
    set_nonblock(in_fd_);
    in_data_ = opts.stdin_data;
    // With hold_stdin and no data the write end stays open, so the child's reads wait instead of
    // seeing end of file.
    if (!opts.hold_stdin && in_data_.empty()) close_fd(in_fd_);
  }
  pump(0);
}

Child::~Child() {
  if (!done_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(in_fd_);
}

// Feeds standard input without SIGPIPE: a program may end before reading it.
static bool feed(int fd, const std::string& data, size_t* done) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool open = true;
  while (*done < data.size()) {
    ssize_t n = write(fd, data.data() + *done, data.size() - *done);
    if (n > 0) {
      *done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      timespec zero{};
      sigtimedwait(&pipe_only, nullptr, &zero);
      open = false;
    }
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return open;
}

// Returns false only once both output pipes have reached end of file or been closed; each readable
// pipe is drained until a read would block.
bool Child::pump(int wait_ms) {
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  const bool feeding = in_fd_ >= 0 && in_done_ < in_data_.size();
  pollfd p[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {feeding ? in_fd_ : -1, POLLOUT, 0}};
  poll(p, 3, wait_ms);
  // Standard input is closed once all of it is written or the reader is gone, so the child then
  // sees end of file.
  if (feeding && p[2].revents) {
    if (!feed(in_fd_, in_data_, &in_done_) || in_done_ == in_data_.size()) close_fd(in_fd_);
  }
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    int& fd = i == 0 ? out_fd_ : err_fd_;
    std::string& to = i == 0 ? res_.out : res_.err;
    if (fd < 0) continue;
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        to.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) close_fd(fd);
      break;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Child::wait_for_output(const std::string& text, int timeout_ms) {
  const double deadline = now_s() + timeout_ms / 1000.0;
  while (res_.out.find(text) == std::string::npos) {
    if (now_s() > deadline) return false;
    // With both pipes closed no more output can come, so the last check decides.
    if (!pump(20)) return res_.out.find(text) != std::string::npos;
  }
  return true;
}

void Child::send_signal(int sig) const {
  // Only the child itself gets the signal, not its process group.
  if (!done_ && pid_ > 0) kill(pid_, sig);
}

void Child::close_stdout() {
  pump(0);
  close_fd(out_fd_);
}

double Child::cpu_wait_seconds() const {
  if (done_) return res_.cpu_wait_seconds;
  return cpu_wait_s("/proc/" + std::to_string(pid_) + "/schedstat");
}

RunResult Child::finish(int timeout_ms) {
  if (done_) return res_;
  const double deadline = now_s() + timeout_ms / 1000.0;
  // On timeout the whole group is killed and the loop stops; the reap below then collects the
  // killed child.
  while (pump(50)) {
    if (now_s() > deadline) {
      res_.timed_out = true;
      kill(-pid_, SIGKILL);
      break;
    }
  }
  // Ended but not yet reaped, its figures are still there to read.
  siginfo_t ended{};
  // WNOWAIT leaves the child unreaped so its schedstat file still exists; the wait is retried when
  // interrupted.
  while (waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  res_.cpu_wait_seconds = cpu_wait_s("/proc/" + std::to_string(pid_) + "/schedstat");
  int status = 0;
  rusage ru{};
  wait4(pid_, &status, 0, &ru);
  done_ = true;
  close_fd(in_fd_);
  // What a grandchild (none expected) left in the pipes is not waited for.
  pump(0);
  res_.seconds = now_s() - start_s_;
  res_.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // Each field is set only for the matching kind of end, so the other keeps the value it had in
  // res_.
  if (WIFEXITED(status)) res_.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res_.term_signal = WTERMSIG(status);
  return res_;
}

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& opts) {
  Child child(argv, opts);
  return child.finish(opts.timeout_ms);
}

}  // namespace tsup
