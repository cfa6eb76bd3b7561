// Helpers shared by the tests: temporary folders, pseudo-terminal pairs
// published as ports, tty settings, and (child.h) running a program with
// captured output.
#pragma once
#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"

namespace tsup {

// A temporary directory removed (recursively) when it goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A pty pair; the test plays the peer on master(). The slave side is kept
// open by the pair so the port can be opened and closed repeatedly.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slave_path() const { return slave_path_; }
  // Writes all bytes to the master side.
  void send(const std::vector<uint8_t>& bytes) const;
  // Reads up to n bytes from the master, waiting at most timeout_ms in all.
  std::vector<uint8_t> recv(size_t n, int timeout_ms = 1000) const;
  // Reads whatever arrives until idle_ms pass without a byte.
  std::vector<uint8_t> drain(int idle_ms = 50) const;
  // Closes the master side: the peer hangs up.
  void close_master();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

// Sets ORVEX_PORT_DIR to a fresh directory for the scope; restores it after.
class PortDir {
 public:
  PortDir();
  ~PortDir();
  const std::string& path() const { return dir_.path(); }
  // Publishes target as a port with the given friendly name.
  void add(const std::string& friendly_name, const std::string& target) const;

 private:
  TempDir dir_;
  std::string old_;
  bool had_old_ = false;
};

// Replaces standard input (descriptor 0 and the stdin stream) for the scope:
// with the given bytes followed by end of input, or with a duplicate of fd
// (a pty slave, say; -1 leaves standard input closed).
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& data);
  explicit StdinFrom(int fd);
  ~StdinFrom();
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_ = -1;
};

// tty settings, the one set of helpers for every test and the campaign.
// The settings a tty has now (opened without becoming its controlling
// terminal); the optional form is empty where the tty cannot be opened or
// read (a line hung up).
termios tty_settings(const std::string& tty);
std::optional<termios> try_tty_settings(const std::string& tty);
termios tty_settings(int fd);
void set_tty_settings(int fd, const termios& t);
// Raw 8-bit line; at `speed` too unless it is B0.
void make_raw(int fd, speed_t speed = B0);
// Gives a tty settings the tool never sets (19200 baud, two stop bits and,
// with xon, software flow control), so that their restore at close shows;
// returns them as read back.
termios give_unusual_settings(const std::string& tty, bool xon = true);
// Flags, speeds and control characters alike.
bool same_settings(const termios& a, const termios& b);
// What differs ("" when nothing does), for a failure message.
std::string settings_difference(const termios& a, const termios& b);

// A simulated module or scripted peer stands in for hardware, which answers
// in its own time whatever load the host carries. The tool gives a peer
// 100 ms; a CPU hog can keep an ordinary thread off the processor longer
// than that, and the run would fail for the host's sake. Peer threads
// therefore run at a real-time priority where the system allows it (as
// they are otherwise, with one note on stderr); the tool itself does not.
//
// In the scope of a PeerPriority the calling thread has that priority, and
// threads it starts inherit it; at the end it gets its own back. Nothing may
// be forked in the scope: the child would inherit the priority too.
class PeerPriority {
 public:
  PeerPriority();
  ~PeerPriority();
  PeerPriority(const PeerPriority&) = delete;
  PeerPriority& operator=(const PeerPriority&) = delete;

 private:
  int policy_ = 0;
  int priority_ = 0;
  bool raised_ = false;
};
// Raises the calling thread for good: the first call in a peer's own thread.
void become_peer();
// Starts a simulated module (anything with start()) with peer priority.
template <class Module>
void start_peer(Module& module) {
  PeerPriority peer;
  module.start();
}

// Time bounds on a loaded machine. A bound the behaviour gives ("returns
// without waiting for the 100 ms time-out") holds for the time a thread ran
// or waited for the line or a clock; the time it was ready but kept off the
// processor by other load is scheduling slack, measured by the kernel, and
// left out. Where the kernel does not keep the figure, slack reads 0.
class Stopwatch {
 public:
  Stopwatch();  // measures the calling thread, from now
  double wall_ms() const;
  double slack_ms() const;
  double ms() const { return wall_ms() - slack_ms(); }

 private:
  double start_s_;
  double start_wait_s_;
};
// Seconds the calling thread has been kept waiting for a processor so far.
double thread_cpu_wait_s();

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
// Standard error of a failed run: one or more reason lines, each
// "orvex_flash: <text>\n", and nothing else.
bool only_reason_lines(const std::string& err);
// Replaces each "[<digits>]" that follows "(APP)(ERR)[name]" with "[#]".
std::string mask_log_lines(const std::string& text);

}  // namespace tsup
