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

#include "app/cli_options.h"
#include "common/run_record.h"
#include "os/os.h"
#include "os/os_process.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t GANG_POLL_MS = 100;
constexpr size_t GANG_READ_CHUNK = 4096;

struct board {
  gang_entry entry;
  std::string label;     // "COM3", or the device path
  std::string out_path;  // the child's console output
  qd_process* process = nullptr;
  std::string start_failure;
  uint32_t start_tick = 0;
  uint32_t elapsed_ms = 0;
  bool ended = false;
  int exit_status = 0;

  // Followed in the output file.
  uint64_t read_offset = 0;
  std::string partial;  // a line not yet ended
  std::string step = "starting";
  int percent = -1;
  std::string chip_id;
  bool verified = false;
  std::string failure;  // the first failure line
  std::string shown;    // the status last printed (events)
};

// A line of the child's output moves its status on.
void follow_line(board* b, const std::string& line) {
  struct marker {
    const char* text;
    const char* step;
  };
  static const marker STEPS[] = {
      {">>Init Programmer", "bring-up"},
      {">Waiting for chip permission", "bring-up"},
      {"OK.", "version report"},
      {">Start reading..", "reading"},
      {">Start erasing...", "erasing"},
      {">Start programming..", "writing"},
      {">Start verifying..", "verifying"},
      {"Image downloaded successfully.", "shutdown"},
      {"Flash matches the image.", "shutdown"},
      {"Flash read out successfully.", "shutdown"},
      {">>This task finished after", "finished"},
  };
  for (const marker& m : STEPS) {
    if (line.compare(0, std::strlen(m.text), m.text) == 0) {
      b->step = m.step;
      b->percent = -1;
    }
  }
  static const char PERCENT[] = ">Complete Percentage = ";
  if (line.compare(0, sizeof PERCENT - 1, PERCENT) == 0) b->percent = std::atoi(line.c_str() + sizeof PERCENT - 1);
  static const char CHIP[] = "Chip id ";
  if (line.compare(0, sizeof CHIP - 1, CHIP) == 0) b->chip_id = line.substr(sizeof CHIP - 1);
  static const char REFUSED[] = ">>(ERR):Invalid chip ID = 0x";
  if (line.compare(0, sizeof REFUSED - 1, REFUSED) == 0) {
    std::string id = line.substr(sizeof REFUSED - 1);
    size_t nonzero = id.find_first_not_of('0');
    b->chip_id = (nonzero == std::string::npos ? "0" : id.substr(nonzero)) + " (refused)";
  }
  if (line.compare(0, 14, "#Verify time =") == 0) b->verified = true;
  // The first failure line says most (a refused chip id, a port that does
  // not open); the ones after it follow from it.
  bool failure = line.find("ERR") != std::string::npos || line.compare(0, 5, "Error") == 0 ||
                 line.find("Time out") != std::string::npos;
  if (failure && b->failure.empty()) b->failure = line;
}

// Reads what the child wrote since the last look.
void follow_output(board* b) {
  std::ifstream in(b->out_path, std::ios::binary);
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
      if (c == '\r' || c == '\n') {
        size_t begin = b->partial.find_first_not_of(" \t");
        if (begin != std::string::npos) follow_line(b, b->partial.substr(begin));
        b->partial.clear();
      } else {
        b->partial += c;
      }
    }
  }
}

std::string result_of(const board& b) {
  if (!b.start_failure.empty()) return "not started";
  if (!b.ended) return "running";
  if (b.exit_status == 0) return "success";
  if (b.exit_status == PLAT_EXIT_INTERRUPTED || b.exit_status == PLAT_EXIT_TERMINATED || b.exit_status == 129)
    return "interrupted (" + std::to_string(b.exit_status) + ")";
  return "failed (" + std::to_string(b.exit_status) + ")";
}

std::string status_line(const board& b) {
  std::string s = b.label + ": ";
  if (b.ended || !b.start_failure.empty()) return s + result_of(b);
  s += b.step;
  if (b.percent >= 0) s += " " + std::to_string(b.percent) + "%";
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
std::string file_label(const board& b) {
  if (b.entry.is_number) return b.label;
  std::string s;
  for (char c : b.entry.text) s += (c == '/' || c == '\\' || c == ':') ? '_' : c;
  size_t begin = s.find_first_not_of('_');
  return begin == std::string::npos ? "device" : s.substr(begin);
}

// path with ".<label>" put in before its extension: a backup per board.
std::string per_board_path(const std::string& path, const std::string& label) {
  fs::path p(path);
  std::string name = p.stem().string() + "." + label + p.extension().string();
  return (p.parent_path() / name).string();
}

// The parent's arguments for a child: without -gang and -log, a value of
// -backup or -read_flash made the board's own, a last argument that asked
// for a value it never got (-fw_path, -port at the end, without effect here)
// left out so that it does not take the board's options; then the board's
// port, -no_wait and the log.
std::vector<std::string> child_arguments(int argc, char** argv, const std::string& self, const board& b,
                                         const std::string& log_path) {
  std::vector<std::string> args = {self};
  int last_kept = -1;
  for (int i = 1; i < argc; i++) {
    arg_role role = new_options_role(i);
    if (role == ARG_DROPPED) continue;
    std::string a = argv[i] ? argv[i] : "";
    if (role == ARG_BACKUP_VALUE || role == ARG_READ_FLASH_VALUE) a = per_board_path(a, file_label(b));
    args.push_back(a);
    last_kept = i;
  }
  if (last_kept > 0 && new_options_role(last_kept) != ARG_VALUE) {
    const char* a = argv[last_kept];
    bool wants_value = std::strstr(a, "-fw_path") || (!std::strstr(a, "-no_wait") && std::strstr(a, "-port"));
    if (wants_value) args.pop_back();
  }
  if (b.entry.is_number) {
    args.insert(args.end(), {"-port", b.entry.text});
  } else {
    args.insert(args.end(), {"-device", b.entry.text});
  }
  args.insert(args.end(), {"-no_wait", "-log", log_path});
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

bool gang_requested() { return !new_options_production().gang.empty(); }

int gang_run(int argc, char** argv) {
  const production_options& opts = new_options_production();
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
  for (board& b : boards) b.out_path = (folder / (stem + file_label(b) + ".out")).string();

  std::printf("Gang of %zu boards, log %s\n", boards.size(), log_path.c_str());
  std::fflush(stdout);

  const std::string self = qd_self_path(argc > 0 ? argv[0] : nullptr);
  qd_catch_interrupts(true);
  for (board& b : boards) {
    b.start_tick = qd_tick_ms();
    b.process = qd_process_start(child_arguments(argc, argv, self, b, log_path), b.out_path, &b.start_failure);
    if (!b.process) b.start_failure = self + " with its output in " + b.out_path + ": " + b.start_failure;
  }

  const bool redraw = qd_console_redraws();
  std::vector<qd_process*> list;
  list.reserve(boards.size());
  for (board& b : boards) list.push_back(b.process);
  int interruptions_passed_on = 0;
  show(boards, redraw, true);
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
    for (board& b : boards) follow_output(&b);
    show(boards, redraw, false);
  }
  qd_catch_interrupts(false);
  for (board& b : boards) follow_output(&b);
  show(boards, redraw, false);
  print_summary(boards);

  for (board& b : boards)
    if (b.process) qd_process_free(b.process);

  int interrupted_status = 0;
  if (qd_interrupts_caught(&interrupted_status) > 0) return interrupted_status;
  for (const board& b : boards) {
    if (!b.start_failure.empty()) return QD_GANG_FAILED;
    if (b.exit_status != 0) return b.exit_status;
  }
  return 0;
}
