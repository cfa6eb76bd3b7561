// The options for the bench: -list_ports, -device PATH, -trace. Scanned like
// the others (found anywhere inside an argument); a missing or empty
// -device value is refused before any port is opened.
#pragma once
#include <cstdint>
#include <string>

struct bench_options {
  bool list_ports = false;
  bool trace = false;
  std::string device;  // empty: not given
};

extern bench_options bench_opts;

void bench_options_reset();
// Tries the options on argv[*i]; a value is consumed (*i moves past it).
// False when the argument holds none of them.
bool scan_bench_option(char** argv, int argc, int* i);
// True when an option was refused; its one line has been printed.
bool bench_options_refused();

// After the scan, before the task: the console's terminal rendering, the
// trace, and the device named with -device (which wins over -port, *port
// becomes 0, and one line says so).
void bench_options_apply(uint8_t* port);
// After the task: the rest of the trace.
void bench_options_finish();

// -list_ports: every serial port the tool can see, none of them opened.
void list_serial_ports();
