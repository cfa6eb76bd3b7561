// The Windows words for what went wrong with a port, and a device named as
// COMn or \\.\COMn.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "common/decimal.h"
#include "port/serial_device.h"

std::string qd_serial_error_text(int os_error, const std::string& identity) {
  switch (static_cast<DWORD>(os_error)) {
    case ERROR_ACCESS_DENIED:
    // The exclusive open with share mode 0 reports a port already held elsewhere with these codes,
    // the same pair qd_serial_error_is_busy accepts.
    case ERROR_SHARING_VIOLATION: return "busy: another program holds " + identity;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "no such device: " + identity + " (see Device Manager, Ports (COM & LPT))";
    default: break;
  }
  char text[256] = "";
  // Any other code takes the system's own message; n is the number of characters written, or 0
  // when none was found.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                           static_cast<DWORD>(os_error), 0, text, sizeof text, NULL);
  // Trailing line ends, spaces and periods are trimmed so the text fits inside a longer reason.
  // For example, "Access is denied.\r\n" becomes "Access is denied".
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.'))
    text[--n] = 0;
  // With no message, the number itself is given.
  if (n == 0) std::snprintf(text, sizeof text, "system error %d", os_error);
  return text;
}

bool qd_serial_error_is_busy(int os_error) {
  return static_cast<DWORD>(os_error) == ERROR_ACCESS_DENIED || static_cast<DWORD>(os_error) == ERROR_SHARING_VIOLATION;
}

std::string qd_serial_list_origin() { return ""; }

// COM9 and \\.\COM9 name the same port; any other path is opened as given.
void qd_serial_device_from_path(const char* path, qd_serial_device* device) {
  *device = qd_serial_device{};
  std::string p = path;
  // A "\\.\" prefix is dropped before the COM test, so both spellings are checked alike.
  std::string tail = p.rfind("\\\\.\\", 0) == 0 ? p.substr(4) : p;
  // The tail must be "COM" in any case followed by only digits, at least one since the size must
  // exceed 3. So "com12" passes, while "COM" and "COM1A" are opened as given.
  bool com = tail.size() > 3 && std::toupper(static_cast<unsigned char>(tail[0])) == 'C' &&
             std::toupper(static_cast<unsigned char>(tail[1])) == 'O' &&
             std::toupper(static_cast<unsigned char>(tail[2])) == 'M' &&
             tail.find_first_not_of("0123456789", 3) == std::string::npos;
  if (!com) {
    device->identity = p;
    return;
  }
  device->has_number = true;
  device->number = qd_decimal_low8(tail.c_str() + 3);
  // The identity keeps the digits as written, so "COM012" opens "\\.\COM012" even though its
  // number is read as 12.
  device->identity = "\\\\.\\COM" + tail.substr(3);
}
