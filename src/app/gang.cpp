// -gang LIST: one child process of this program per board, all at once,
// each on its own port with -no_wait and a -log; their progress followed in
// their output files, a summary at the end. The operating system's processes
// do the work in parallel: no threads here, and no port state shared.
#include "app/gang.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/event_json.h"
#include "app/option_table.h"
#include "app/run_config.h"
#include "app/run_record.h"
#include "common/json_text.h"
#include "orvex_version.h"
#include "os/os.h"
#include "os/os_process.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t GANG_POLL_MS = 100;
constexpr size_t GANG_READ_CHUNK = 4096;

struct board {
  gang_entry entry;
  std::string label;        // "COM3", or the device path
  std::string out_path;     // the child's console output
  std::string events_path;  // the child's events, one JSON object a line
  std::string file_label;   // in the names of the board's files, unique in the gang
  qd_process* process = nullptr;
  std::string start_failure;
  uint32_t start_tick = 0;
  std::string started_utc;
  uint32_t elapsed_ms = 0;
  bool ended = false;
  int exit_status = 0;

  // Followed in the output file.
  uint64_t read_offset = 0;
  std::string partial;  // a line not yet ended
  std::string step = "starting";
  uint64_t done = 0;
  uint64_t total = 0;
  uint32_t step_tick = 0;  // when the step's progress began
  std::string chip_id;
  bool verified = false;
  std::string failure;    // the first failure's message
  bool said_end = false;  // its run_end came: it ended by itself
  std::string shown;      // the status last printed (events)
};

// What a board's line says of a step.
std::string step_label(const std::string& step) {
  static const struct {
    const char* step;
    const char* label;
  } LABELS[] = {{"detect", "bring-up"}, {"bring_up", "bring-up"},  {"version_report", "version report"},
                {"backup", "reading"},  {"read_flash", "reading"}, {"erase", "erasing"},
                {"write", "writing"},   {"verify", "verifying"},   {"shutdown", "shutdown"}};
  for (const auto& l : LABELS)
    if (step == l.step) return l.label;
  return step;
}

// One event of the child moves its status on; with -json the gang passes
// it on, naming the board.
void follow_event(board* b, const std::string& line, bool pass_on) {
  std::string kind;
  if (!event_json_field(line, "event", &kind)) return;
  if (pass_on && line.size() > 1 && line[0] == '{')
    std::printf("{\"board\":%s,%s\n", json_string(b->label).c_str(), line.substr(1).c_str());
  std::string value;
  if (kind == "step_begin" && event_json_field(line, "step", &value)) {
    b->step = step_label(value);
    b->done = 0;
    b->total = 0;
    b->step_tick = qd_tick_ms();
  } else if (kind == "progress") {
    if (event_json_field(line, "done", &value)) b->done = std::strtoull(value.c_str(), nullptr, 10);
    if (event_json_field(line, "total", &value)) b->total = std::strtoull(value.c_str(), nullptr, 10);
  } else if (kind == "chip" && event_json_field(line, "chip_id", &value)) {
    // As the tool prints it: hexadecimal without leading zeros.
    size_t digits = value.find_first_not_of('0', 2);
    b->chip_id = digits == std::string::npos ? "0" : value.substr(digits);
    std::string status;
    if (event_json_field(line, "status", &status) && status != "0") b->chip_id += " (refused)";
  } else if (kind == "step_end") {
    std::string status;
    if (event_json_field(line, "step", &value) && value == "verify" && event_json_field(line, "status", &status) &&
        status == "0")
      b->verified = true;
  } else if (kind == "run_end") {
    b->said_end = true;
  } else if (kind == "failure" && b->failure.empty() && event_json_field(line, "message", &value)) {
    // The first failure says most (a refused chip id, a port that does not
    // open); the ones after it follow from it.
    b->failure = value;
  }
}

// Reads what the child wrote since the last look.
void follow_output(board* b, bool pass_on) {
  std::ifstream in(b->events_path, std::ios::binary);
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(b->read_offset));
  char chunk[GANG_READ_CHUNK];
  for (;;) {
    in.read(chunk, sizeof chunk);
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    b->read_offset += static_cast<uint64_t>(got);
    for (std::streamsize i = 0; i < got; i++) {
      char c = chunk[i];
      if (c == '\n') {
        follow_event(b, b->partial, pass_on);
        b->partial.clear();
      } else {
        b->partial += c;
      }
    }
  }
}

// A board that ended without its run_end: killed from outside (SIGKILL, the
// task manager), its own unwinding never ran.
bool killed(const board& b) { return b.ended && !b.said_end; }

std::string result_of(const board& b) {
  if (!b.start_failure.empty()) return "not started";
  if (!b.ended) return "running";
  if (killed(b)) return "killed (" + std::to_string(b.exit_status) + ")";
  if (b.exit_status == 0) return "success";
  if (qd_exit_is_interruption(b.exit_status)) return "interrupted (" + std::to_string(b.exit_status) + ")";
  return "failed (" + std::to_string(b.exit_status) + ")";
}

std::string status_line(const board& b) {
  std::string s = b.label + ": ";
  if (b.ended || !b.start_failure.empty()) return s + result_of(b);
  s += b.step;
  if (b.total == 0) return s;
  s += " " + std::to_string(b.done * 100 / b.total) + "%";
  // The time left, from the bytes per second of the step so far.
  uint32_t spent = qd_tick_ms() - b.step_tick;
  if (b.done > 0 && b.done < b.total && spent > 0) {
    uint64_t left_ms = (b.total - b.done) * spent / b.done;
    s += ", " + std::to_string((left_ms + 999) / 1000) + " s left";
  }
  return s;
}

void show(std::vector<board>& boards, bool redraw, bool first) {
  if (redraw) {
    // The block of status lines is drawn again in place.
    if (!first) std::printf("\x1b[%zuA", boards.size());
    for (const board& b : boards) std::printf("\r\x1b[K%s\n", status_line(b).c_str());
  } else {
    // Events: a line when a board's step (not its percentage) changes.
    for (board& b : boards) {
      std::string now = b.label + ": " + (b.ended || !b.start_failure.empty() ? result_of(b) : b.step);
      if (now == b.shown) continue;
      b.shown = now;
      std::printf("%s\n", now.c_str());
    }
  }
  std::fflush(stdout);
}

// "<stem>.<label>.out" names: a device path's separators made harmless.
std::string file_label(const gang_entry& e, const std::string& label) {
  if (e.is_number) return label;
  std::string s;
  for (char c : e.text) s += (c == '/' || c == '\\' || c == ':') ? '_' : c;
  size_t begin = s.find_first_not_of('_');
  return begin == std::string::npos ? "device" : s.substr(begin);
}

// Each board's label for its files, unique in the gang: two paths that make
// the same label (/x/a_b and /x/a/b) get a number after it.
void give_file_labels(std::vector<board>* boards) {
  for (size_t i = 0; i < boards->size(); i++) {
    board& b = (*boards)[i];
    std::string base = file_label(b.entry, b.label);
    std::string label = base;
    for (int n = 2;; n++) {
      bool taken = false;
      for (size_t k = 0; k < i; k++) taken = taken || (*boards)[k].file_label == label;
      if (!taken) break;
      label = base + "-" + std::to_string(n);
    }
    b.file_label = label;
  }
}

// A killed board wrote no record of its own: the gang writes one for it.
void log_killed(const board& b, const std::string& log_path, std::vector<std::string> args) {
  run_record_reset();
  args.erase(args.begin());
  run_record_set_start(b.started_utc, log_host_name(), args);
  run_record_set_port(b.entry.is_number ? b.entry.number : 0, b.entry.is_number ? "" : b.entry.text);
  run_event killed_event;
  killed_event.kind = EV_FAILURE;
  killed_event.status = b.exit_status;
  killed_event.text = "killed before its end (" + std::to_string(b.exit_status) + ")";
  run_record_on_event(killed_event);
  run_record_set_end(b.exit_status, "killed", b.elapsed_ms);
  std::string reason;
  if (!log_append(log_path, run_record_json(run_record_get(), ORVEX_VERSION, ORVEX_GIT_COMMIT), &reason))
    std::fprintf(stderr, "-log %s: not written: %s\n", log_path.c_str(), reason.c_str());
}

// The parent's options a board keeps, then the board's port, -no_wait, its
// events file and the log.
std::vector<std::string> child_arguments(int argc, char** argv, const std::string& self, const board& b,
                                         const std::string& log_path) {
  std::vector<std::string> args = {self};
  for (const std::string& a : options_for_board(argc, argv, b.file_label)) args.push_back(a);
  if (b.entry.is_number) {
    args.insert(args.end(), {"-port", b.entry.text});
  } else {
    args.insert(args.end(), {"-device", b.entry.text});
  }
  args.insert(args.end(), {"-no_wait", "-events", b.events_path, "-log", log_path});
  return args;
}

void print_summary(const std::vector<board>& boards) {
  size_t port_width = 4;
  for (const board& b : boards) port_width = std::max(port_width, b.label.size());
  std::printf("\n%-*s  %-18s %9s  %-18s %s\n", static_cast<int>(port_width), "Port", "Result", "Time", "Chip id",
              "Verified");
  for (const board& b : boards) {
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", static_cast<double>(b.elapsed_ms) / 1000.0);
    std::printf("%-*s  %-18s %9s  %-18s %s\n", static_cast<int>(port_width), b.label.c_str(), result_of(b).c_str(),
                time, b.chip_id.empty() ? "-" : b.chip_id.c_str(), b.verified ? "yes" : "no");
  }
  for (const board& b : boards) {
    if (!b.start_failure.empty()) std::printf("%s: could not start: %s\n", b.label.c_str(), b.start_failure.c_str());
    else if (b.exit_status != 0 && !b.failure.empty()) std::printf("%s: %s\n", b.label.c_str(), b.failure.c_str());
  }
  for (const board& b : boards) std::printf("%s: output in %s\n", b.label.c_str(), b.out_path.c_str());
}

}  // namespace

int gang_run(int argc, char** argv) {
  const run_config& opts = run_config_get();
  const bool json = opts.json;
  std::vector<board> boards;
  for (const gang_entry& e : opts.gang) {
    board b;
    b.entry = e;
    b.label = e.is_number ? "COM" + e.text : e.text;
    boards.push_back(b);
  }

  // Without -log, a folder of the gang's own in the working folder holds the
  // outputs and the shared log; with it, the outputs go next to the log.
  std::string log_path = opts.log_path;
  fs::path folder;
  std::string stem;
  if (log_path.empty()) {
    std::string stamp = run_record_utc_now();
    for (char& c : stamp)
      if (c == ':') c = '-';
    folder = fs::path("orvex_gang_" + stamp);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      std::printf("(ERR)-gang: cannot create the folder %s: %s\n", folder.string().c_str(), error.message().c_str());
      return QD_GANG_FAILED;
    }
    log_path = (folder / "run_log.jsonl").string();
  } else {
    fs::path p(log_path);
    folder = p.parent_path();
    stem = p.stem().string() + ".";
    std::error_code error;
    if (!folder.empty()) fs::create_directories(folder, error);
  }
  give_file_labels(&boards);
  for (board& b : boards) {
    b.out_path = (folder / (stem + b.file_label + ".out")).string();
    b.events_path = (folder / (stem + b.file_label + ".events.jsonl")).string();
    // Each gang starts the board's events afresh.
    std::remove(b.events_path.c_str());
  }

  if (!json) {
    std::printf("Gang of %zu boards, log %s\n", boards.size(), log_path.c_str());
    std::fflush(stdout);
  }

  const std::string self = qd_self_path(argc > 0 ? argv[0] : nullptr);
  qd_catch_interrupts(true);
  for (board& b : boards) {
    b.start_tick = qd_tick_ms();
    b.started_utc = run_record_utc_now();
    b.process = qd_process_start(child_arguments(argc, argv, self, b, log_path), b.out_path, &b.start_failure);
    if (!b.process) b.start_failure = self + " with its output in " + b.out_path + ": " + b.start_failure;
  }

  const bool redraw = !json && qd_console_redraws();
  std::vector<qd_process*> list;
  list.reserve(boards.size());
  for (board& b : boards) list.push_back(b.process);
  int interruptions_passed_on = 0;
  if (!json) show(boards, redraw, true);
  for (;;) {
    size_t running = 0;
    for (const board& b : boards) running += b.process && !b.ended;
    if (running == 0) break;
    int ended = qd_process_wait_any(list.data(), list.size(), GANG_POLL_MS);
    if (ended >= 0) {
      board& b = boards[static_cast<size_t>(ended)];
      b.ended = true;
      b.exit_status = qd_process_exit_status(b.process);
      b.elapsed_ms = qd_tick_ms() - b.start_tick;
    }
    // Each interruption of the parent goes on to every board still running,
    // which stops through its own interruption path and leaves its board
    // ready; the parent waits for all of them.
    int caught = qd_interrupts_caught(nullptr);
    if (caught > interruptions_passed_on) {
      interruptions_passed_on = caught;
      for (board& b : boards)
        if (b.process && !b.ended) qd_process_interrupt(b.process);
    }
    for (board& b : boards) follow_output(&b, json);
    if (!json) show(boards, redraw, false);
  }
  qd_catch_interrupts(false);
  for (board& b : boards) follow_output(&b, json);
  for (const board& b : boards)
    if (killed(b)) log_killed(b, log_path, child_arguments(argc, argv, self, b, log_path));
  if (!json) {
    show(boards, redraw, false);
    print_summary(boards);
  }

  for (board& b : boards)
    if (b.process) qd_process_free(b.process);

  int interrupted_status = 0;
  if (qd_interrupts_caught(&interrupted_status) > 0) return interrupted_status;
  for (const board& b : boards) {
    if (!b.start_failure.empty() || killed(b)) return QD_GANG_FAILED;
    if (b.exit_status != 0) return b.exit_status;
  }
  return 0;
}
