// Serial port layer: the one current port, its byte I/O behind the bus
// control entry, rate changes and the close that puts the port's own
// settings back. The operating system work is behind the serial-device seam.
#include "port/port.h"

#include "common/console.h"
#include "common/diag.h"
#include "common/status.h"
#include "port/port_report.h"

// Lets the restored settings reach the device before it is closed.
constexpr uint32_t PORT_CLOSE_SETTLE_MS = 100;

static qd_serial_port* port_handle = nullptr;
static int port_os_error = 0;
static uint32_t port_rate = 0;
static uint32_t port_bytes_sent = 0;
static uint32_t port_bytes_received = 0;
// Every port's bytes since the process began: a run's traffic, detection included.
static uint64_t total_bytes_sent = 0;
static uint64_t total_bytes_received = 0;
// The device of the open port (or of the one open last).
static qd_serial_device port_device;
static bool port_gone = false;

// Keeps the backend's cause of the failure just seen.
static void note_os_error() { port_os_error = qd_serial_last_error(); }

int qd_port_last_os_error() { return port_os_error; }

// After a failure: a device that went away says so once, on standard error.
static void check_gone() {
  if (port_gone || !port_handle || !qd_serial_gone(port_handle)) return;
  port_gone = true;
  diag_reason("%s is gone: the device was unplugged (or lost its power) during the run",
              qd_port_current_name().c_str());
}

bool qd_port_device_gone() { return port_gone; }

uint32_t qd_uart_rate() { return port_handle ? port_rate : 0; }
uint32_t qd_uart_bytes_sent() { return port_bytes_sent; }
uint32_t qd_uart_bytes_received() { return port_bytes_received; }
uint64_t qd_port_total_bytes_sent() { return total_bytes_sent; }
uint64_t qd_port_total_bytes_received() { return total_bytes_received; }
const qd_serial_device* qd_uart_device() { return port_handle ? &port_device : nullptr; }

int8_t qd_uart_init(uint8_t port, uint8_t debugger_port, const qd_serial_device* device) {
  // Only one port at a time: a port still open here would keep its lock.
  if (port_handle) qd_uart_deinit();

  qd_serial_device found;
  if (!device && qd_serial_find(port, &found)) device = &found;
  port_report_attempt(port, device);
  qd_serial_port* p = device ? qd_serial_open(device) : nullptr;
  if (!p) {
    note_os_error();
    port_report_failed("open", port_os_error);
    QD_LOG_ERR("Could not open port\n");
    return QD_ERR_PORT;
  }
  if (!qd_serial_save_settings(p)) {
    note_os_error();
    port_report_failed("set up", port_os_error);
    QD_LOG_ERR("Could not Set Port Settings\n");
    qd_serial_close(p);
    return QD_ERR_PORT;
  }
  // From here a failure puts the saved settings back and closes the port,
  // so no half-configured port stays open (or locked).
  const qd_serial_line line = {UART_DEFAULT_BAUD, debugger_port != 0, UART_TIMEOUT_MS, UART_TIMEOUT_MS};
  if (!qd_serial_configure(p, &line)) {
    note_os_error();
    port_report_failed("set up", port_os_error);
    QD_LOG_ERR("Could not Set Port Settings\n");
    qd_serial_restore_settings(p);
    qd_serial_close(p);
    return QD_ERR_PORT;
  }
  port_handle = p;
  port_rate = UART_DEFAULT_BAUD;
  port_bytes_sent = 0;
  port_bytes_received = 0;
  port_device = *device;
  return QD_OK;
}

int8_t qd_bus_ioctl(uint8_t cmd, bus_transfer* transfer) {
  if (cmd != BUS_IOCTL_READ && cmd != BUS_IOCTL_WRITE) {
    QD_LOG_ERR("invalide ioclt cmd\n");
    return QD_ERR_PORT;
  }
  if (!transfer || (!transfer->buffer && transfer->size != 0)) {
    QD_LOG_ERR("NULL pointer\n");
    return QD_ERR_PORT;
  }
  if (cmd == BUS_IOCTL_READ) return qd_uart_read(transfer->buffer, transfer->size);
  return qd_uart_write(transfer->buffer, transfer->size);
}

// One read per byte, each with its own time-out. A short read is silent; the
// bytes that came stay in the buffer.
int8_t qd_uart_read(uint8_t* buffer, int size) {
  if (size == 0) return QD_OK;
  if (size < 0 || !buffer || !port_handle) return QD_ERR_PORT;
  for (int i = 0; i < size; ++i) {
    int got = qd_serial_read_byte(port_handle, &buffer[i]);
    if (got != 1) {
      port_os_error = got < 0 ? qd_serial_last_error() : 0;
      if (got < 0) check_gone();
      return QD_ERR_PORT;
    }
    ++port_bytes_received;
    ++total_bytes_received;
  }
  return QD_OK;
}

// The whole buffer or a failure: a write the port did not complete is not
// reported as done.
int8_t qd_uart_write(const uint8_t* buffer, int size) {
  if (size < 0 || (size > 0 && !buffer) || !port_handle ||
      !qd_serial_write_all(port_handle, buffer, static_cast<size_t>(size))) {
    if (port_handle) note_os_error();
    check_gone();
    QD_LOG_ERR("Error writing to PORT\n");
    return QD_ERR_PORT;
  }
  port_bytes_sent += static_cast<uint32_t>(size);
  total_bytes_sent += static_cast<uint64_t>(size);
  return QD_OK;
}

int8_t qd_bus_deinit() { return qd_uart_deinit(); }

int8_t qd_uart_deinit() {
  if (!port_handle) return QD_OK;
  qd_serial_port* p = port_handle;
  port_handle = nullptr;
  qd_serial_restore_settings(p);
  qd_sleep(PORT_CLOSE_SETTLE_MS);
  if (qd_serial_close(p)) return QD_OK;
  note_os_error();
  return QD_ERR_PORT;
}

int8_t qd_bus_reinit(const uart_config* config) { return qd_uart_reinit(config); }

// Only the line rate changes; the settings saved at open stay as they were.
int8_t qd_uart_reinit(const uart_config* config) {
  if (!config) {
    QD_LOG_ERR("NULL pointer\n");
    return QD_ERR_PORT;
  }
  if (!port_handle || !qd_serial_set_rate(port_handle, config->baud_rate)) {
    if (port_handle) note_os_error();
    check_gone();
    QD_LOG_ERR("Could not Set Port Settings\n");
    return QD_ERR_PORT;
  }
  port_rate = config->baud_rate;
  return QD_OK;
}
