/*
 * Test helpers built on POSIX calls: a temporary directory, a pty pair whose non-blocking master
 * the test drives, a port directory published through an environment variable, a scoped swap of
 * descriptor 0 and the stdin stream, termios helpers, real-time priority for peer threads, a
 * stopwatch that leaves out scheduler wait, and text checks on the tool's output. Each scoped type
 * restores in its destructor what its constructor changed. PortDir's destructor body restores the
 * variable first, and its TempDir member then removes the directory.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <stdio_ext.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace tsup {

TempDir::TempDir() {
  char tmpl[] = "/tmp/orvex_test_XXXXXX";
  // mkdtemp replaces the XXXXXX in the buffer itself, so tmpl holds the created path afterwards.
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // mkdtemp creates the directory as 0700; this widens it so other users can enter it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  // grantpt and unlockpt must succeed before the slave can be opened.
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("posix_openpt failed");
  slave_path_ = ptsname(master_);
  // O_NOCTTY keeps the slave from becoming the test process's controlling terminal.
  slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
  if (slave_ < 0) throw std::runtime_error("open slave failed");
  // Raw mode stops the line discipline from echoing or rewriting the bytes the peer exchanges.
  make_raw(slave_);
  int fl = fcntl(master_, F_GETFL);
  // With a non-blocking master, send, recv and drain never stall in read or write; they wait in
  // poll instead.
  fcntl(master_, F_SETFL, fl | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

void PtyPair::send(const std::vector<uint8_t>& bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{master_, POLLOUT, 0};
      // Waits up to 100 ms for room, then tries again; there is no overall deadline.
      poll(&p, 1, 100);
    } else {
      throw std::runtime_error("pty write failed");
    }
  }
}

std::vector<uint8_t> PtyPair::recv(size_t n, int timeout_ms) const {
  std::vector<uint8_t> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The remaining time is recomputed on every pass, so poll time-outs and interruptions still
    // end at the one deadline.
    if (left <= 0) break;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    uint8_t buf[4096];
    // Caps the read at what is still wanted, so the result never exceeds n bytes.
    size_t want = std::min(sizeof buf, n - out.size());
    ssize_t r = read(master_, buf, want);
    if (r > 0) out.insert(out.end(), buf, buf + r);
    else if (r < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  return out;
}

std::vector<uint8_t> PtyPair::drain(int idle_ms) const {
  std::vector<uint8_t> out;
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    // Each arriving chunk restarts the idle wait; the loop ends only after idle_ms pass with
    // nothing readable.
    if (poll(&p, 1, idle_ms) <= 0) break;
    uint8_t buf[4096];
    ssize_t r = read(master_, buf, sizeof buf);
    if (r > 0) out.insert(out.end(), buf, buf + r);
    else if (r < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  return out;
}

void PtyPair::close_master() {
  if (master_ >= 0) close(master_);
  // Setting -1 keeps the destructor from closing the descriptor a second time.
  master_ = -1;
}

PortDir::PortDir() {
  const char* old = std::getenv("ORVEX_PORT_DIR");
  // Records whether the variable was set, so the destructor can tell an unset variable from one
  // that was set.
  if (old) {
    had_old_ = true;
    old_ = old;
  }
  setenv("ORVEX_PORT_DIR", dir_.path().c_str(), 1);
}

PortDir::~PortDir() {
  if (had_old_) setenv("ORVEX_PORT_DIR", old_.c_str(), 1);
  else unsetenv("ORVEX_PORT_DIR");
}

void PortDir::add(const std::string& friendly_name, const std::string& target) const {
  std::string link = dir_.path() + "/" + friendly_name;
  // symlink does not replace an existing link, so a duplicate name throws.
  if (symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink failed");
}

static void reset_stdin_stream() {
  // Discards data the stdin stream buffered from the previous descriptor and clears its
  // end-of-file flag, so reads come from the new descriptor 0.
  __fpurge(stdin);
  clearerr(stdin);
}

StdinFrom::StdinFrom(const std::string& data) {
  // saved_ is -1 when descriptor 0 was closed; the destructor then leaves it closed.
  saved_ = dup(0);
  int p[2];
  if (pipe(p) != 0) throw std::runtime_error("pipe failed");
  if (!data.empty() && write(p[1], data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    throw std::runtime_error("stdin pipe write failed");
  // Closing the write end gives a reader end of input once the data has been read.
  close(p[1]);
  dup2(p[0], 0);
  close(p[0]);
  reset_stdin_stream();
}

StdinFrom::StdinFrom(int fd) {
  saved_ = dup(0);
  if (fd >= 0) dup2(fd, 0);
  else close(0);
  reset_stdin_stream();
}

StdinFrom::~StdinFrom() {
  // Purging first keeps the replacement's buffered bytes from being read after the original input
  // is back.
  reset_stdin_stream();
  if (saved_ >= 0) {
    dup2(saved_, 0);
    close(saved_);
  } else {
    close(0);
  }
}

std::optional<termios> try_tty_settings(const std::string& tty) {
  // O_NONBLOCK keeps the open from waiting on the line, and O_NOCTTY keeps the tty from becoming
  // the controlling terminal.
  int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  termios t{};
  bool ok = tcgetattr(fd, &t) == 0;
  close(fd);
  if (!ok) return std::nullopt;
  return t;
}

termios tty_settings(const std::string& tty) {
  std::optional<termios> t = try_tty_settings(tty);
  if (!t) throw std::runtime_error("cannot read the settings of " + tty);
  return *t;
}

termios tty_settings(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) throw std::runtime_error("tcgetattr failed");
  return t;
}

void set_tty_settings(int fd, const termios& t) {
  if (tcsetattr(fd, TCSANOW, &t) != 0) throw std::runtime_error("tcsetattr failed");
}

void make_raw(int fd, speed_t speed) {
  termios t = tty_settings(fd);
  cfmakeraw(&t);
  // B0 keeps the speed the tty already had.
  if (speed != B0) {
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
  }
  set_tty_settings(fd, t);
}

termios give_unusual_settings(const std::string& tty, bool xon) {
  int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("cannot open " + tty);
  try {
    termios t = tty_settings(fd);
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    t.c_cflag |= CSTOPB;
    if (xon) t.c_iflag |= IXON;
    set_tty_settings(fd, t);
    // The settings are read back, so the caller gets what the driver kept rather than what was
    // asked for.
    t = tty_settings(fd);
    close(fd);
    return t;
  } catch (...) {
    close(fd);
    throw;
  }
}

std::string settings_difference(const termios& a, const termios& b) {
  std::string diff;
  // Appends one entry per differing field in octal; for example, c_iflag values 02 and 0 give
  // "c_iflag 02 vs 00; ".
  auto field = [&diff](const char* name, unsigned long x, unsigned long y) {
    if (x == y) return;
    char line[96];
    std::snprintf(line, sizeof line, "%s 0%lo vs 0%lo; ", name, x, y);
    diff += line;
  };
  field("c_iflag", a.c_iflag, b.c_iflag);
  field("c_oflag", a.c_oflag, b.c_oflag);
  field("c_cflag", a.c_cflag, b.c_cflag);
  field("c_lflag", a.c_lflag, b.c_lflag);
  field("input speed", cfgetispeed(&a), cfgetispeed(&b));
  field("output speed", cfgetospeed(&a), cfgetospeed(&b));
  // Every one of the NCCS control characters is compared.
  for (size_t i = 0; i < NCCS; ++i) {
    std::string name = "c_cc[" + std::to_string(i) + "]";
    field(name.c_str(), a.c_cc[i], b.c_cc[i]);
  }
  return diff;
}

bool same_settings(const termios& a, const termios& b) { return settings_difference(a, b).empty(); }

namespace {

// Any real-time priority is above every ordinary thread, the CPU hog's too.
constexpr int PEER_PRIORITY = 20;

// Asks for SCHED_RR at PEER_PRIORITY; on failure the note is printed once per process, and the
// call returns false.
bool set_peer_priority() {
  sched_param p{};
  p.sched_priority = PEER_PRIORITY;
  int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &p);
  if (rc != 0) {
    static std::once_flag noted;
    std::call_once(noted, [rc] {
      std::fprintf(stderr, "note: simulated peers at ordinary priority (%s): heavy load may fail runs\n",
                   std::strerror(rc));
    });
  }
  return rc == 0;
}

}  // namespace

PeerPriority::PeerPriority() {
  sched_param p{};
  // If the current policy cannot be read, raised_ stays false and the destructor changes nothing.
  if (pthread_getschedparam(pthread_self(), &policy_, &p) != 0) return;
  priority_ = p.sched_priority;
  raised_ = set_peer_priority();
}

PeerPriority::~PeerPriority() {
  if (!raised_) return;
  sched_param p{};
  p.sched_priority = priority_;
  pthread_setschedparam(pthread_self(), policy_, &p);
}

void become_peer() { set_peer_priority(); }

// The figure comes from the calling thread's own schedstat file.
double thread_cpu_wait_s() { return cpu_wait_s("/proc/thread-self/schedstat"); }

// Both starting points belong to the constructing thread, so slack_ms is only meaningful when it
// is called from that same thread.
Stopwatch::Stopwatch() : start_s_(now_s()), start_wait_s_(thread_cpu_wait_s()) {}

double Stopwatch::wall_ms() const { return (now_s() - start_s_) * 1000.0; }

double Stopwatch::slack_ms() const { return (thread_cpu_wait_s() - start_wait_s_) * 1000.0; }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // The extra parentheses stop the line from parsing as a function declaration; a file that cannot
  // be opened yields an empty vector.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool only_reason_lines(const std::string& err) {
  // The trailing newline guarantees that find always finds one, so each step lands on the next
  // line's start or on size(). 13 is the length of "orvex_flash: "; for example, "orvex_flash:
  // a\nx\n" fails on its second line.
  if (err.empty() || err.back() != '\n') return false;
  for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1)
    if (err.compare(at, 13, "orvex_flash: ") != 0) return false;
  return true;
}

std::string mask_log_lines(const std::string& text) {
  // Example: "(APP)(ERR)[flash][42] x" becomes "(APP)(ERR)[flash][#] x".
  static const std::string prefix = "(APP)(ERR)[";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(prefix, pos);
    if (hit == std::string::npos) break;
    size_t name_end = text.find(']', hit + prefix.size());
    // If there is no "]" or it is not followed by "[", the text is copied through the prefix and
    // the search goes on after it.
    if (name_end == std::string::npos || name_end + 1 >= text.size() || text[name_end + 1] != '[') {
      out.append(text, pos, hit + prefix.size() - pos);
      pos = hit + prefix.size();
      continue;
    }
    size_t num = name_end + 2, num_end = num;
    while (num_end < text.size() && text[num_end] >= '0' && text[num_end] <= '9') ++num_end;
    // If there are no digits or no closing "]", the text is copied through the name's "]" and the
    // scan continues there.
    if (num_end == num || num_end >= text.size() || text[num_end] != ']') {
      out.append(text, pos, name_end + 1 - pos);
      pos = name_end + 1;
      continue;
    }
    // Copies up to and including the "[" before the digits, which are then replaced by "#]".
    out.append(text, pos, num - pos);
    out += "#]";
    pos = num_end + 1;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace tsup
