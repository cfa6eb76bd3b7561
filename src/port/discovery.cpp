// Finding the module's port: the listing of serial devices by friendly name,
// the open test, the probe loop and the choice of the port.
#include "port/discovery.h"

#include "common/console.h"
#include "common/run_record.h"
#include "common/status.h"
#include "port/port.h"
#include "port/serial_device.h"

#include <climits>
#include <cstdio>
#include <cstring>

port_entry port_table[PORT_LIST_SIZE];
// The listed device behind each entry of port_table, so that the open
// takes the device that was listed rather than listing again.
static qd_serial_device port_devices[PORT_LIST_SIZE];
static uint8_t builtin_uart = 0;

static const char* const DEBUGGER_TEXT = "KAVO Virtual COM Port";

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
  for (int i = 0; i < PORT_LIST_SIZE && list[i].number != 0; ++i) {
    qd_serial_port* p = qd_serial_open(&devices[i]);
    if (!p) {
      status = QD_ERR_PORT;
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

uint8_t qd_bus_port_detect(uint8_t* found, qd_probe_fn probe) {
  con_plain("Detecting ports...\n");
  qd_uart_check_ports(port_table);
  uint8_t count = 0;
  for (int i = 0; i < PORT_LIST_SIZE && port_table[i].number != 0; ++i) {
    int number = port_table[i].number;
    if (qd_uart_connect(&number) != QD_OK) {
      con_print(">>(ERR):Connect uart\n");
      continue;
    }
    int8_t answer = probe ? probe() : -1;
    if (answer >= 0) {
      port_table[i].builtin_uart = static_cast<uint8_t>(answer);
      if (found) found[count] = port_table[i].number;
      ++count;
      con_plain("Avail port COM%d\n", port_table[i].number);
    }
    qd_bus_deinit();
  }
  run_record_forget_port();
  if (count == 0) QD_LOG_ERR("Failed to find any COM ports\n");
  con_plain("%d of ports found\n", count);
  return count;
}

int8_t qd_uart_connect(int* port) {
  if (!port) return QD_ERR_PORT;
  if (*port == 0) {
    con_print("Enter port number: \n");
    con_flush();
    long typed = 0;
    if (std::scanf("%ld", &typed) != 1) typed = 0;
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
  for (int i = 0; i < PORT_LIST_SIZE && port_table[i].number != 0; ++i) {
    if (port_table[i].number == number) {
      hit = &port_table[i];
      const qd_serial_device& listed = port_devices[i];
      if (!listed.identity.empty() && listed.has_number && listed.number == number) device = &listed;
      break;
    }
  }
  if (hit) builtin_uart = hit->builtin_uart;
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

void qd_discovery_reset() {
  std::memset(port_table, 0, sizeof port_table);
  for (qd_serial_device& d : port_devices) d = qd_serial_device{};
  builtin_uart = 0;
}
