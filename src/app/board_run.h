// One board's run as a child process of this program, for -gang and
// -station: its arguments, its start, its progress followed in its events
// file, its result, and the log record of a run killed before its end.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/run_config.h"

struct qd_process;

struct board_run {
  gang_entry entry;         // the port: a COM number or a device path
  std::string label;        // "COM3", or the device path
  std::string tag;          // what -json puts before each of its events: "\"board\":\"COM3\","
  std::string out_path;     // the child's console output
  std::string events_path;  // the child's events, one JSON object a line
  std::string file_label;   // in the names of its per-board files
  qd_process* process = nullptr;
  std::string start_failure;
  uint32_t start_tick = 0;
  std::string started_utc;
  uint32_t elapsed_ms = 0;
  bool ended = false;
  int exit_status = 0;

  // Followed in the events file.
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
};

// The parent's options a board keeps (per-board paths made its own with
// file_label), then its port, -no_wait, its events file, the log and extra.
std::vector<std::string> board_arguments(int argc, char** argv, const std::string& self, const board_run& b,
                                         const std::string& log_path, const std::vector<std::string>& extra = {});
// Starts the child with its output in out_path; false with start_failure set.
bool board_start(board_run* b, const std::vector<std::string>& args);
// Marks the board ended when its process has ended.
void board_ended(board_run* b);
// Reads what the child wrote since the last look; with pass_on, each of its
// events goes to standard output with the board's tag.
void board_follow(board_run* b, bool pass_on);

// A board that ended without its run_end: killed from outside (SIGKILL, the
// task manager), its own unwinding never ran.
bool board_killed(const board_run& b);
// "success", "failed (-12)", "interrupted (130)", "killed (137)", ...
std::string board_result(const board_run& b);
// The step with its percentage and the time left: "writing 42%, 3 s left".
std::string board_progress(const board_run& b);
// "<stem>.<label>.out" names: a device path's separators made harmless.
std::string board_file_label(const gang_entry& e, const std::string& label);
// Where the boards' files and the shared log go. Without -log (given_log
// empty), a new folder "orvex_<kind>_<UTC time>" in the working folder holds
// them with the log run_log.jsonl; with it, they go next to the log, named
// after its stem. False, with the failure line printed, when that folder
// cannot be made.
struct board_files {
  std::string log_path;
  std::string folder;
  std::string stem;  // "<log stem>." or empty
};
bool board_files_place(const char* kind, const std::string& given_log, board_files* files);
std::string board_file_path(const board_files& files, const std::string& name);

// A killed board wrote no record of its own: the parent writes one for it
// (with its station slot and number when seq is not 0).
void board_log_killed(const board_run& b, const std::string& log_path, std::vector<std::string> args,
                      const std::string& slot = "", uint32_t seq = 0);
