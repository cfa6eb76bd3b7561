// What -gang and -station share: a board is a child process of this
// program, followed through its events file.
#include "app/board_run.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/event_json.h"
#include "app/option_table.h"
#include "app/run_record.h"
#include "orvex_version.h"
#include "os/os.h"
#include "os/os_process.h"

namespace {

// Bytes taken per read; a line may span two reads or two calls, and the unfinished part waits in
// partial.
constexpr size_t READ_CHUNK = 4096;

// What a board's line says of a step.
std::string step_label(const std::string& step) {
  // Step names from the events mapped to the words a board's line shows; detect and bring_up both
  // read "bring-up", and a step not listed is shown under its own name.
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

// One event of the child moves its status on; with -json the parent passes
// it on, tagged with the board.
void follow_event(board_run* b, const std::string& line, bool pass_on) {
  std::string kind;
  if (!event_json_field(line, "event", &kind)) return;
  // The board's tag ends in a comma and goes in after the opening brace, so {"event":...} is
  // printed as {"board":"COM3","event":...}; a line not starting with a brace is not passed on.
  if (pass_on && line.size() > 1 && line[0] == '{') std::printf("{%s%s\n", b->tag.c_str(), line.substr(1).c_str());
  std::string value;
  if (kind == "step_begin" && event_json_field(line, "step", &value)) {
    b->step = step_label(value);
    // A new step starts its progress from nothing, so its percentage and time left do not carry
    // over from the step before.
    b->done = 0;
    b->total = 0;
    b->step_tick = qd_tick_ms();
  } else if (kind == "progress") {
    if (event_json_field(line, "done", &value)) b->done = std::strtoull(value.c_str(), nullptr, 10);
    if (event_json_field(line, "total", &value)) b->total = std::strtoull(value.c_str(), nullptr, 10);
  } else if (kind == "chip" && event_json_field(line, "chip_id", &value)) {
    // As the tool prints it: hexadecimal without leading zeros.
    size_t digits = value.find_first_not_of('0', 2);
    // The value's first two characters are skipped as a prefix: "0x00001A2B" gives "1A2B", and
    // "0x0000" (or a value of two characters or fewer) gives "0".
    b->chip_id = digits == std::string::npos ? "0" : value.substr(digits);
    std::string status;
    if (event_json_field(line, "status", &status) && status != "0") b->chip_id += " (refused)";
  } else if (kind == "step_end") {
    std::string status;
    // Only a verify step that ended with status "0" marks the board verified.
    if (event_json_field(line, "step", &value) && value == "verify" && event_json_field(line, "status", &status) &&
        status == "0")
      b->verified = true;
  } else if (kind == "run_end") {
    // board_killed reads this: a child that ended without a run_end line counts as killed.
    b->said_end = true;
  } else if (kind == "failure" && b->failure.empty() && event_json_field(line, "message", &value)) {
    // The first failure says most (a refused chip id, a port that does not
    // open); the ones after it follow from it.
    b->failure = value;
  }
}

}  // namespace

// The program's own path comes first, then the kept options, then -port for a COM number or
// -device for a path, then the fixed options and extra.
std::vector<std::string> board_arguments(int argc, char** argv, const std::string& self, const board_run& b,
                                         const std::string& log_path, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {self};
  for (const std::string& a : options_for_board(argc, argv, b.file_label)) args.push_back(a);
  if (b.entry.is_number) {
    args.insert(args.end(), {"-port", b.entry.text});
  } else {
    args.insert(args.end(), {"-device", b.entry.text});
  }
  args.insert(args.end(), {"-no_wait", "-events", b.events_path, "-log", log_path});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

bool board_start(board_run* b, const std::vector<std::string>& args) {
  b->start_tick = qd_tick_ms();
  b->started_utc = run_record_utc_now();
  b->process = qd_process_start(args, b->out_path, &b->start_failure);
  // The bare reason from qd_process_start is prefixed with the program and the output file.
  if (!b->process) b->start_failure = args[0] + " with its output in " + b->out_path + ": " + b->start_failure;
  return b->process != nullptr;
}

void board_ended(board_run* b) {
  // Nothing happens before the process ends or after the first time it is seen ended, so
  // elapsed_ms and exit_status are set once.
  if (b->ended || !b->process || !qd_process_ended(b->process)) return;
  b->ended = true;
  b->exit_status = qd_process_exit_status(b->process);
  b->elapsed_ms = qd_tick_ms() - b->start_tick;
}

// The file is reopened on each call and read from read_offset, so each call sees only bytes
// written since the last.
void board_follow(board_run* b, bool pass_on) {
  std::ifstream in(b->events_path, std::ios::binary);
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(b->read_offset));
  char chunk[READ_CHUNK];
  for (;;) {
    in.read(chunk, sizeof chunk);
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    b->read_offset += static_cast<uint64_t>(got);
    for (std::streamsize i = 0; i < got; i++) {
      char c = chunk[i];
      if (c == '\n') {
        // A line is handed on only once its newline arrives, even when its start came in an
        // earlier call.
        follow_event(b, b->partial, pass_on);
        b->partial.clear();
      } else {
        b->partial += c;
      }
    }
  }
}

bool board_killed(const board_run& b) { return b.ended && !b.said_end; }

// The order matters: a killed child is reported as killed even when its exit status is 0.
std::string board_result(const board_run& b) {
  if (!b.start_failure.empty()) return "not started";
  if (!b.ended) return "running";
  if (board_killed(b)) return "killed (" + std::to_string(b.exit_status) + ")";
  if (b.exit_status == 0) return "success";
  if (qd_exit_is_interruption(b.exit_status)) return "interrupted (" + std::to_string(b.exit_status) + ")";
  return "failed (" + std::to_string(b.exit_status) + ")";
}

std::string board_progress(const board_run& b) {
  std::string s = b.step;
  // Before any progress event (total 0), only the step's name is shown.
  if (b.total == 0) return s;
  s += " " + std::to_string(b.done * 100 / b.total) + "%";
  // The time left, from the bytes per second of the step so far.
  uint32_t spent = qd_tick_ms() - b.step_tick;
  if (b.done > 0 && b.done < b.total && spent > 0) {
    // Example: total 1000, done 250, 2000 ms spent gives 25% and 6000 ms left, shown as "6 s
    // left"; 5001 ms would round up to 6 s.
    uint64_t left_ms = (b.total - b.done) * spent / b.done;
    s += ", " + std::to_string((left_ms + 999) / 1000) + " s left";
  }
  return s;
}

std::string board_file_label(const gang_entry& e, const std::string& label) {
  if (e.is_number) return label;
  std::string s;
  // "/dev/ttyUSB0" becomes "_dev_ttyUSB0", then loses its leading underscores to give
  // "dev_ttyUSB0"; a path made only of separators gives "device".
  for (char c : e.text) s += (c == '/' || c == '\\' || c == ':') ? '_' : c;
  size_t begin = s.find_first_not_of('_');
  return begin == std::string::npos ? "device" : s.substr(begin);
}

void board_log_killed(const board_run& b, const std::string& log_path, std::vector<std::string> args,
                      const std::string& slot, uint32_t seq) {
  run_record_reset();
  // The program's own path is left out of the recorded arguments.
  args.erase(args.begin());
  run_record_set_start(b.started_utc, log_host_name(), args);
  run_record_set_station(slot, seq);
  // A device path is recorded with port number 0 and its text.
  run_record_set_port(b.entry.is_number ? b.entry.number : 0, b.entry.is_number ? "" : b.entry.text);
  run_event killed_event;
  killed_event.kind = EV_FAILURE;
  killed_event.status = b.exit_status;
  killed_event.text = "killed before its end (" + std::to_string(b.exit_status) + ")";
  run_record_on_event(killed_event);
  run_record_set_end(b.exit_status, "killed", b.elapsed_ms);
  std::string reason;
  // A log that cannot be appended to is reported on standard error only.
  if (!log_append(log_path, run_record_json(run_record_get(), ORVEX_VERSION, ORVEX_GIT_COMMIT), &reason))
    std::fprintf(stderr, "-log %s: not written: %s\n", log_path.c_str(), reason.c_str());
}

bool board_files_place(const char* kind, const std::string& given_log, board_files* files) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (given_log.empty()) {
    std::string stamp = run_record_utc_now();
    // Colons in the UTC stamp become dashes before the stamp is used in the folder's name.
    for (char& c : stamp)
      if (c == ':') c = '-';
    // A relative path, so the folder is made in the working folder.
    const fs::path folder = fs::path(std::string("orvex_") + kind + "_" + stamp);
    fs::create_directories(folder, error);
    if (error) {
      std::printf("(ERR)-%s: cannot create the folder %s: %s\n", kind, folder.string().c_str(),
                  error.message().c_str());
      return false;
    }
    files->folder = folder.string();
    files->stem.clear();
    files->log_path = (folder / "run_log.jsonl").string();
    return true;
  }
  const fs::path p(given_log);
  files->log_path = given_log;
  files->folder = p.parent_path().string();
  // Example: "logs/run.jsonl" gives folder "logs" and stem "run.", so a board's "COM3.out" goes to
  // "logs/run.COM3.out".
  files->stem = p.stem().string() + ".";
  // A folder that cannot be made fails the log's own write, which says so.
  if (!files->folder.empty()) fs::create_directories(files->folder, error);
  return true;
}

std::string board_file_path(const board_files& files, const std::string& name) {
  // Without -log the stem is empty and the name goes straight into the new folder.
  return (std::filesystem::path(files.folder) / (files.stem + name)).string();
}
