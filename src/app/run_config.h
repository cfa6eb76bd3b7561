// The run configuration: everything the command line asked for, built by
// the option scan and handed down at the start of the run (the flash job to
// the image layer, the line rate to the programmer, a device to the port
// layer). Nothing else keeps an option's value.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image/flash_job.h"
#include "programmer/programmer.h"

// What one run does; each mode is selected by one option and excludes the
// others.
enum run_mode : uint8_t {
  MODE_WRITE,  // the default: erase and write the image
  MODE_READ_OUT,
  MODE_VERIFY_ONLY,
  MODE_LIST_PORTS,
  MODE_STATION,  // -station: board after board, each flashed by a child run
  MODE_COUNT
};

struct gang_entry {
  std::string text;  // the COM number in decimal, or the device path
  bool is_number = false;
  uint8_t number = 0;
};

struct run_config {
  run_mode mode = MODE_WRITE;
  // The port: detected (0, no device), a COM number, or a device path.
  uint8_t port = 0;
  std::string device;
  bool no_wait = false;
  uint32_t line_rate = PROG_FAST_BAUD;
  flash_job job;
  std::string log_path;          // -log: empty when not given
  std::vector<gang_entry> gang;  // -gang: empty when not given
  // -station: its slots (empty with station_any: every port that appears),
  // and -station_count (0: no limit).
  std::vector<gang_entry> station;
  bool station_any = false;
  uint32_t station_count = 0;
  // Given by a station to each board's run, for its log record: the slot's
  // name and the board's number in the station (0: not a station's board).
  std::string station_slot;
  uint32_t station_seq = 0;
  bool trace = false;
  bool times = false;  // -times: where the time went, one stderr line at the end
  bool json = false;
  std::string events_path;   // -events: empty when not given
  std::string tree_root;     // -tree: empty for the default, three levels up
  bool image_given = false;  // -fw_path named the image
  // The first refusal line ("(ERR)..."); empty when the options stand.
  std::string refusal;
  // The refusal is of the -log or -events file itself: nothing goes there.
  bool appended_file_refused = false;
};

// The configuration of this run, as the last scan left it.
const run_config& run_config_get();
run_config& run_config_edit();
// The configuration as a JSON object (for the run_begin event).
std::string run_config_json(const run_config& config);
const char* run_mode_name(run_mode mode);
