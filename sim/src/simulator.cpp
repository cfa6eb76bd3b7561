// The line transport: puts the module model behind a pseudo-terminal (or an
// attached tty), reads the rate the tool set on the port, moves bytes each
// way when the model says they are due, watches the port's opens and closes,
// and runs all of it on one thread.
#include "orvex_sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "orvex_sim/module_model.h"
#include "orvex_sim/rate_trace.h"
#include "tty_line.h"

namespace orvex_sim {
namespace {

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

constexpr double MAX_WAIT_S = 0.5;
// How long before an answer is due the loop stops sleeping.
constexpr double ANSWER_SPIN_S = 200e-6;

}  // namespace

struct Simulator::Impl {
  explicit Impl(SimConfig c) : cfg(std::move(c)) {}

  SimConfig cfg;
  // Powered on at start(), or earlier by a look at it (or a preload).
  mutable std::optional<ModuleModel> powered;
  bool absent = false;  // no board behind the port: bytes in are dropped

  // A board put in: its power-on state, whatever a killed run had left
  // behind on the one before; the flash goes with it.
  void power_on() {
    std::vector<uint8_t> kept = model().flash();
    SimConfig fresh = cfg;
    fresh.start_left_fast = false;
    powered.emplace(fresh);
    model().set_flash(0, kept);
  }
  ModuleModel& model() const {
    if (!powered) powered.emplace(cfg);
    return *powered;
  }
  mutable std::mutex mu;
  std::thread thread;
  bool running = false;
  bool stop_requested = false;

  int master = -1;  // our end: pty master, or the attached tty
  int slave = -1;   // kept open so the port can be opened and closed freely
  int inotify_fd = -1;
  int wake_r = -1, wake_w = -1;
  bool attached = false;
  std::string tty, link;

  std::unique_ptr<RateTrace> rate_trace;

  // The rate the tool's side runs at: what it set on the pty. On an attached
  // line the far side cannot be seen, so it is taken to match. Behind an
  // emulated adapter it is the rate the guest's driver asked for, and a real
  // adapter's divisor makes that a near rate (115384 for 115200), which a
  // UART reads as its own.
  uint32_t tool_rate() const {
    uint32_t rate = model().line_rate();
    if (!attached && !tty_get_rate(slave, &rate)) rate = 0;
    if (rate_trace && rate != 0) {
      rate = rate_trace->asked_rate(rate);
      if (rates_agree(rate, model().line_rate())) rate = model().line_rate();
    }
    return rate;
  }

  void receive() {
    uint8_t buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0 || absent) return;
    model().receive(buf, static_cast<size_t>(n), now_s(), tool_rate());
    if (model().hung_up()) {
      close(master);
      master = -1;
    }
  }

  void port_events() {
    alignas(inotify_event) char buf[4096];
    ssize_t n = read(inotify_fd, buf, sizeof buf);
    for (char* p = buf; n > 0 && p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->mask & IN_OPEN) model().port_opened();
      if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) model().port_closed();
      p += sizeof(inotify_event) + e->len;
    }
  }

  // Writes the answers that are due; stops when the line is full.
  void transmit(double now) {
    while (master >= 0) {
      const LineOutput* o = model().next_output(now);
      if (!o) break;
      ssize_t w = o->bytes.empty() ? 0 : write(master, o->bytes.data(), o->bytes.size());
      if (w < 0) break;  // full: wait for the line
      const bool whole = static_cast<size_t>(w) == o->bytes.size();
      const uint32_t rate_after = o->rate_after;
      model().consume(static_cast<size_t>(w));
      if (!whole) break;
      if (rate_after && attached) {
        tty_drain(master);
        tty_set_rate(master, rate_after);
      }
    }
  }

  void loop() {
    std::unique_lock<std::mutex> lk(mu);
    while (!stop_requested) {
      double now = now_s();
      double next = model().advance(now);
      transmit(now);
      // An answer goes out on its time: the wait ends a little before it is
      // due, and the last stretch is spent polling for room on the line,
      // which returns at once. A timer alone wakes tens of microseconds
      // late on a virtual machine, for every answer; polling the whole wait
      // would keep this thread (a real-time one in the tests) on a processor
      // the tool and the kernel's pty work need. An answer the line had no
      // room for is due already, so it is polled for too.
      const double t = now_s();
      const LineOutput* pending = master >= 0 ? model().next_output(HUGE_VAL) : nullptr;
      const bool due_soon = pending && pending->due - t <= ANSWER_SPIN_S;
      double wait = MAX_WAIT_S;
      if (next != 0) wait = std::clamp(next - t, 0.0, MAX_WAIT_S);
      if (pending && !due_soon) wait = std::min(wait, pending->due - ANSWER_SPIN_S - t);
      timespec timeout{static_cast<time_t>(wait), static_cast<long>((wait - std::floor(wait)) * 1e9)};
      pollfd p[3];
      int np = 0;
      p[np++] = {wake_r, POLLIN, 0};
      int mi = -1, ii = -1;
      if (master >= 0) {
        mi = np;
        p[np++] = {master, static_cast<short>(POLLIN | (due_soon ? POLLOUT : 0)), 0};
      }
      if (inotify_fd >= 0) {
        ii = np;
        p[np++] = {inotify_fd, POLLIN, 0};
      }
      lk.unlock();
      int r = ppoll(p, static_cast<nfds_t>(np), &timeout, nullptr);
      lk.lock();
      if (r <= 0) continue;
      if (p[0].revents) {
        char c[16];
        while (read(wake_r, c, sizeof c) > 0) {
        }
      }
      // Opens and closes first: bytes waiting behind a close and a reopen are
      // the new user's far more often than the old one's.
      if (ii >= 0 && (p[ii].revents & POLLIN)) port_events();
      if (mi >= 0 && master >= 0 && (p[mi].revents & POLLIN)) receive();
      if (mi >= 0 && master >= 0 && (p[mi].revents & (POLLHUP | POLLERR)) && attached && !(p[mi].revents & POLLIN)) {
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lk.lock();
      }
    }
  }

  void open_line() {
    const uint32_t rate = model().line_rate();
    if (!cfg.attach_tty.empty()) {
      master = open(cfg.attach_tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (master < 0) throw std::runtime_error("cannot open " + cfg.attach_tty + ": " + std::strerror(errno));
      if (!tty_set_raw(master, rate)) throw std::runtime_error("cannot configure " + cfg.attach_tty);
      attached = true;
      tty = cfg.attach_tty;
      return;
    }
    if (!cfg.rate_trace.empty()) rate_trace = std::make_unique<RateTrace>(cfg.rate_trace);
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
      throw std::runtime_error("cannot create a pseudo-terminal");
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
    tty = name;
    slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) throw std::runtime_error("cannot open " + tty);
    // The port's settings start where the module's line is (a killed run
    // leaves both at the fast rate).
    if (!tty_set_raw(slave, rate)) throw std::runtime_error("cannot configure " + tty);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // Opens of the port by others, seen on the pty's device node (our own
    // open above comes before the watch).
    inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd >= 0) inotify_add_watch(inotify_fd, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    if (!cfg.port_dir.empty()) {
      link = cfg.port_dir + "/" + cfg.friendly_name;
      unlink(link.c_str());
      if (symlink(tty.c_str(), link.c_str()) != 0)
        throw std::runtime_error("cannot publish " + link + ": " + std::strerror(errno));
    }
  }

  void close_all() {
    if (!link.empty()) unlink(link.c_str());
    link.clear();
    for (int* fd : {&master, &slave, &inotify_fd, &wake_r, &wake_w}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
};

Simulator::Simulator(SimConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

Simulator::~Simulator() { stop(); }

void Simulator::start() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lk(m.mu);
  if (m.running) return;
  int pipefd[2];
  if (pipe2(pipefd, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  m.wake_r = pipefd[0];
  m.wake_w = pipefd[1];
  try {
    m.open_line();
  } catch (...) {
    m.close_all();
    throw;
  }
  m.stop_requested = false;
  m.running = true;
  m.thread = std::thread([&m] { m.loop(); });
}

void Simulator::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lk(m.mu);
    if (!m.running) return;
    m.stop_requested = true;
    if (m.wake_w >= 0) {
      char c = 1;
      (void)!write(m.wake_w, &c, 1);
    }
  }
  m.thread.join();
  std::lock_guard<std::mutex> lk(m.mu);
  m.running = false;
  m.close_all();
}

void Simulator::set_present(bool present) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lk(m.mu);
  if (present == !m.absent) return;
  // Going: what it had still to send goes with it. Coming: powered on.
  m.power_on();
  m.absent = !present;
  if (m.wake_w >= 0) {
    char c = 1;
    (void)!write(m.wake_w, &c, 1);
  }
}

bool Simulator::present() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return !impl_->absent;
}

std::string Simulator::tty_path() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->tty;
}

std::string Simulator::port_path() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->link;
}

std::vector<uint8_t> Simulator::flash() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->model().flash();
}

void Simulator::set_flash(uint32_t offset, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->model().set_flash(offset, bytes);
}

std::vector<uint8_t> Simulator::memory(uint32_t addr, size_t len) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->model().memory(addr, len);
}

uint32_t Simulator::reg(uint32_t addr) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->model().reg(addr);
}

uint32_t Simulator::line_rate() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->model().line_rate();
}

bool Simulator::programmer_running() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->model().programmer_running();
}

Stats Simulator::stats() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->model().stats();
}

bool Simulator::wait_idle(int timeout_ms) const {
  const Impl& m = *impl_;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Bytes the tool wrote reach our end through the kernel's buffer work,
  // which no ioctl shows and a busy machine can hold back for milliseconds:
  // idle counts only once it has lasted a while.
  const auto settle = std::chrono::milliseconds(10);
  int quiet = 0;
  auto quiet_since = Clock::now();
  while (Clock::now() < deadline) {
    bool idle;
    {
      std::lock_guard<std::mutex> lk(m.mu);
      int pending = 0;
      if (m.master >= 0 && ioctl(m.master, FIONREAD, &pending) != 0) pending = 0;
      idle = m.model().idle() && pending == 0;
    }
    if (!idle || quiet == 0) quiet_since = Clock::now();
    quiet = idle ? quiet + 1 : 0;
    if (quiet >= 3 && Clock::now() - quiet_since >= settle) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace orvex_sim
