// -list_ports: the serial ports as detection would see them, with their COM
// numbers, names and device paths; none is opened.
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/list_ports.h"
#include "common/console.h"
#include "port/discovery.h"
#include "port/serial_device.h"

namespace {

struct listing {
  int count = 0;
};

bool print_port(const qd_serial_device* device, void* ctx) {
  const bool debugger = std::strstr(device->friendly_name.c_str(), PORT_DEBUGGER_TEXT) != nullptr;
  // Detection passes over the rest.
  if (!device->has_number && !debugger) return true;
  std::string com = device->has_number ? "COM" + std::to_string(device->number) : "COM?";
  std::string path = device->identity.empty() ? std::string("(no device path)") : device->identity;
  // A link (ORVEX_PORT_DIR, /dev/serial/by-id) shows the device it leads to.
  std::error_code ec;
  if (!device->identity.empty() && std::filesystem::is_symlink(device->identity, ec)) {
    std::filesystem::path target = std::filesystem::canonical(device->identity, ec);
    path += " -> " + (ec ? std::string("(missing)") : target.string());
  }
  con_plain("  %-6s %s  %s%s\n", com.c_str(), device->friendly_name.c_str(), path.c_str(),
            debugger ? "  (debugger port)" : "");
  ++static_cast<listing*>(ctx)->count;
  return true;
}

}  // namespace

void list_serial_ports() {
  std::string origin = qd_serial_list_origin();
  if (!origin.empty()) origin = " (" + origin + ")";
  con_plain("Serial ports%s:\n", origin.c_str());
  listing seen;
  if (qd_serial_list(print_port, &seen) != 0) {
    con_plain("  (the system gave no device list)\n");
    return;
  }
  if (seen.count == 0) con_plain("  none\n");
}
