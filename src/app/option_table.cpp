#include "app/option_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/decimal.h"
#include "common/diag.h"
#include "common/tree_path.h"
#include "image/image_file.h"
#include "image/version.h"
#include "port/serial_device.h"
#include "programmer/programmer_repair.h"

namespace {

const char* const PATH_VALUES = "a file path";
const char* const DEVICE_VALUES = "a serial device path such as /dev/ttyUSB0, or COM9";
const char* const GANG_VALUES = "COM numbers 1 to 255 or device paths, comma-separated, each once";
const char* const STATION_VALUES = "COM numbers 1 to 255 or device paths, comma-separated, each once; or any";

// A station passes the options of a write on to each board's run.
constexpr uint32_t STATION = mode_bit(MODE_STATION);
constexpr uint32_t WRITE = mode_bit(MODE_WRITE) | STATION;
constexpr uint32_t FLASH_MODES = mode_bit(MODE_WRITE) | mode_bit(MODE_VERIFY_ONLY) | mode_bit(MODE_READ_OUT) | STATION;
// What one run on one port takes, a station's board run among them; not a station.
constexpr uint32_t ONE_BOARD = MODES_ALL & ~STATION;

bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Each entry a COM number (1..255) or a device path, none twice. False: refused.
bool parse_gang(const std::string& list, std::vector<gang_entry>* entries) {
  entries->clear();
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    gang_entry e;
    e.text = item;
    e.is_number = all_digits(item);
    bool valid = !item.empty();
    if (e.is_number) {
      unsigned long n = item.size() <= 3 ? std::strtoul(item.c_str(), nullptr, 10) : 0;
      valid = n >= 1 && n <= 255;
      e.number = static_cast<uint8_t>(n);
      e.text = std::to_string(n);
    }
    for (const gang_entry& seen : *entries)
      if (seen.text == e.text) valid = false;
    if (!valid) return false;
    entries->push_back(e);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// clang-format off
// Built on first use, so that a text made from it at start-up (the usage)
// finds it whole.
const std::vector<option_row>& table() {
  static const std::vector<option_row> rows = {
  // The tool's first three: found anywhere inside an argument, never refused.
  {"-fw_path", VALUE_KEPT, "PATH", PATH_VALUES, 0, 0, true, MODE_WRITE, MODES_ALL, PASS_KEEP,
   "the image file to write (default ../../../firmware/m2m_aio.bin)",
   [](run_config* c, const char* v, uint32_t) {
     image_path = v;
     c->image_given = true;
   }},
  {"-no_wait", VALUE_NONE, "", "", 0, 0, true, MODE_WRITE, MODES_ALL, PASS_DROP,
   "do not wait for a key press at the end",
   [](run_config* c, const char*, uint32_t) { c->no_wait = true; }},
  {"-port", VALUE_PORT, "N", "", 0, 0, true, MODE_WRITE, MODES_ALL, PASS_DROP,
   "use COM port N and skip detection",
   [](run_config* c, const char*, uint32_t n) { c->port = static_cast<uint8_t>(n); }},
  // The rest: whole arguments only.
  {"-verify", VALUE_NONE, "", "", 0, 0, false, MODE_WRITE, WRITE, PASS_KEEP,
   "after writing, read the image back and compare it",
   [](run_config* c, const char*, uint32_t) { c->job.verify = true; }},
  {"-verify_only", VALUE_NONE, "", "", 0, 0, false, MODE_VERIFY_ONLY, FLASH_MODES, PASS_KEEP,
   "no erase, no write: compare the flash with the image",
   [](run_config* c, const char*, uint32_t) { c->job.verify_only = true; }},
  {"-backup", VALUE_PATH, "PATH", PATH_VALUES, 0, 0, false, MODE_WRITE, WRITE, PASS_PER_BOARD,
   "before erasing, read the whole flash into PATH",
   [](run_config* c, const char* v, uint32_t) { c->job.backup = v; }},
  {"-read_flash", VALUE_PATH, "PATH", PATH_VALUES, 0, 0, false, MODE_READ_OUT, FLASH_MODES, PASS_PER_BOARD,
   "no erase, no write: read the whole flash into PATH",
   [](run_config* c, const char* v, uint32_t) { c->job.read_flash = v; }},
  {"-retry", VALUE_DECIMAL, "N", "0 to 10", 0, PROG_MAX_REPAIRS, false, MODE_WRITE, FLASH_MODES, PASS_KEEP,
   "repair up to N failed or differing windows (0 to 10, default 0)",
   [](run_config* c, const char*, uint32_t n) { c->job.retry = static_cast<uint8_t>(n); }},
  {"-baud", VALUE_RATE, "N|auto", "115200 to 4000000, or auto", PROG_BAUD_MIN, PROG_BAUD_MAX, false, MODE_WRITE,
   FLASH_MODES, PASS_KEEP,
   "line rate after the bring-up instead of 500000 (serial bridge only); auto: the fastest that works",
   [](run_config* c, const char*, uint32_t n) { c->line_rate = n; }},
  {"-partial_erase", VALUE_NONE, "", "", 0, 0, false, MODE_WRITE, WRITE, PASS_KEEP,
   "erase only the sectors the image covers, not the whole flash",
   [](run_config* c, const char*, uint32_t) { c->job.partial_erase = true; }},
  {"-skip_unchanged", VALUE_NONE, "", "", 0, 0, false, MODE_WRITE, WRITE, PASS_KEEP,
   "compare first; erase and write only the 4 KiB sectors that differ",
   [](run_config* c, const char*, uint32_t) { c->job.skip_unchanged = true; }},
  {"-list_ports", VALUE_NONE, "", "", 0, 0, false, MODE_LIST_PORTS, MODES_ALL, PASS_DROP,
   "list the serial ports (COM number, name, device path) without opening any",
   [](run_config*, const char*, uint32_t) {}},
  {"-device", VALUE_PATH, "PATH", DEVICE_VALUES, 0, 0, false, MODE_WRITE, ONE_BOARD, PASS_DROP,
   "use this serial device directly (/dev/ttyUSB0, COM9); no detection, no prompt",
   [](run_config* c, const char* v, uint32_t) { c->device = v; }},
  {"-trace", VALUE_NONE, "", "", 0, 0, false, MODE_WRITE, FLASH_MODES, PASS_KEEP,
   "decode every exchange with the module on standard error",
   [](run_config* c, const char*, uint32_t) { c->trace = true; }},
  {"-times", VALUE_NONE, "", "", 0, 0, false, MODE_WRITE, FLASH_MODES, PASS_KEEP,
   "at the end, one stderr line: each step's ms, exchanges, bytes each way, rate",
   [](run_config* c, const char*, uint32_t) { c->times = true; }},
  {"-log", VALUE_PATH, "FILE", PATH_VALUES, 0, 0, false, MODE_WRITE, FLASH_MODES, PASS_DROP,
   "append a record of the run to FILE (one JSON object per line)",
   [](run_config* c, const char* v, uint32_t) { c->log_path = v; }},
  {"-gang", VALUE_LIST, "LIST", GANG_VALUES, 0, 0, false, MODE_WRITE, FLASH_MODES & ONE_BOARD, PASS_DROP,
   "flash several boards at once (COM numbers or device paths, comma-separated)",
   nullptr},
  {"-tree", VALUE_PATH, "DIR", PATH_VALUES, 0, 0, false, MODE_WRITE, FLASH_MODES, PASS_KEEP,
   "the firmware tree's root (default ../../..): the image, input and programmer firmware are found there",
   [](run_config* c, const char* v, uint32_t) { c->tree_root = v; }},
  {"-events", VALUE_PATH, "FILE", PATH_VALUES, 0, 0, false, MODE_WRITE, FLASH_MODES, PASS_DROP,
   "write the run's events to FILE as well (one JSON object per line, as -json)",
   [](run_config* c, const char* v, uint32_t) { c->events_path = v; }},
  {"-json", VALUE_NONE, "", "", 0, 0, false, MODE_WRITE, FLASH_MODES, PASS_DROP,
   "standard output is the run's events, one JSON object per line",
   [](run_config* c, const char*, uint32_t) { c->json = true; }},
  {"-station", VALUE_STATION, "LIST", STATION_VALUES, 0, 0, false, MODE_STATION, STATION, PASS_DROP,
   "flash board after board as they are put in (COM numbers or device paths, or any)",
   nullptr},
  {"-station_count", VALUE_DECIMAL, "N", "1 to 1000000", 1, 1000000, false, MODE_WRITE, STATION, PASS_DROP,
   "with -station: stop after N boards",
   [](run_config* c, const char*, uint32_t n) { c->station_count = n; }},
  {"-station_slot", VALUE_PATH, "NAME", "a slot name", 0, 0, false, MODE_WRITE, WRITE & ONE_BOARD, PASS_DROP,
   "set by -station on each board's run: the slot, kept in its log record",
   [](run_config* c, const char* v, uint32_t) { c->station_slot = v; }},
  {"-station_seq", VALUE_DECIMAL, "N", "1 to 1000000", 1, 1000000, false, MODE_WRITE, WRITE & ONE_BOARD, PASS_DROP,
   "set by -station on each board's run: its number in the station, kept in its log record",
   [](run_config* c, const char*, uint32_t n) { c->station_seq = n; }},
  };
  return rows;
}
// clang-format on

// What the last scan took each argument for, by index.
struct arg_use {
  const option_row* row = nullptr;       // the option it holds (null: none)
  const option_row* value_of = nullptr;  // the option it is the value of (null: none)
  bool value_missing = false;            // the option wanted a value and the arguments ended
};
std::vector<arg_use> uses;

void refuse(run_config* config, const std::string& line) {
  if (config->refusal.empty()) config->refusal = line;
}

bool whole_match(const char* arg, const char* name) {
  return std::strcmp(arg, name) == 0 || (arg[0] == '-' && std::strcmp(arg + 1, name) == 0);
}

const option_row* match(const char* arg) {
  // The first three by substring, in their order; the first that an argument holds acts.
  for (const option_row& row : table())
    if (row.anywhere && std::strstr(arg, row.name)) return &row;
  for (const option_row& row : table())
    if (!row.anywhere && whole_match(arg, row.name)) return &row;
  return nullptr;
}

// The closest option name, for a hint; empty when none is close.
std::string closest_name(const char* arg) {
  std::string a = arg;
  while (a.size() > 1 && a[0] == '-' && a[1] == '-') a.erase(0, 1);
  std::string best;
  size_t best_distance = 3;
  for (const option_row& row : table()) {
    std::string b = row.name;
    std::vector<size_t> d(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) d[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
      size_t diagonal = d[0];
      d[0] = i;
      for (size_t j = 1; j <= b.size(); j++) {
        size_t up = d[j];
        d[j] = std::min({d[j] + 1, d[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = up;
      }
    }
    if (d[b.size()] < best_distance) {
      best_distance = d[b.size()];
      best = b;
    }
  }
  return best;
}

// The value of row at argv[*i + 1]; moves *i onto it.
void take(const option_row& row, int argc, char** argv, int* i, run_config* config) {
  const std::string name = row.name;
  if (row.value == VALUE_NONE) {
    row.take(config, nullptr, 0);
    return;
  }
  bool present = *i + 1 < argc && argv[*i + 1] != nullptr;
  if (!present) {
    uses[static_cast<size_t>(*i)].value_missing = true;
    // The first three ask nothing of a missing value.
    if (!row.anywhere) refuse(config, "(ERR)" + name + " needs a value (accepted: " + row.accepted + ")\n");
    return;
  }
  const char* value = argv[*i + 1];
  // -fw_path's value is visited again like any other argument.
  if (row.value == VALUE_KEPT) {
    uses[static_cast<size_t>(*i) + 1].value_of = &row;
    row.take(config, value, 0);
    return;
  }
  ++*i;
  uses[static_cast<size_t>(*i)].value_of = &row;
  const std::string invalid = "(ERR)Invalid value for " + name + ": \"" + value + "\" (accepted: " + row.accepted +
                              ")\n";
  switch (row.value) {
    case VALUE_PORT: row.take(config, value, qd_decimal_low8(value)); break;
    case VALUE_PATH:
      if (*value == '\0') refuse(config, invalid);
      else row.take(config, value, 0);
      break;
    case VALUE_RATE:
      if (std::strcmp(value, "auto") == 0) {
        row.take(config, value, PROG_BAUD_AUTO);
        break;
      }
      [[fallthrough]];
    case VALUE_DECIMAL: {
      size_t length = std::strlen(value);
      bool digits = length > 0 && length <= 9 && std::strspn(value, "0123456789") == length;
      unsigned long n = digits ? std::strtoul(value, nullptr, 10) : 0;
      if (!digits || n < row.min || n > row.max) refuse(config, invalid);
      else row.take(config, value, static_cast<uint32_t>(n));
      break;
    }
    case VALUE_LIST:
      if (!parse_gang(value, &config->gang)) refuse(config, invalid);
      break;
    case VALUE_STATION:
      config->station_any = std::strcmp(value, "any") == 0;
      if (!config->station_any && !parse_gang(value, &config->station)) refuse(config, invalid);
      // "any" is the whole list or nothing.
      for (const gang_entry& e : config->station)
        if (e.text == "any") refuse(config, invalid);
      break;
    default: break;
  }
}

// A file the run writes must have a folder to go into and must not be one
// it reads: compared by identity, so another name, a hard link or a
// symbolic link to it is refused too.
void check_not_read(run_config* config, const char* option, const std::string& path) {
  const struct {
    const char* kind;
    std::string path;
  } read_files[] = {
      {"the image file", image_path},
      {"the input firmware file", qd_tree_path(INPUT_FIRMWARE_PATH)},
      {"the programmer firmware file", qd_tree_path(PROG_FILE_PATH)},
  };
  for (const auto& f : read_files) {
    if (same_existing_file(path, f.path))
      refuse(config, std::string("(ERR)") + option + " \"" + path + "\" is " + f.kind + " \"" + f.path + "\"\n");
  }
}

void check_written_file(run_config* config, const char* option, const std::string& path) {
  if (path.empty()) return;
  std::string problem = atomic_file_target_problem(path);
  if (!problem.empty()) refuse(config, std::string("(ERR)") + option + " \"" + path + "\": " + problem + "\n");
  check_not_read(config, option, path);
}

// A file the run appends to (the log, the events): not one the run reads
// or writes whole, and, where it exists, a regular file (one that cannot be
// written costs a stderr line at the end, not the run) (a fifo with no
// reader would hold the open after the board was flashed).
void check_appended_file(run_config* config, const char* option, const std::string& path) {
  if (path.empty()) return;
  const std::string before = config->refusal;
  check_not_read(config, option, path);
  const struct {
    const char* kind;
    const std::string& path;
  } written[] = {{"the backup file", config->job.backup}, {"the read-out file", config->job.read_flash}};
  for (const auto& f : written) {
    if (f.path.empty()) continue;
    // Neither there yet: the same name, however written.
    std::error_code ec;
    bool same = same_existing_file(path, f.path) || std::filesystem::absolute(path, ec).lexically_normal() ==
                                                        std::filesystem::absolute(f.path, ec).lexically_normal();
    if (same)
      refuse(config, std::string("(ERR)") + option + " \"" + path + "\" is " + f.kind + " \"" + f.path + "\"\n");
  }
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
      !std::filesystem::is_directory(status))
    refuse(config, std::string("(ERR)") + option + " \"" + path + "\": not a regular file\n");
  // A refused log is not written, not even the refusal's record.
  if (config->refusal != before) config->appended_file_refused = true;
}

// What a gang entry names: a device path as given, a COM number through the
// port listing (nothing is opened); empty when the number is not listed.
std::string gang_entry_path(const gang_entry& e) {
  if (!e.is_number) return e.text;
  qd_serial_device device;
  return qd_serial_find(e.number, &device) ? device.identity : std::string();
}

// The same board named twice (a link and its target, a COM number and its
// device): two runs would fight over one port.
void check_gang(run_config* config, const char* option, const std::vector<gang_entry>& gang) {
  for (size_t a = 0; a < gang.size(); a++) {
    std::string pa = gang_entry_path(gang[a]);
    for (size_t b = a + 1; b < gang.size() && !pa.empty(); b++) {
      std::string pb = gang_entry_path(gang[b]);
      if (!pb.empty() && (pa == pb || same_existing_file(pa, pb)))
        refuse(config,
               std::string("(ERR)") + option + ": " + gang[a].text + " and " + gang[b].text + " are the same port\n");
    }
  }
}

// A gang checks the files every board reads once, before any board: a
// missing one would otherwise fail every board after its bring-up.
void check_gang_files(run_config* config) {
  const bool station = config->mode == MODE_STATION;
  if (config->gang.empty() && !station) return;
  const std::string option = station ? "-station" : "-gang";
  const struct {
    const char* kind;
    std::string path;
    bool needed;
  } files[] = {
      {"the image file", image_path, config->mode != MODE_READ_OUT},
      {"the input firmware file", qd_tree_path(INPUT_FIRMWARE_PATH), true},
      {"the programmer firmware file", qd_tree_path(PROG_FILE_PATH), true},
  };
  for (const auto& f : files) {
    if (!f.needed) continue;
    std::error_code ec;
    std::filesystem::file_status st = std::filesystem::status(f.path, ec);
    if (!std::filesystem::exists(st))
      refuse(config, "(ERR)" + option + ": " + f.kind + " \"" + f.path + "\" does not exist\n");
    else if (!std::filesystem::is_regular_file(st))
      refuse(config, "(ERR)" + option + ": " + f.kind + " \"" + f.path + "\" is not a regular file\n");
  }
}

// After the scan: one mode, options that fit it, and the files it writes.
void check(run_config* config) {
  const option_row* mode_row = nullptr;
  // The options given, each once, in the order of the arguments.
  std::vector<const option_row*> taken;
  for (const arg_use& u : uses) {
    if (!u.row || u.row->anywhere) continue;
    if (std::find(taken.begin(), taken.end(), u.row) == taken.end()) taken.push_back(u.row);
  }
  // Two modes: named in the order of the modes.
  for (const option_row* row : taken) {
    if (row->selects == MODE_WRITE) continue;
    if (!mode_row) {
      mode_row = row;
      continue;
    }
    if (mode_row == row) continue;
    const option_row* first = row->selects < mode_row->selects ? row : mode_row;
    const option_row* second = first == row ? mode_row : row;
    refuse(config, std::string("(ERR)") + first->name + " cannot be used with " + second->name + "\n");
  }
  config->mode = mode_row ? mode_row->selects : MODE_WRITE;
  for (const option_row* row : taken) {
    if (mode_row && !(row->modes & mode_bit(config->mode)))
      refuse(config, std::string("(ERR)") + mode_row->name + " cannot be used with " + row->name + "\n");
    // An option of another mode only (-station_count) without that mode.
    if (!mode_row && !(row->modes & mode_bit(MODE_WRITE))) {
      for (const option_row& other : table())
        if (other.selects != MODE_WRITE && (row->modes & mode_bit(other.selects)))
          refuse(config, std::string("(ERR)") + row->name + " needs " + other.name + "\n");
    }
  }
  // -port is never refused by itself, but a station finds its own ports.
  if (config->mode == MODE_STATION && config->port != 0) refuse(config, "(ERR)-station cannot be used with -port\n");
  check_written_file(config, "-read_flash", config->job.read_flash);
  check_written_file(config, "-backup", config->job.backup);
  check_appended_file(config, "-log", config->log_path);
  check_appended_file(config, "-events", config->events_path);
  check_gang(config, "-gang", config->gang);
  check_gang(config, "-station", config->station);
  check_gang_files(config);
}

}  // namespace

const std::vector<option_row>& option_table() { return table(); }

const option_row* option_find(const char* name) {
  for (const option_row& row : table())
    if (std::strcmp(row.name, name) == 0) return &row;
  return nullptr;
}

void options_scan(int argc, char** argv, run_config* config) {
  *config = run_config{};
  qd_set_tree_root("");
  uses.assign(argc > 0 ? static_cast<size_t>(argc) : 0, arg_use{});
  if (argc < 2 || !argv) return;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!arg) continue;
    const option_row* row = match(arg);
    if (!row) {
      // A value visited again (-fw_path's) is no unknown option.
      if (arg[0] == '-' && !uses[static_cast<size_t>(i)].value_of) {
        std::string hint = closest_name(arg);
        diag_reason("unknown option %s ignored%s", arg, hint.empty() ? "" : (" (did you mean " + hint + "?)").c_str());
      }
      continue;
    }
    uses[static_cast<size_t>(i)].row = row;
    take(*row, argc, argv, &i, config);
  }
  // The tree holds the files unless -fw_path named the image.
  qd_set_tree_root(config->tree_root);
  if (!config->image_given) image_path = qd_tree_path(DEFAULT_IMAGE_PATH);
  check(config);
}

std::string options_usage() {
  std::string text;
  for (const option_row& row : table()) {
    std::string head = row.name;
    if (row.value != VALUE_NONE) head += std::string(" ") + row.value_name;
    char line[256];
    std::snprintf(line, sizeof line, "  %-17s %s\n", head.c_str(), row.help);
    text += line;
  }
  return text;
}

namespace {

// "<stem>.<label><ext>": a per-board file beside the one given.
std::string per_board_path(const std::string& path, const std::string& label) {
  namespace fs = std::filesystem;
  fs::path p(path);
  std::string name = p.stem().string() + "." + label + p.extension().string();
  return (p.parent_path() / name).string();
}

}  // namespace

std::vector<std::string> options_for_board(int argc, char** argv, const std::string& label) {
  std::vector<std::string> args;
  for (int i = 1; i < argc && static_cast<size_t>(i) < uses.size(); i++) {
    const arg_use& u = uses[static_cast<size_t>(i)];
    std::string a = argv[i] ? argv[i] : "";
    // An option that asked for a value it never got would take the board's options.
    bool keep_option = u.row && u.row->pass != PASS_DROP && !u.value_missing;
    bool keep_value = u.value_of && u.value_of->pass != PASS_DROP;
    if (!keep_option && !keep_value) continue;
    if (keep_value && !keep_option && u.value_of->pass == PASS_PER_BOARD) a = per_board_path(a, label);
    args.push_back(a);
  }
  return args;
}
