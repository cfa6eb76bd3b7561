// Finding the module's port: listing, open test, probe loop, and the
// choice of the port (given, or typed at the prompt).
#pragma once
#include <cstdint>

#include "common/decimal.h"

constexpr int PORT_LIST_SIZE = 255;
// A friendly name that holds this is the on-board debugger's virtual port.
constexpr const char* PORT_DEBUGGER_TEXT = "KAVO Virtual COM Port";

struct port_entry {
  uint8_t number;         // COM number, 0 ends a list
  uint8_t builtin_uart;   // probe result: 1 built-in UART, 0 serial bridge
  uint8_t debugger_port;  // friendly name holds the debugger text
};

typedef int8_t (*qd_probe_fn)(void);

extern port_entry port_table[PORT_LIST_SIZE];

int qd_uart_enum_ports(port_entry* list);
int8_t qd_uart_check_ports(port_entry* table);
uint8_t qd_bus_port_detect(uint8_t* found, qd_probe_fn probe);
int8_t qd_uart_connect(int* port);
uint8_t qd_uart_is_builtin();
// The line rate the open port's peer last answered the synchronisation at:
// 115200 unless the probe found it elsewhere (a killed run leaves a module
// at the programmer's rate). Set together with the peer kind.
uint32_t qd_uart_peer_rate();
// What a synchronisation on the open port found: the peer kind and the rate
// it answered at.
void qd_uart_set_peer(uint8_t builtin, uint32_t rate);

// Back to the program-start state (empty port_table, flag 0); for tests.
void qd_discovery_reset();
