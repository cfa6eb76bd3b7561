// What the Linux serial backend's files share: the open port's record.
#pragma once
#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "port/linux/kernel_line.h"
#include "port/serial_device.h"

struct qd_serial_port {
  int fd = -1;
  // Read by the interruption's release too: set once the saved settings are whole.
  std::atomic<bool> have_settings{false};
  bool exclusive_set = false;  // this tool turned the tty's exclusive mode on
  termios saved_tio{};
  kernel_line_record saved_kernel_line{};  // keeps a rate that has no speed constant
  bool have_modem = false;
  int saved_modem = 0;
  uint32_t baud_rate = 0;  // line rate in force, for the time a write takes on the wire
  uint32_t read_timeout_ms = 0;
  uint32_t write_timeout_ms = 0;
  bool low_latency_set = false;  // the driver's low-latency flag was turned on at open
  // The kernel's entry for the device (/sys/dev/char/M:m), kept when a
  // driver's device stands behind it: it goes when the device is removed.
  char sysfs_entry[48] = "";
  // Received bytes not yet handed out.
  uint8_t rx_buf[4096];
  size_t rx_len = 0;
  size_t rx_pos = 0;
};

// Records the cause of a failure for qd_serial_last_error; returns false.
bool linux_serial_fail(int error);
// Milliseconds of the monotonic clock, for the I/O deadlines.
int64_t linux_now_ms();
