// A look at a port for a module, as a station makes it between runs: the
// synchronisation byte alone, at the starting rate, and the port left as
// it was found. Nothing of the run's own port state is touched.
#pragma once
#include <cstdint>

#include "port/serial_device.h"

enum probe_result : uint8_t {
  PROBE_NO_PORT,  // the port is not there
  PROBE_BUSY,     // the port is there, but another program holds it
  PROBE_SILENT,   // the port opened, nothing answered (or something else did)
  PROBE_BRIDGE,   // a serial bridge answered
  PROBE_BUILTIN,  // the chip's built-in UART answered
};

// How long a probe waits for the answer byte.
constexpr uint32_t PROBE_ANSWER_MS = 60;

// Opens the device, sets 115200, empties the input, sends one sync byte,
// waits at most PROBE_ANSWER_MS for one byte, then puts the port's settings
// back and closes it.
probe_result qd_probe_module(const qd_serial_device* device);
