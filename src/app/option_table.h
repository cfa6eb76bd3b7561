// The option table: every option of the tool is one row. The argument scan,
// its refusals, the usage text and the arguments a gang passes on to each
// board all come from it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/run_config.h"

enum option_value : uint8_t {
  VALUE_NONE,     // a flag
  VALUE_PATH,     // a non-empty path
  VALUE_DECIMAL,  // digits only, within the row's bounds
  VALUE_RATE,     // as VALUE_DECIMAL, or the word "auto" (the number 0)
  VALUE_PORT,     // decimal, its low eight bits; never refused
  VALUE_LIST,     // -gang's list
  VALUE_KEPT,     // -fw_path's value: kept as given, visited again, never refused
  VALUE_STATION,  // -station's: the gang's list, or "any"
};

// What a gang does with the option for each board.
enum gang_pass : uint8_t { PASS_KEEP, PASS_DROP, PASS_PER_BOARD };

constexpr uint32_t MODES_ALL = (1u << MODE_COUNT) - 1;
constexpr uint32_t mode_bit(run_mode mode) { return 1u << mode; }

struct option_row {
  const char* name;        // "-verify"
  option_value value;      // what follows it
  const char* value_name;  // "PATH", "N" (the usage's placeholder)
  const char* accepted;    // the accepted values, for the refusal line
  uint32_t min;            // VALUE_DECIMAL bounds
  uint32_t max;
  bool anywhere;     // found anywhere inside an argument (the tool's first three)
  run_mode selects;  // the mode the option selects (MODE_WRITE: none)
  uint32_t modes;    // the modes it may be used with
  gang_pass pass;    // what a gang passes on to each board
  const char* help;  // the usage line
  void (*take)(run_config* config, const char* value, uint32_t number);
};

const std::vector<option_row>& option_table();
const option_row* option_find(const char* name);

// Scans argv into a fresh configuration (image_path too: the entry point
// owns it). The tool's first three are found anywhere inside an argument, -fw_path's
// value is scanned again, -port takes the low eight bits, a later one
// overrides an earlier one, none is ever refused. Every other option is
// matched only as a whole argument (its name, or its name with one more
// leading dash); a value it needs is the next argument, not scanned. An
// argument that begins with a dash and matches nothing gets one stderr line.
void options_scan(int argc, char** argv, run_config* config);

// The usage lines of the options, from the table.
std::string options_usage();

// A gang board's arguments, from the parent's: the options the table
// passes on (a per-board path made the board's own with label), without
// -gang, -log, -port, -device, -no_wait and -json, which the gang gives each
// board itself.
std::vector<std::string> options_for_board(int argc, char** argv, const std::string& label);
