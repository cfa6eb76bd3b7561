/*
 * Brackets one run. The begin call clears the record, notes the start tick, time, host and
 * arguments, and attaches the record as an event sink. The end call emits run_end, flushes,
 * detaches the sink, closes the record with the elapsed time, and appends the record to the -log
 * file as one JSON line.
 */
#include "app/run_log.h"

#include <cstdio>

#include "app/run_config.h"
#include "app/run_record.h"
#include "common/event.h"
#include "orvex_version.h"
#include "os/os.h"

static uint32_t start_tick = 0;
static bool ended = false;

static void record_sink(const run_event& event, void*) { run_record_on_event(event); }

void app_run_log_begin(int argc, char** argv) {
  run_record_reset();
  ended = false;
  start_tick = qd_tick_ms();
  std::vector<std::string> arguments;
  // argv[0] is left out, and a null entry becomes an empty string.
  for (int i = 1; i < argc && argv; i++) arguments.push_back(argv[i] ? argv[i] : "");
  run_record_set_start(run_record_utc_now(), log_host_name(), arguments);
  event_add_sink(record_sink, nullptr);
}

void app_run_end(int exit_status, bool with_log) {
  // A later call, such as from the unwinding of an interruption after the normal end, returns here
  // and writes nothing twice.
  if (ended) return;
  ended = true;
  const run_config& config = run_config_get();
  // An interruption is named before a refusal, so an interrupted run is never reported as refused.
  const char* result = exit_status == 0                       ? "success"
                       : qd_exit_is_interruption(exit_status) ? "interrupted"
                       : !config.refusal.empty()              ? "refused"
                                                              : "failure";
  run_event end;
  end.kind = EV_RUN_END;
  end.status = exit_status;
  end.text = result;
  event_emit(end);
  event_flush();
  event_remove_sink(record_sink, nullptr);
  run_record_set_end(exit_status, result, qd_tick_ms() - start_tick);
  const std::string& path = config.log_path;
  // A refused -log or -events file gets nothing, so a bad path is not written to.
  if (!with_log || path.empty() || config.appended_file_refused) return;
  std::string line = run_record_json(run_record_get(), ORVEX_VERSION, ORVEX_GIT_COMMIT);
  std::string reason;
  if (!log_append(path, line, &reason))
    std::fprintf(stderr, "-log %s: not written: %s\n", path.c_str(), reason.c_str());
}

void app_write_run_log(int exit_status) { app_run_end(exit_status, true); }
