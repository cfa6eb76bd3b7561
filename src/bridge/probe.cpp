/*
 * Tells what answers on a serial device by sending one synchronisation byte and reading at most
 * one byte back, between saving and restoring the port's settings.
 */
#include "bridge/probe.h"

#include "bridge/bridge.h"

probe_result qd_probe_module(const qd_serial_device* device) {
  qd_serial_port* port = qd_serial_open(device);
  if (!port) return qd_serial_error_is_busy(qd_serial_last_error()) ? PROBE_BUSY : PROBE_NO_PORT;
  // Kept when configuring, writing or reading fails, or when some other byte answers.
  probe_result result = PROBE_SILENT;
  // Settings that cannot be saved are not changed either.
  if (qd_serial_save_settings(port)) {
    const qd_serial_line line{UART_DEFAULT_BAUD, false, PROBE_ANSWER_MS, UART_TIMEOUT_MS};
    const uint8_t sync = UART_SYNC_BYTE;
    uint8_t answer = 0;
    if (qd_serial_configure(port, &line) && qd_serial_write_all(port, &sync, 1) &&
        qd_serial_read_byte(port, &answer) == 1) {
      if (answer == UART_SYNC_BRIDGE) result = PROBE_BRIDGE;
      else if (answer == UART_SYNC_BUILTIN) result = PROBE_BUILTIN;
    }
    qd_serial_restore_settings(port);
  }
  qd_serial_close(port);
  return result;
}
