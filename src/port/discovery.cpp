// Finding the module's port: the listing of serial devices by friendly name,
// the open test, the probe loop and the choice of the port.
#include "port/discovery.h"

#include "common/console.h"
#include "common/diag.h"
#include "common/run_record.h"
#include "common/status.h"
#include "os/os.h"
#include "port/port.h"
#include "port/port_report.h"
#include "port/serial_device.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

port_entry port_table[PORT_LIST_SIZE];
// The listed device behind each entry of port_table, so that the open
// takes the device that was listed rather than listing again.
static qd_serial_device port_devices[PORT_LIST_SIZE];
static uint8_t builtin_uart = 0;
// The rate each entry of port_table answered its probe at; 0: no answer.
static uint32_t port_peer_rates[PORT_LIST_SIZE];
static uint32_t peer_rate = UART_DEFAULT_BAUD;

static const char* const DEBUGGER_TEXT = PORT_DEBUGGER_TEXT;
// What the open test could not open, for the reason of a detection that
// found nothing.
static std::string unopened_ports;

namespace {

struct enum_state {
  port_entry* list;
  qd_serial_device* devices;  // may be null
  int count;
};

bool enum_visit(const qd_serial_device* device, void* ctx) {
  enum_state* st = static_cast<enum_state*>(ctx);
  // The list holds PORT_LIST_SIZE entries; later devices are not taken.
  if (st->count >= PORT_LIST_SIZE) return false;
  const char* debugger = std::strstr(device->friendly_name.c_str(), DEBUGGER_TEXT);
  if (!device->has_number && !debugger) return true;
  port_entry& e = st->list[st->count];
  if (device->has_number) e.number = device->number;
  if (st->devices) st->devices[st->count] = *device;
  if (debugger) {
    con_plain("%s\n", debugger);
    e.debugger_port = 1;
  }
  ++st->count;
  return st->count < PORT_LIST_SIZE;
}

}  // namespace

static int list_ports(port_entry* list, qd_serial_device* devices) {
  enum_state st{list, devices, 0};
  return qd_serial_list(enum_visit, &st) == 0 ? 0 : 1;
}

int qd_uart_enum_ports(port_entry* list) { return list_ports(list, nullptr); }

int8_t qd_uart_check_ports(port_entry* table) {
  port_entry list[PORT_LIST_SIZE];
  std::memset(list, 0, sizeof list);
  static qd_serial_device devices[PORT_LIST_SIZE];
  for (qd_serial_device& d : devices) d = qd_serial_device{};
  list_ports(list, devices);
  int8_t status = QD_OK;
  int added = 0;
  unopened_ports.clear();
  for (int i = 0; i < PORT_LIST_SIZE && list[i].number != 0; ++i) {
    qd_check_interrupt();
    qd_serial_port* p = qd_serial_open(&devices[i]);
    if (!p) {
      status = QD_ERR_PORT;
      unopened_ports += (unopened_ports.empty() ? "" : "; ") + qd_port_name(devices[i]) +
                        " did not open: " + qd_serial_error_text(qd_serial_last_error(), devices[i].identity);
      continue;
    }
    table[added].number = list[i].number;
    table[added].debugger_port = list[i].debugger_port;
    if (table == port_table) port_devices[added] = devices[i];
    ++added;
    qd_serial_close(p);
  }
  return status;
}

// The one reason line of a detection that found nothing: the ports probed
// and those that did not open, or where the listing looked.
static void explain_no_port() {
  std::string probed;
  for (int i = 0; i < PORT_LIST_SIZE && port_table[i].number != 0; ++i) {
    qd_serial_device device = port_devices[i];
    if (device.identity.empty()) {
      device.has_number = true;
      device.number = port_table[i].number;
    }
    probed += (probed.empty() ? "" : ", ") + qd_port_name(device);
  }
  std::string reason;
  if (!probed.empty())
    reason = "no module answered on " + probed + " at " + std::to_string(UART_DEFAULT_BAUD) + " baud";
  if (!unopened_ports.empty()) reason += (reason.empty() ? "" : "; ") + unopened_ports;
  if (reason.empty()) {
    std::string origin = qd_serial_list_origin();
    reason = "no serial ports found" + (origin.empty() ? std::string() : " (" + origin + ")") +
             ": check the cable, or name the port with -port N or -device PATH";
  }
  diag_reason("%s", reason.c_str());
}

uint8_t qd_bus_port_detect(uint8_t* found, qd_probe_fn probe) {
  con_plain("Detecting ports...\n");
  qd_uart_check_ports(port_table);
  uint8_t count = 0;
  for (int i = 0; i < PORT_LIST_SIZE && port_table[i].number != 0; ++i) {
    qd_check_interrupt();
    int number = port_table[i].number;
    if (qd_uart_connect(&number) != QD_OK) {
      con_print(">>(ERR):Connect uart\n");
      continue;
    }
    int8_t answer = -1;
    if (probe) answer = probe();
    if (answer >= 0) {
      port_table[i].builtin_uart = static_cast<uint8_t>(answer);
      // The probe leaves the port at the rate that got the answer.
      port_peer_rates[i] = qd_uart_rate();
      if (found) found[count] = port_table[i].number;
      ++count;
      con_plain("Avail port COM%d\n", port_table[i].number);
    }
    qd_bus_deinit();
  }
  run_record_forget_port();
  if (count == 0) {
    QD_LOG_ERR("Failed to find any COM ports\n");
    explain_no_port();
  }
  con_plain("%d of ports found\n", count);
  return count;
}

int8_t qd_uart_connect(int* port) {
  if (!port) return QD_ERR_PORT;
  // A device named with -device: opened by its path, a serial bridge as
  // with -port.
  if (const qd_serial_device* given = qd_port_given_device()) {
    builtin_uart = 0;
    return qd_uart_init(given->number, 0, given);
  }
  if (*port == 0) {
    con_print("Enter port number: \n");
    con_flush();
    long typed = 0;
    if (std::scanf("%ld", &typed) != 1) typed = 0;
    // An interruption cuts the wait for the number short: not a typed number.
    qd_check_interrupt();
    // A number outside 1..255 names no port; it is not cut down to another
    // port's number.
    if (typed < 1 || typed > 255) {
      *port = (typed >= INT_MIN && typed <= INT_MAX) ? static_cast<int>(typed) : 0;
      con_print(">Invalid port number\n");
      return QD_ERR_PORT;
    }
    *port = static_cast<int>(typed);
  }
  uint8_t number = static_cast<uint8_t>(*port & 0xFF);
  const port_entry* hit = nullptr;
  const qd_serial_device* device = nullptr;
  uint32_t hit_rate = 0;
  for (int i = 0; i < PORT_LIST_SIZE && port_table[i].number != 0; ++i) {
    if (port_table[i].number == number) {
      hit = &port_table[i];
      hit_rate = port_peer_rates[i];
      const qd_serial_device& listed = port_devices[i];
      if (!listed.identity.empty() && listed.has_number && listed.number == number) device = &listed;
      break;
    }
  }
  if (hit) builtin_uart = hit->builtin_uart;
  // A port no probe found at another rate is taken to be at the starting rate.
  peer_rate = hit_rate != 0 ? hit_rate : UART_DEFAULT_BAUD;
  if (number == 0) {
    con_print(">Invalid port number\n");
    return QD_ERR_PORT;
  }
  run_record_set_port(number);
  int8_t status = qd_uart_init(number, hit ? hit->debugger_port : 0, device);
  if (status == QD_OK) run_record_set_peer(builtin_uart);
  return status;
}

uint8_t qd_uart_is_builtin() { return builtin_uart; }

uint32_t qd_uart_peer_rate() { return peer_rate; }

void qd_uart_set_peer(uint8_t builtin, uint32_t rate) {
  builtin_uart = builtin;
  peer_rate = rate;
  // The run record names the peer the run goes on with.
  run_record_set_peer(builtin);
}

void qd_discovery_reset() {
  std::memset(port_table, 0, sizeof port_table);
  for (qd_serial_device& d : port_devices) d = qd_serial_device{};
  std::memset(port_peer_rates, 0, sizeof port_peer_rates);
  builtin_uart = 0;
  peer_rate = UART_DEFAULT_BAUD;
}
