// The POSIX port's line: the exclusive open, the termios settings saved,
// set and put back, the rate, the close and the release on an interruption.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "os/os.h"
#include "port/linux/linux_serial.h"

#if defined(__linux__) && defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)
#define QD_HAVE_LOW_LATENCY 1
#endif

static int last_error = 0;

// How long a failure on a hardware port waits for an unplug to show.
constexpr int UNPLUG_SETTLE_TRIES = 20;
constexpr long UNPLUG_SETTLE_STEP_NS = 10000000L;  // 10 ms

// The port an interruption must put back and release: set from the open on
// (its settings go back once they are saved), cleared before it is closed.
static std::atomic<qd_serial_port*> interrupt_port{nullptr};
static_assert(std::atomic<qd_serial_port*>::is_always_lock_free, "used from a signal handler");

bool linux_serial_fail(int error) {
  last_error = error;
  return false;
}

int qd_serial_last_error() { return last_error; }

int64_t linux_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Modem-control requests that the device does not support (a pseudo-terminal)
// are skipped rather than failing the open.
bool modem_ioctl(int fd, unsigned long req, int bits) {
  if (ioctl(fd, req, &bits) == 0) return true;
  if (errno == ENOTTY || errno == EINVAL) return true;
  return linux_serial_fail(errno);
}

speed_t speed_constant(uint32_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
#ifdef B460800
    case 460800: return B460800;
#endif
#ifdef B500000
    case 500000: return B500000;
#endif
#ifdef B576000
    case 576000: return B576000;
#endif
#ifdef B921600
    case 921600: return B921600;
#endif
#ifdef B1000000
    case 1000000: return B1000000;
#endif
#ifdef B1152000
    case 1152000: return B1152000;
#endif
#ifdef B1500000
    case 1500000: return B1500000;
#endif
#ifdef B2000000
    case 2000000: return B2000000;
#endif
#ifdef B3000000
    case 3000000: return B3000000;
#endif
    default: return B0;
  }
}

// USB serial adapters hold short answers back for a latency timer (16 ms on
// a common family) unless the driver is asked for low latency, and every
// request/answer exchange would pay it. Devices without the request (ptys,
// ACM modems) are left as they are.
void request_low_latency(qd_serial_port* port) {
#ifdef QD_HAVE_LOW_LATENCY
  serial_struct ss{};
  if (ioctl(port->fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY)) return;
  ss.flags |= ASYNC_LOW_LATENCY;
  if (ioctl(port->fd, TIOCSSERIAL, &ss) == 0) port->low_latency_set = true;
#else
  (void)port;
#endif
}

// Puts the flag back as it was before the open. System calls only.
void restore_low_latency(const qd_serial_port* port) {
#ifdef QD_HAVE_LOW_LATENCY
  if (!port->low_latency_set) return;
  serial_struct ss{};
  if (ioctl(port->fd, TIOCGSERIAL, &ss) != 0) return;
  ss.flags &= ~static_cast<int>(ASYNC_LOW_LATENCY);
  ioctl(port->fd, TIOCSSERIAL, &ss);
#else
  (void)port;
#endif
}

// System calls only: the interruption's release uses it too.
void restore_saved(const qd_serial_port* port) {
  restore_low_latency(port);
  if (!port->have_settings.load()) return;
  if (!kernel_line_restore(port->fd, &port->saved_kernel_line)) tcsetattr(port->fd, TCSANOW, &port->saved_tio);
  if (port->have_modem) {
    int bits = port->saved_modem;
    ioctl(port->fd, TIOCMSET, &bits);
  }
}

// Runs in the signal's context: system calls only. The settings go back
// before the close, and the lock goes with the descriptor.
void release_interrupt_port() {
  qd_serial_port* port = interrupt_port.exchange(nullptr);
  if (!port) return;
  restore_saved(port);
  if (port->exclusive_set) ioctl(port->fd, TIOCNXCL);
  close(port->fd);
}

// Exclusive mode another holder of the tty had set is theirs: this tool
// clears only what it set. Where the mode cannot be read, it counts as unset.
bool exclusive_already_set(int fd) {
#ifdef TIOCGEXCL
  int on = 0;
  return ioctl(fd, TIOCGEXCL, &on) == 0 && on != 0;
#else
  (void)fd;
  return false;
#endif
}

// A USB adapter's tty stays open after an unplug, hung up; its kernel
// device is gone at once. A pseudo-terminal has no such entry.
void note_sysfs_entry(qd_serial_port* port) {
  struct stat st {};
  if (fstat(port->fd, &st) != 0 || !S_ISCHR(st.st_mode)) return;
  char entry[sizeof port->sysfs_entry];
  std::snprintf(entry, sizeof entry, "/sys/dev/char/%u:%u", major(st.st_rdev), minor(st.st_rdev));
  if (access((std::string(entry) + "/device").c_str(), F_OK) == 0)
    std::snprintf(port->sysfs_entry, sizeof port->sysfs_entry, "%s", entry);
}

bool set_speed(termios* t, speed_t speed) {
  if (cfsetispeed(t, speed) != 0 || cfsetospeed(t, speed) != 0) return linux_serial_fail(errno);
  return true;
}

}  // namespace

qd_serial_port* qd_serial_open(const qd_serial_device* device) {
  if (!device || device->identity.empty()) {
    linux_serial_fail(ENOENT);
    return nullptr;
  }
  // Non-blocking so that a modem line that never comes up cannot hang the open;
  // reads and writes wait with poll.
  int fd = open(device->identity.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    linux_serial_fail(errno);
    return nullptr;
  }
  // Exclusive: the lock holds between any two processes that take it, the
  // tty's exclusive mode also stops programs that do not lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    linux_serial_fail(errno);
    close(fd);
    return nullptr;
  }
  qd_serial_port* port = new qd_serial_port;
  port->fd = fd;
  if (isatty(fd) && !exclusive_already_set(fd)) port->exclusive_set = ioctl(fd, TIOCEXCL) == 0;
  // From here an interruption releases the port (detection's open test too).
  qd_set_interrupt_release(release_interrupt_port);
  interrupt_port.store(port);
  request_low_latency(port);
  note_sysfs_entry(port);
  return port;
}

bool qd_serial_gone(const qd_serial_port* port) {
  if (!port || port->sysfs_entry[0] == '\0') return false;
  // An unplug stops the driver first, hangs the tty up next and removes the
  // device last; a failure seen at the start of that waits for the rest.
  const bool hang_up_like = last_error == EIO || last_error == ENODEV || last_error == ENXIO || last_error == EPIPE;
  for (int tries = hang_up_like ? UNPLUG_SETTLE_TRIES : 1;;) {
    struct stat st {};
    if (stat(port->sysfs_entry, &st) != 0 && errno == ENOENT) return true;
    // A hung-up tty refuses every request with EIO. With the modem lines
    // ignored, nothing but the device's going hangs a hardware port up.
    termios t{};
    if (tcgetattr(port->fd, &t) != 0 && errno == EIO) return true;
    if (--tries == 0) return false;
    timespec pause{0, UNPLUG_SETTLE_STEP_NS};
    nanosleep(&pause, nullptr);
  }
}

bool qd_serial_save_settings(qd_serial_port* port) {
  if (!port) return linux_serial_fail(EBADF);
  if (tcgetattr(port->fd, &port->saved_tio) != 0) return linux_serial_fail(errno);
  kernel_line_save(port->fd, &port->saved_kernel_line);
  int bits = 0;
  if (ioctl(port->fd, TIOCMGET, &bits) == 0) {
    port->have_modem = true;
    port->saved_modem = bits;
  } else if (errno != ENOTTY && errno != EINVAL) {
    return linux_serial_fail(errno);
  }
  port->have_settings.store(true);
  return true;
}

bool qd_serial_configure(qd_serial_port* port, const qd_serial_line* line) {
  if (!port || !line) return linux_serial_fail(EINVAL);
  termios t{};
  if (tcgetattr(port->fd, &t) != 0) return linux_serial_fail(errno);
  // Raw binary line. No software flow control on any port: it would swallow
  // the 0x11 and 0x13 bytes of the protocol.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                                      INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // With the port non-blocking, VMIN 1 makes an empty read say EAGAIN, so
  // that 0 bytes read means the line hung up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  speed_t speed = speed_constant(line->baud_rate);
  if (speed == B0) return linux_serial_fail(EINVAL);
  if (!set_speed(&t, speed)) return false;
  if (tcsetattr(port->fd, TCSANOW, &t) != 0) return linux_serial_fail(errno);
  port->baud_rate = line->baud_rate;
  if (!modem_ioctl(port->fd, line->dtr_on ? TIOCMBIS : TIOCMBIC, TIOCM_DTR)) return false;
  if (!modem_ioctl(port->fd, TIOCMBIC, TIOCM_RTS)) return false;
  // Time-outs are kept by the read and write calls themselves (poll).
  port->read_timeout_ms = line->read_timeout_ms;
  port->write_timeout_ms = line->write_timeout_ms;
  // A freshly opened port starts empty: drop what arrived before.
  tcflush(port->fd, TCIFLUSH);
  return true;
}

bool qd_serial_set_rate(qd_serial_port* port, uint32_t baud_rate) {
  if (!port) return linux_serial_fail(EBADF);
  // Bytes still in the driver would otherwise leave at the new rate.
  tcdrain(port->fd);
  speed_t speed = speed_constant(baud_rate);
  if (speed != B0) {
    termios t{};
    if (tcgetattr(port->fd, &t) != 0) return linux_serial_fail(errno);
    if (!set_speed(&t, speed)) return false;
    if (tcsetattr(port->fd, TCSANOW, &t) != 0) return linux_serial_fail(errno);
  } else if (!kernel_line_set_rate(port->fd, baud_rate)) {
    return linux_serial_fail(baud_rate == 0 ? EINVAL : errno);
  }
  port->baud_rate = baud_rate;
  return true;
}

void qd_serial_restore_settings(qd_serial_port* port) {
  if (!port || !port->have_settings.load()) return;
  restore_saved(port);
}

bool qd_serial_close(qd_serial_port* port) {
  if (!port) return true;
  qd_serial_port* expected = port;
  interrupt_port.compare_exchange_strong(expected, nullptr);
  restore_low_latency(port);
  if (port->exclusive_set) ioctl(port->fd, TIOCNXCL);  // the tty may outlive us
  flock(port->fd, LOCK_UN);
  bool ok = close(port->fd) == 0;
  if (!ok) linux_serial_fail(errno);
  delete port;
  return ok;
}
