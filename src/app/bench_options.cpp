/*
 * Turns the bench command-line switches into the global bench_opts and later acts on them.
 * bench_options_reset clears both the options and the refusal flag, scan_bench_option is called
 * once per argument, bench_options_apply runs after scanning to set up console output and tracing
 * and to let a device path replace a port number, and bench_options_finish flushes any trace still
 * held.
 */
#include "app/bench_options.h"

#include <cstring>

#include "bridge/trace.h"
#include "common/console.h"
#include "common/diag.h"
#include "os/os.h"
#include "port/port_report.h"

bench_options bench_opts;
static bool refused = false;

static const char* const DEVICE_VALUES = "a serial device path such as /dev/ttyUSB0, or COM9";

void bench_options_reset() {
  bench_opts = bench_options{};
  refused = false;
}

bool bench_options_refused() { return refused; }

// Only the first problem is printed: one line, then the run ends.
static void refuse(const char* what, const char* value) {
  if (refused) return;
  refused = true;
  if (value) con_print("(ERR)Invalid value for -device: \"%s\" (accepted: %s)\n", value, DEVICE_VALUES);
  else con_print("(ERR)%s needs a value (accepted: %s)\n", what, DEVICE_VALUES);
}

// Matching is by substring, so any argument containing "-device" also counts; true means the
// argument was taken, even when refused.
bool scan_bench_option(char** argv, int argc, int* i) {
  const char* arg = argv[*i];
  if (std::strstr(arg, "-list_ports")) {
    bench_opts.list_ports = true;
  } else if (std::strstr(arg, "-device")) {
    // A missing value refuses without advancing *i, so nothing after the switch is consumed.
    if (*i + 1 >= argc || argv[*i + 1] == nullptr) {
      refuse("-device", nullptr);
      return true;
    }
    ++*i;
    // An empty value has already been consumed by the ++*i, so it is not read again as a switch.
    if (*argv[*i] == '\0') {
      refuse("-device", argv[*i]);
      return true;
    }
    bench_opts.device = argv[*i];
  } else if (std::strstr(arg, "-trace")) {
    bench_opts.trace = true;
  } else {
    return false;
  }
  return true;
}

void bench_options_apply(uint8_t* port) {
  // The elapsed seconds share standard error with the trace: not both.
  con_set_terminal(qd_stdout_is_terminal(), qd_stderr_is_terminal() && !bench_opts.trace);
  bridge_trace_enable(bench_opts.trace);
  if (bench_opts.trace) diag_set_before_reason(bridge_trace_flush);
  if (bench_opts.device.empty()) return;
  // The port number is zeroed whenever a device is given, so the device path alone picks the line.
  if (*port != 0) con_print("-device %s is used, -port %u is ignored\n", bench_opts.device.c_str(), *port);
  *port = 0;
  qd_port_use_device(bench_opts.device.c_str());
}

void bench_options_finish() { bridge_trace_flush(); }
