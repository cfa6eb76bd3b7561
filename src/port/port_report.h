// What the layers above say about the port: its name in reasons and in the
// trace, the rate in force, whether anything came back, and why an open
// failed. Also the device given with -device.
#pragma once
#include <cstdint>
#include <string>

#include "port/serial_device.h"

// "COM9 (/dev/ttyUSB0)", "COM9" where the identity is the COM port itself,
// or the device path alone when it carries no COM number.
std::string qd_port_name(const qd_serial_device& device);
// The name of the port opened (or tried) last; "" before any.
std::string qd_port_current_name();
// After a failed qd_uart_init: "cannot open COM9 (/dev/ttyUSB0): <cause>";
// false when the last qd_uart_init did not fail on the port itself.
bool qd_port_open_failure(std::string* reason);

// -device: the port is this device, opened by its path; no listing, no
// detection, no prompt. nullptr or "" forgets it.
void qd_port_use_device(const char* path);
const qd_serial_device* qd_port_given_device();

// Kept up to date by the port layer itself.
void port_report_attempt(uint8_t number, const qd_serial_device* device);
void port_report_failed(const char* action, int os_error);
