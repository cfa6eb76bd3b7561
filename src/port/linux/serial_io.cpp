// The POSIX port's byte I/O: reads and writes against their time-outs, and
// the wait for written bytes to have had their time on the wire.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "port/linux/linux_serial.h"

constexpr int64_t NS_PER_S = 1000000000LL;

// Records the cause; -1 is the read's failure.
static int read_failed(int error) {
  linux_serial_fail(error);
  return -1;
}

int qd_serial_read_byte(qd_serial_port* port, uint8_t* byte) {
  if (!port) return read_failed(EBADF);
  // Bytes already taken from the line are handed out first; each byte still
  // waits at most the read time-out of its own.
  if (port->rx_pos < port->rx_len) {
    *byte = port->rx_buf[port->rx_pos++];
    return 1;
  }
  int64_t deadline = -1;
  for (;;) {
    ssize_t n = read(port->fd, port->rx_buf, sizeof port->rx_buf);
    if (n > 0) {
      port->rx_len = static_cast<size_t>(n);
      port->rx_pos = 1;
      *byte = port->rx_buf[0];
      return 1;
    }
    if (n == 0) return read_failed(EIO);  // hang-up
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return read_failed(errno);
    if (deadline < 0) deadline = linux_now_ms() + port->read_timeout_ms;
    int64_t left = deadline - linux_now_ms();
    if (left <= 0) return 0;
    pollfd p{port->fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return read_failed(errno);
    }
    if (r == 0) return 0;
    if (!(p.revents & POLLIN)) return read_failed(EIO);  // hang-up or error without data
  }
}

// A write returns once its bytes have had their time on the wire, as a
// Windows write does: with no acknowledgement to wait for (built-in UART), a
// later read's time-out or a rate change must not overtake bytes still queued
// in the driver, the adapter or a pseudo-terminal.
static void wait_for_wire(const qd_serial_port* port, const timespec& start, size_t size) {
  if (port->baud_rate == 0 || size == 0) return;
  int64_t ns = static_cast<int64_t>(size) * SERIAL_BITS_PER_BYTE * NS_PER_S / port->baud_rate;
  timespec until = start;
  until.tv_sec += static_cast<time_t>(ns / NS_PER_S);
  until.tv_nsec += static_cast<long>(ns % NS_PER_S);
  if (until.tv_nsec >= NS_PER_S) {
    until.tv_sec += 1;
    until.tv_nsec -= NS_PER_S;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

bool qd_serial_write_all(qd_serial_port* port, const uint8_t* data, size_t size) {
  if (!port) return linux_serial_fail(EBADF);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int64_t deadline = linux_now_ms() + port->write_timeout_ms;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(port->fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return linux_serial_fail(errno);
    int64_t left = deadline - linux_now_ms();
    if (left <= 0) return linux_serial_fail(ETIMEDOUT);
    pollfd p{port->fd, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return linux_serial_fail(errno);
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) return linux_serial_fail(EIO);
  }
  wait_for_wire(port, start, size);
  return true;
}
