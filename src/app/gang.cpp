// -gang LIST: one child process of this program per board, all at once,
// each on its own port with -no_wait and a -log; their progress followed in
// their output files, a summary at the end. The operating system's processes
// do the work in parallel: no threads here, and no port state shared.
#include "app/gang.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/board_run.h"
#include "app/option_table.h"
#include "app/run_config.h"
#include "app/run_record.h"
#include "common/json_text.h"
#include "orvex_version.h"
#include "os/os.h"
#include "os/os_process.h"

namespace {

constexpr uint32_t GANG_POLL_MS = 100;

struct board {
  board_run run;
  std::string shown;  // the status last printed (events)
};

std::string status_line(const board& g) {
  const board_run& b = g.run;
  std::string s = b.label + ": ";
  if (b.ended || !b.start_failure.empty()) return s + board_result(b);
  return s + board_progress(b);
}

void show(std::vector<board>& boards, bool redraw, bool first) {
  if (redraw) {
    // The block of status lines is drawn again in place.
    if (!first) std::printf("\x1b[%zuA", boards.size());
    for (const board& b : boards) std::printf("\r\x1b[K%s\n", status_line(b).c_str());
  } else {
    // Events: a line when a board's step (not its percentage) changes.
    for (board& g : boards) {
      const board_run& b = g.run;
      std::string now = b.label + ": " + (b.ended || !b.start_failure.empty() ? board_result(b) : b.step);
      if (now == g.shown) continue;
      g.shown = now;
      std::printf("%s\n", now.c_str());
    }
  }
  std::fflush(stdout);
}

// Each board's label for its files, unique in the gang: two paths that make
// the same label (/x/a_b and /x/a/b) get a number after it.
void give_file_labels(std::vector<board>* boards) {
  for (size_t i = 0; i < boards->size(); i++) {
    board_run& b = (*boards)[i].run;
    std::string base = board_file_label(b.entry, b.label);
    std::string label = base;
    for (int n = 2;; n++) {
      bool taken = false;
      for (size_t k = 0; k < i; k++) taken = taken || (*boards)[k].run.file_label == label;
      if (!taken) break;
      label = base + "-" + std::to_string(n);
    }
    b.file_label = label;
  }
}

void print_summary(const std::vector<board>& boards) {
  size_t port_width = 4;
  for (const board& g : boards) port_width = std::max(port_width, g.run.label.size());
  std::printf("\n%-*s  %-18s %9s  %-18s %s\n", static_cast<int>(port_width), "Port", "Result", "Time", "Chip id",
              "Verified");
  for (const board& g : boards) {
    const board_run& b = g.run;
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", static_cast<double>(b.elapsed_ms) / 1000.0);
    std::printf("%-*s  %-18s %9s  %-18s %s\n", static_cast<int>(port_width), b.label.c_str(), board_result(b).c_str(),
                time, b.chip_id.empty() ? "-" : b.chip_id.c_str(), b.verified ? "yes" : "no");
  }
  for (const board& g : boards) {
    const board_run& b = g.run;
    if (!b.start_failure.empty()) std::printf("%s: could not start: %s\n", b.label.c_str(), b.start_failure.c_str());
    else if (b.exit_status != 0 && !b.failure.empty()) std::printf("%s: %s\n", b.label.c_str(), b.failure.c_str());
  }
  for (const board& g : boards) std::printf("%s: output in %s\n", g.run.label.c_str(), g.run.out_path.c_str());
}

}  // namespace

int gang_run(int argc, char** argv) {
  const run_config& opts = run_config_get();
  const bool json = opts.json;
  std::vector<board> boards;
  for (const gang_entry& e : opts.gang) {
    board g;
    g.run.entry = e;
    g.run.label = e.is_number ? "COM" + e.text : e.text;
    g.run.tag = "\"board\":" + json_string(g.run.label) + ",";
    boards.push_back(g);
  }

  // Without -log, a folder of the gang's own in the working folder holds the
  // outputs and the shared log; with it, the outputs go next to the log.
  board_files files;
  if (!board_files_place("gang", opts.log_path, &files)) return QD_GANG_FAILED;
  const std::string& log_path = files.log_path;
  give_file_labels(&boards);
  for (board& g : boards) {
    board_run& b = g.run;
    b.out_path = board_file_path(files, b.file_label + ".out");
    b.events_path = board_file_path(files, b.file_label + ".events.jsonl");
    // Each gang starts the board's events afresh.
    std::remove(b.events_path.c_str());
  }

  if (!json) {
    std::printf("Gang of %zu boards, log %s\n", boards.size(), log_path.c_str());
    std::fflush(stdout);
  }

  const std::string self = qd_self_path(argc > 0 ? argv[0] : nullptr);
  qd_catch_interrupts(true);
  for (board& g : boards) board_start(&g.run, board_arguments(argc, argv, self, g.run, log_path));

  const bool redraw = !json && qd_console_redraws();
  std::vector<qd_process*> list;
  list.reserve(boards.size());
  for (board& g : boards) list.push_back(g.run.process);
  int interruptions_passed_on = 0;
  if (!json) show(boards, redraw, true);
  for (;;) {
    size_t running = 0;
    for (const board& g : boards) running += g.run.process && !g.run.ended;
    if (running == 0) break;
    int ended = qd_process_wait_any(list.data(), list.size(), GANG_POLL_MS);
    if (ended >= 0) board_ended(&boards[static_cast<size_t>(ended)].run);
    // Each interruption of the parent goes on to every board still running,
    // which stops through its own interruption path and leaves its board
    // ready; the parent waits for all of them.
    int caught = qd_interrupts_caught(nullptr);
    if (caught > interruptions_passed_on) {
      interruptions_passed_on = caught;
      for (board& g : boards)
        if (g.run.process && !g.run.ended) qd_process_interrupt(g.run.process);
    }
    for (board& g : boards) board_follow(&g.run, json);
    if (!json) show(boards, redraw, false);
  }
  qd_catch_interrupts(false);
  for (board& g : boards) board_follow(&g.run, json);
  for (const board& g : boards)
    if (board_killed(g.run)) board_log_killed(g.run, log_path, board_arguments(argc, argv, self, g.run, log_path));
  if (!json) {
    show(boards, redraw, false);
    print_summary(boards);
  }

  for (board& g : boards)
    if (g.run.process) qd_process_free(g.run.process);

  int interrupted_status = 0;
  if (qd_interrupts_caught(&interrupted_status) > 0) return interrupted_status;
  for (const board& g : boards) {
    if (!g.run.start_failure.empty() || board_killed(g.run)) return QD_GANG_FAILED;
    if (g.run.exit_status != 0) return g.run.exit_status;
  }
  return 0;
}
