/*
 * Keeps what the layers above report about the port in file-level state that reflects only the
 * last attempt. port_report_attempt records the name and identity before each open and clears the
 * previous failure. port_report_failed then builds the reason from them, and qd_port_open_failure
 * hands that reason out. qd_port_use_device keeps the -device path as a device for
 * qd_port_given_device.
 */
#include "port/port_report.h"

#include <cstdio>

static std::string current_name;
static std::string current_identity;
static bool open_failed = false;
static std::string open_failure;
static qd_serial_device given_device;
static bool have_given_device = false;

std::string qd_port_name(const qd_serial_device& device) {
  if (!device.has_number) return device.identity;
  char com[8];
  // Eight bytes hold the longest name, "COM255", plus its terminator.
  std::snprintf(com, sizeof com, "COM%u", static_cast<unsigned>(device.number));
  std::string name = com;
  // An identity that only restates the number adds nothing. Number 9 with identity "\\.\COM9"
  // gives "COM9", while identity "/dev/ttyUSB0" gives "COM9 (/dev/ttyUSB0)".
  if (device.identity.empty() || device.identity == std::string("\\\\.\\") + com) return name;
  return name + " (" + device.identity + ")";
}

std::string qd_port_current_name() { return current_name; }
bool qd_port_open_failure(std::string* reason) {
  if (!open_failed) return false;
  *reason = open_failure;
  return true;
}

void qd_port_use_device(const char* path) {
  // The previous device is cleared on every call, so a null or empty path leaves no device behind.
  have_given_device = path != nullptr && *path != '\0';
  given_device = qd_serial_device{};
  if (have_given_device) qd_serial_device_from_path(path, &given_device);
}

const qd_serial_device* qd_port_given_device() { return have_given_device ? &given_device : nullptr; }

void port_report_attempt(uint8_t number, const qd_serial_device* device) {
  open_failed = false;
  open_failure.clear();
  // An empty identity marks an attempt for which no device was found; port_report_failed relies on
  // this.
  current_identity = device ? device->identity : std::string();
  if (device) {
    current_name = qd_port_name(*device);
  } else {
    char com[8];
    std::snprintf(com, sizeof com, "COM%u", static_cast<unsigned>(number));
    current_name = com;
  }
}

void port_report_failed(const char* action, int os_error) {
  open_failed = true;
  std::string cause;
  // With no device there is no system cause to explain, so os_error is ignored and the reason
  // points to the listing.
  if (current_identity.empty())
    cause = "no such port: " + current_name + " is not among the listed ports (orvex_flash -list_ports lists them)";
  else cause = qd_serial_error_text(os_error, current_identity);
  open_failure = std::string("cannot ") + action + " " + current_name + ": " + cause;
}
