// The tool's frame: banner, argument scan, the task, the closing pause and
// the exit status.
#include "app/options.h"

#include "app/bench_options.h"
#include "app/cli_options.h"
#include "app/gang.h"
#include "app/run_log.h"
#include "app/usage.h"
#include "common/console.h"
#include "common/decimal.h"
#include "common/status.h"
#include "os/os.h"

#include <cstring>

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

// Options are found anywhere inside an argument and never rejected; the
// first of -fw_path, -no_wait, -port that an argument holds is the one that
// acts, and a later option overrides an earlier one.
uint32_t parse_arguments(char** argv, int argc, uint8_t* port) {
  uint32_t flags = 0;
  *port = 0;
  new_options_reset();
  bench_options_reset();
  if (argc < 2 || !argv) return flags;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!arg) continue;
    if (std::strstr(arg, "-fw_path")) {
      // The value is visited next like any other argument.
      if (i + 1 < argc && argv[i + 1]) image_path = argv[i + 1];
    } else if (std::strstr(arg, "-no_wait")) {
      flags |= OPT_NO_WAIT;
    } else if (std::strstr(arg, "-port")) {
      if (i + 1 < argc) {
        ++i;
        new_options_note_value(i);
        *port = qd_decimal_low8(argv[i]);
      }
    } else {
      // Longer names first within each group; no name of one group holds one of the other's.
      int at = i;
      if (!scan_new_option(argv, argc, &i) && scan_bench_option(argv, argc, &i) && std::strstr(argv[at], "-device")) {
        // A gang's boards get a -device of their own: the parent's is not passed on.
        for (int k = at; k <= i; ++k) new_options_note_dropped(k);
      }
    }
  }
  check_new_options();
  return flags;
}

int app_main(int argc, char** argv, task_fn task) {
  // Help and version: nothing else happens.
  int usage_status = 0;
  if (usage_requested(argc, argv, &usage_status)) return usage_status;
  app_run_log_begin(argc, argv);
  qd_set_interrupt_hook(app_write_run_log);
  print_banner();
  uint8_t port = 0;
  uint32_t flags = parse_arguments(argv, argc, &port);
  // A refused option ends the run before any port is opened.
  bool refused = new_options_refused() || bench_options_refused();
  // The listing opens nothing and needs no pause.
  if (!refused && bench_opts.list_ports) {
    list_serial_ports();
    con_flush();
    return 0;
  }
  // A gang's boards each log their own run; the gang itself does not.
  const bool gang = !refused && gang_requested();
  int8_t status = QD_ERR_FAIL;
  if (!refused && !gang) {
    bench_options_apply(&port);
    status = task(port);
    bench_options_finish();
  }
  int exit_status = gang ? gang_run(argc, argv) : static_cast<int>(status);
  con_flush();
  if (!gang) app_write_run_log(exit_status);
  // The pause comes after failures too, so the window stays readable.
  if (!(flags & OPT_NO_WAIT)) qd_pause();
  con_flush();
  return exit_status;
}
