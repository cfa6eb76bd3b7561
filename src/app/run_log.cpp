#include "app/run_log.h"

#include <cstdio>

#include "app/cli_options.h"
#include "common/console.h"
#include "common/run_record.h"
#include "orvex_version.h"
#include "os/os.h"

static uint32_t start_tick = 0;
static bool written = false;

void app_run_log_begin(int argc, char** argv) {
  run_record_reset();
  con_forget_failure();
  written = false;
  start_tick = qd_tick_ms();
  std::vector<std::string> arguments;
  for (int i = 1; i < argc && argv; i++) arguments.push_back(argv[i] ? argv[i] : "");
  run_record_set_start(run_record_utc_now(), log_host_name(), arguments);
}

static bool is_interruption(int exit_status) {
  return exit_status == PLAT_EXIT_INTERRUPTED || exit_status == PLAT_EXIT_TERMINATED || exit_status == 129;
}

void app_write_run_log(int exit_status) {
  const std::string& path = new_options_production().log_path;
  if (written || path.empty()) return;
  written = true;
  const char* result = exit_status == 0               ? "success"
                       : is_interruption(exit_status) ? "interrupted"
                       : new_options_refused()        ? "refused"
                                                      : "failure";
  std::string failure = con_last_failure();
  if (is_interruption(exit_status)) failure = "Download interrupted";
  run_record_set_end(exit_status, exit_status, result, qd_tick_ms() - start_tick, failure);
  std::string line = run_record_json(run_record_get(), ORVEX_VERSION, ORVEX_GIT_COMMIT);
  std::string reason;
  if (!log_append(path, line, &reason))
    std::fprintf(stderr, "-log %s: not written: %s\n", path.c_str(), reason.c_str());
}
