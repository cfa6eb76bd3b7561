// The run record: what one run did, gathered from the run's events and
// written as one JSON line by -log at the end.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/event.h"

constexpr int RUN_RECORD_SCHEMA = 1;

// The steps whose time the record keeps; a step not reached has none.
enum record_step : uint8_t {
  RECORD_BRING_UP,
  RECORD_VERSION_REPORT,
  RECORD_READ,  // the whole flash read: the backup before the erase, or -read_flash
  RECORD_ERASE,
  RECORD_WRITE,
  RECORD_VERIFY,
  RECORD_SHUTDOWN,
  RECORD_COMPARE,  // -skip_unchanged's read of the image's range
  RECORD_STEP_COUNT
};

struct run_version {
  bool present = false;
  std::array<uint8_t, 3> firmware{};  // major, minor, patch
  std::array<uint8_t, 3> driver{};
  std::string build_date;
  std::string build_time;
};

struct run_file {
  bool present = false;
  std::string path;
  uint64_t size = 0;
  std::string sha256;
};

struct run_record {
  std::string started_utc;  // ISO 8601, "2026-03-18T14:02:33Z"
  std::string host;
  std::vector<std::string> arguments;  // as given, without the program name
  std::string station_slot;            // a station's board: its slot and number (0: none)
  uint32_t station_seq = 0;
  uint32_t duration_ms = 0;

  bool port_known = false;
  uint8_t port = 0;
  std::string device;  // the path (POSIX) or name (Windows) opened; empty: none
  bool peer_known = false;
  uint8_t builtin_uart = 0;

  bool chip_id_known = false;
  uint32_t chip_id = 0;
  bool flash_id_known = false;
  uint32_t flash_id = 0;
  uint32_t flash_size = 0;  // bytes; 0: not identified

  std::array<run_version, VERSION_COUNT> versions;
  run_file image;
  run_file backup;
  run_file read_flash;
  bool verified = false;
  uint32_t windows_retried = 0;
  bool step_done[RECORD_STEP_COUNT] = {};
  uint32_t step_ms[RECORD_STEP_COUNT] = {};
  uint32_t line_rate = 0;        // the last rate the port was set to; 0: none
  uint32_t rate_steps_down = 0;  // -baud auto: rates given up
  bool line_use_known = false;
  uint32_t exchanges = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;

  int status = 0;       // the task status
  int exit_status = 0;  // the process's exit status
  std::string result;   // "success", "failure", "interrupted", "refused"
  std::string last_failure;
};

// Back to an empty record (the start of a run; tests).
void run_record_reset();
const run_record& run_record_get();

void run_record_set_start(const std::string& started_utc, const std::string& host,
                          const std::vector<std::string>& arguments);
// A station's board run: the slot and the board's number in the station.
void run_record_set_station(const std::string& slot, uint32_t seq);
// The port a run was given (COM number, 0: none; or the device), when no
// event of its own says it.
void run_record_set_port(uint8_t port, const std::string& device);
// The run's facts as they come (a sink of the event stream).
void run_record_on_event(const run_event& event);
// The end: the exit status, "success", "failure", "interrupted" or
// "refused", and the run's duration.
void run_record_set_end(int exit_status, const std::string& result, uint32_t duration_ms);

// Where the run's time went, as one line for standard error: each step
// reached with its milliseconds, the exchanges, the bytes each way and the
// line rate; with its "\n".
std::string run_record_time_line(const run_record& record);

// The record as one line of JSON, with the line's "\n".
std::string run_record_json(const run_record& record, const char* tool_version, const char* tool_commit);

// The current time in UTC, ISO 8601 to the second.
std::string run_record_utc_now();

// The log file: text appended with one write on a descriptor opened for
// append (so that runs logging to the same file at once never interleave),
// created when missing. False with the cause in *reason when it failed or
// wrote less than the whole text. A write cut short (a full disk) takes its
// piece off the end again, and *reason says whether it could; a file that
// does not end in a line end (a piece that could not be taken off, a run
// that lost its power) gets one before the text, so no line is ever glued
// to a piece of another. One backend per platform.
bool log_append(const std::string& path, const std::string& text, std::string* reason);
// The machine's name; empty when the system does not tell.
std::string log_host_name();
