// Programs run by the tests with their output captured: in one go
// (run_process) or in the background (Child), so that a test can act while
// one runs (signal it, start a second one) and then collect its exit status,
// output, wall time and CPU time. Safe while simulator threads run: all the
// child needs is prepared before the fork.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace tsup {

struct RunResult {
  int exit_status = -1;  // exit code (0..255), or -1 if ended by a signal
  int term_signal = 0;
  std::string out;         // stdout
  std::string err;         // stderr
  double seconds = 0;      // wall time
  double cpu_seconds = 0;  // user + system time of the child
  // Time its main thread (a single-threaded program's all) was ready to run
  // but kept off the processor by other load: scheduling slack, see
  // Stopwatch in test_support.h. 0 where the kernel keeps no such figure.
  double cpu_wait_seconds = 0;
  bool timed_out = false;  // killed after the time limit
};

struct RunOptions {
  std::string cwd;               // empty: inherit
  std::string stdin_data;        // fed then closed; empty: /dev/null
  bool hold_stdin = false;       // instead an open, empty pipe until the end
  std::vector<std::string> env;  // NAME=VALUE entries added or replaced
  int timeout_ms = 60000;        // run_process: killed past this
};

class Child {
 public:
  // argv[0] is a path, or a name looked up on PATH.
  explicit Child(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~Child();  // kills a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Collects output until text appears in stdout; false when the child ends
  // or timeout_ms pass first.
  bool wait_for_output(const std::string& text, int timeout_ms);
  void send_signal(int sig) const;
  // Closes the reading end of the program's standard output, as a reader
  // that went away (`| head`) does: its later writes fail.
  void close_stdout();
  // The child's cpu_wait_seconds so far.
  double cpu_wait_seconds() const;
  // Waits for the end; past timeout_ms the child is killed (timed_out).
  RunResult finish(int timeout_ms);
  const std::string& out() const { return res_.out; }

 private:
  bool pump(int wait_ms);  // false once stdout and stderr are closed
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::string in_data_;
  size_t in_done_ = 0;
  double start_s_ = 0;
  bool done_ = false;
  RunResult res_;
};

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Monotonic clock, in seconds.
double now_s();
// The wait for a processor in a schedstat file of /proc, in seconds; 0 where
// there is none.
double cpu_wait_s(const std::string& schedstat_path);

}  // namespace tsup
