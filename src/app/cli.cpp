// The tool's frame: banner, argument scan, the task, the closing pause and
// the exit status.
#include "app/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/event_json.h"
#include "app/gang.h"
#include "app/list_ports.h"
#include "app/option_table.h"
#include "app/run_config.h"
#include "app/run_log.h"
#include "app/run_record.h"
#include "app/station.h"
#include "app/usage.h"
#include "bridge/bridge.h"
#include "bridge/trace.h"
#include "common/console.h"
#include "common/diag.h"
#include "common/event.h"
#include "common/status.h"
#include "os/os.h"
#include "port/port.h"
#include "port/port_report.h"

static const char BANNER_STARS[] = "********************************************";
static const char BANNER_TITLE[] = "*  >Programmer for ORVEX310 SPI Flash<     *";
static const char BANNER_OWNER[] = "*  orvex_flash - serial flash programmer   *";
static_assert(sizeof BANNER_STARS == 45 && sizeof BANNER_TITLE == 45 && sizeof BANNER_OWNER == 45,
              "banner lines are 44 characters");

void print_banner() {
  con_print("%s\n\r", BANNER_STARS);
  con_print("%s\n\r", BANNER_TITLE);
  con_print("%s\n\r", BANNER_OWNER);
  con_print("%s\n\r", BANNER_STARS);
}

uint32_t parse_arguments(char** argv, int argc, uint8_t* port) {
  run_config& config = run_config_edit();
  options_scan(argc, argv, &config);
  *port = config.port;
  return config.no_wait ? OPT_NO_WAIT : 0;
}

// -json and -events: every event as one line, on standard output or in a file.
static uint32_t run_start_tick = 0;
static void print_event(const run_event& event, void* file) {
  std::FILE* out = static_cast<std::FILE*>(file);
  std::string line = event_json(event, qd_tick_ms() - run_start_tick);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// Each layer receives its part of the configuration; the device named with
// -device wins over -port (*port becomes 0, one line says so).
static void hand_down(const run_config& config, uint8_t* port) {
  image_job = config.job;
  programmer_set_line_rate(config.line_rate);
  // The elapsed seconds share standard error with the trace: not both.
  con_set_terminal(qd_stdout_is_terminal() && !config.json, qd_stderr_is_terminal() && !config.trace);
  bridge_trace_enable(config.trace);
  if (config.trace) diag_set_before_reason(bridge_trace_flush);
  qd_port_use_device(config.device.c_str());
  if (config.device.empty()) return;
  if (*port != 0) con_print("-device %s is used, -port %u is ignored\n", config.device.c_str(), *port);
  *port = 0;
}

static void emit_run_begin(const run_config& config) {
  run_event e;
  e.kind = EV_RUN_BEGIN;
  e.text = run_config_json(config);
  event_emit(e);
}

// The task's traffic on the line: what the counters gained while it ran.
struct line_use {
  uint32_t exchanges;
  uint64_t sent;
  uint64_t received;
};
static line_use line_use_now() {
  return {qd_uart_exchanges(), qd_port_total_bytes_sent(), qd_port_total_bytes_received()};
}
static void emit_line_use(const line_use& before) {
  const line_use now = line_use_now();
  run_event e;
  e.kind = EV_LINE_USE;
  e.count = now.exchanges - before.exchanges;
  e.done = now.sent - before.sent;
  e.total = now.received - before.received;
  event_emit(e);
}

int app_main(int argc, char** argv, task_fn task) {
  // Help and version: nothing else happens.
  int usage_status = 0;
  if (usage_requested(argc, argv, &usage_status)) return usage_status;
  event_reset();
  app_run_log_begin(argc, argv);
  qd_set_interrupt_hook(app_write_run_log);
  // The scan prints nothing (a refusal comes after the banner), so it may
  // come first: -json takes standard output from the start, the banner
  // included.
  uint8_t port = 0;
  uint32_t flags = parse_arguments(argv, argc, &port);
  const run_config& config = run_config_get();
  run_record_set_station(config.station_slot, config.station_seq);
  const bool json = config.json;
  con_set_quiet(json);
  run_start_tick = qd_tick_ms();
  if (json) {
    event_add_sink(print_event, stdout);
    // The run_end event says it; no console line among the events.
    qd_set_interrupt_message(nullptr);
  }
  std::FILE* events = nullptr;
  if (config.refusal.empty() && !config.events_path.empty()) {
    events = std::fopen(config.events_path.c_str(), "a");
    if (events) event_add_sink(print_event, events);
    else diag_reason("-events %s: not written: %s", config.events_path.c_str(), std::strerror(errno));
  }
  print_banner();
  emit_run_begin(config);
  // The task's signed status, sign-extended; a gang's own exit status.
  int8_t status = QD_ERR_FAIL;
  int gang_status = 0;
  const bool refused = !config.refusal.empty();
  if (refused) {
    con_fail(QD_ERR_FAIL, "%s", config.refusal.c_str());
  } else if (config.mode == MODE_LIST_PORTS) {
    // The listing opens nothing and needs no pause.
    list_serial_ports();
    con_flush();
    return 0;
  } else if (config.mode == MODE_STATION) {
    gang_status = station_run(argc, argv);
  } else if (!config.gang.empty()) {
    gang_status = gang_run(argc, argv);
  } else {
    hand_down(config, &port);
    const line_use before = line_use_now();
    status = task(port);
    bridge_trace_flush();
    emit_line_use(before);
  }
  const bool many = !config.gang.empty() || config.mode == MODE_STATION;
  const int exit_status = !refused && many ? gang_status : static_cast<int>(status);
  con_flush();
  // A gang's or a station's boards each log their own run; the parent does not.
  app_run_end(exit_status, !many || refused);
  if (config.times && !many && !refused) {
    std::string line = run_record_time_line(run_record_get());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // The pause comes after failures too, so the window stays readable; a
  // program reading the events has no key to press.
  if (!(flags & OPT_NO_WAIT) && !json) qd_pause();
  con_flush();
  if (json) event_remove_sink(print_event, stdout);
  if (events) {
    event_remove_sink(print_event, events);
    std::fclose(events);
  }
  con_set_quiet(false);
  return exit_status;
}
