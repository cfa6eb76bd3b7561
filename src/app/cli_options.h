// The options beyond -fw_path, -no_wait and -port: -verify_only, -verify,
// -read_flash PATH, -backup PATH, -retry N, -partial_erase, -baud N (they
// fill dl_options and the programmer's line rate), and the production line's
// -log FILE and -gang LIST.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct gang_entry {
  std::string text;  // the COM number in decimal, or the device path
  bool is_number = false;
  uint8_t number = 0;
};

struct production_options {
  std::string log_path;          // -log: empty when not given
  std::vector<gang_entry> gang;  // -gang: empty when not given
};

// What the scan took an argument for; a gang's children get the parent's
// arguments without the dropped ones.
enum arg_role : uint8_t {
  ARG_OTHER,             // scanned: an option, or nothing the scan knows
  ARG_VALUE,             // taken as an option's value, not scanned
  ARG_DROPPED,           // -gang, -log and their values
  ARG_BACKUP_VALUE,      // the value of -backup
  ARG_READ_FLASH_VALUE,  // the value of -read_flash
};

// Clears dl_options and any earlier refusal.
void new_options_reset();
// Tries the new options on argv[*i]; a value is consumed (*i moves past it).
// False when the argument holds none of them.
bool scan_new_option(char** argv, int argc, int* i);
// After the scan: options that cannot go together, and a file to be written
// that is one of the files the run reads.
void check_new_options();
// True when an option was refused; its one line has been printed.
bool new_options_refused();
// -port's value, taken in the scan of the first three options.
void new_options_note_value(int i);
// The scan of another group took argv[i] for an option not passed to a gang's boards.
void new_options_note_dropped(int i);
arg_role new_options_role(int i);
const production_options& new_options_production();
