// Serial port layer: one open port at a time, byte I/O behind one bus
// control entry, rate changes and the close that restores the port's own
// settings. The clock and sleep the layers above time their exchanges with
// come with the OS seam.
#pragma once
#include <cstdint>

#include "os/os.h"
#include "port/serial_device.h"

constexpr uint8_t BUS_IOCTL_READ = 0;
constexpr uint8_t BUS_IOCTL_WRITE = 1;

constexpr uint32_t UART_DEFAULT_BAUD = 115200;
constexpr uint32_t UART_TIMEOUT_MS = 100;  // per byte read, and per write in all

struct bus_transfer {
  uint8_t* buffer;
  uint16_t size;
};

struct uart_config {
  uint32_t baud_rate;
};

// Opens COM<port> (1..255) exclusively, 115200 8N1, 100 ms time-outs.
// debugger_port = 1 holds DTR on (the on-board debugger's virtual port).
// device: the listed device that carries the port, when the caller has it;
// without it the port is found by its number.
int8_t qd_uart_init(uint8_t port, uint8_t debugger_port, const qd_serial_device* device = nullptr);
int8_t qd_bus_ioctl(uint8_t cmd, bus_transfer* transfer);
int8_t qd_uart_read(uint8_t* buffer, int size);
int8_t qd_uart_write(const uint8_t* buffer, int size);
int8_t qd_bus_deinit();
int8_t qd_uart_deinit();
int8_t qd_bus_reinit(const uart_config* config);
int8_t qd_uart_reinit(const uart_config* config);

// The current port's line rate (0 when no port is open), and the bytes it
// has sent and received since it was opened: what tells a peer that said
// nothing at all from one that answered something.
uint32_t qd_uart_rate();
uint32_t qd_uart_bytes_sent();
uint32_t qd_uart_bytes_received();
// The bytes every port has sent and received since the process began.
uint64_t qd_port_total_bytes_sent();
uint64_t qd_port_total_bytes_received();
// The device of the open port; nullptr when none is open.
const qd_serial_device* qd_uart_device();

// The operating system's cause (errno, GetLastError) of the port layer's
// last failure, 0 when it had none; for the layer that prints.
int qd_port_last_os_error();
// True once a port of this run failed because its device went away (a USB
// adapter unplugged while open); standard error has said so.
bool qd_port_device_gone();
