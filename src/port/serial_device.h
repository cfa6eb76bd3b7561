// The serial-device seam: the machine's serial devices as the port layer
// needs them. Listing with identity and friendly name, open by identity,
// one configure call, byte I/O and the settings put back at close. One
// backend per platform: port/linux/, port/win32/. Failures leave the
// operating system's cause in qd_serial_last_error().
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// 8N1 on the wire: a start bit, eight data bits and a stop bit per byte.
constexpr uint32_t SERIAL_BITS_PER_BYTE = 10;

struct qd_serial_device {
  std::string identity;       // what the open takes: the device path (POSIX), "\\.\COMn" (Windows)
  std::string friendly_name;  // as the system names it, e.g. "USB Serial Port (COM3)"
  bool has_number = false;    // the friendly name holds "(COM"
  uint8_t number = 0;         // the number after it
};

struct qd_serial_line {
  uint32_t baud_rate;
  bool dtr_on;                // held on only for the on-board debugger's virtual port; RTS is always off
  uint32_t read_timeout_ms;   // per byte read
  uint32_t write_timeout_ms;  // per write, in all
};

struct qd_serial_port;  // an open port together with the settings saved at open

// Calls visit(device, ctx) for each serial device, in listing order, until
// visit returns false. Returns 0, or 1 when no device list is available.
typedef bool (*qd_serial_visit_fn)(const qd_serial_device* device, void* ctx);
int qd_serial_list(qd_serial_visit_fn visit, void* ctx);

// The device that carries COM<number>; false when there is none.
bool qd_serial_find(uint8_t number, qd_serial_device* device);

// Exclusive open for read and write; nullptr when it fails.
qd_serial_port* qd_serial_open(const qd_serial_device* device);
// Reads the current settings and keeps them for qd_serial_restore_settings.
bool qd_serial_save_settings(qd_serial_port* port);
// Raw binary line, no flow control, the time-outs; the input is emptied.
bool qd_serial_configure(qd_serial_port* port, const qd_serial_line* line);
// 1: a byte was read; 0: the read time-out ran out; -1: the read failed.
int qd_serial_read_byte(qd_serial_port* port, uint8_t* byte);
// True only when every byte was written. Returns once the bytes have had
// their time on the wire at the rate in force.
bool qd_serial_write_all(qd_serial_port* port, const uint8_t* data, size_t size);
// Changes the line rate only.
bool qd_serial_set_rate(qd_serial_port* port, uint32_t baud_rate);
void qd_serial_restore_settings(qd_serial_port* port);
// Closes and frees the port; false when the close failed.
bool qd_serial_close(qd_serial_port* port);
// True once the device behind the open port has gone away from the system
// (a USB adapter unplugged while open); false while it is there, and for
// ports that cannot go (a pseudo-terminal), whose failures stay line failures.
bool qd_serial_gone(const qd_serial_port* port);

// The operating system's error code (errno, GetLastError) of the last
// failed call above; 0 when the failure had no such cause.
int qd_serial_last_error();

// True when the open failed because another program holds the port (it is
// there, but not to be had now).
bool qd_serial_error_is_busy(int os_error);
// The system's words for a failed open or set-up of the device with this
// identity, with the fix where there is an obvious one ("permission denied:
// add yourself to the dialout group", "busy: another program holds ...").
std::string qd_serial_error_text(int os_error, const std::string& identity);
// Where the COM numbers of the listing come from, for -list_ports; "" where
// the system numbers the ports itself.
std::string qd_serial_list_origin();
// A device named by the user (-device): a tty path on POSIX; COMn or
// \\.\COMn on Windows. Nothing is listed or opened.
void qd_serial_device_from_path(const char* path, qd_serial_device* device);

// The number right after the first "(COM" of a friendly name, read as
// qd_decimal_low8 reads it; false when the name holds no "(COM".
bool qd_port_name_number(const char* friendly_name, uint8_t* number);
