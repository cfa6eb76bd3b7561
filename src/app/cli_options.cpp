// The options that add verification, a backup, a read-out, repairs, a faster
// line and the erase of only what is written. They
// are scanned like the others (found anywhere inside an argument), but a
// missing or invalid value is refused, never ignored.
#include "app/cli_options.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/options.h"
#include "common/atomic_file.h"
#include "common/console.h"
#include "image/download_options.h"
#include "image/version.h"
#include "programmer/programmer.h"
#include "programmer/programmer_repair.h"
#include "programmer/programmer_speed.h"

static bool refused = false;
static production_options production;
// What the scan took each argument for, by index.
static std::vector<arg_role> roles;

static void mark(int i, arg_role role) {
  if (i < 0) return;
  if (roles.size() <= static_cast<size_t>(i)) roles.resize(static_cast<size_t>(i) + 1, ARG_OTHER);
  roles[static_cast<size_t>(i)] = role;
}

void new_options_note_value(int i) { mark(i, ARG_VALUE); }
void new_options_note_dropped(int i) { mark(i, ARG_DROPPED); }

arg_role new_options_role(int i) {
  return i >= 0 && static_cast<size_t>(i) < roles.size() ? roles[static_cast<size_t>(i)] : ARG_OTHER;
}

const production_options& new_options_production() { return production; }

// Only the first problem is printed: one line, then the run ends.
static void refuse(const std::string& line) {
  if (refused) return;
  refused = true;
  con_print("%s", line.c_str());
}

void new_options_reset() {
  dl_options = download_options{};
  programmer_set_line_rate(PROG_FAST_BAUD);
  refused = false;
  production = production_options{};
  roles.clear();
}

bool new_options_refused() { return refused; }

static const char* PATH_VALUES = "a file path";
static const char* RETRY_VALUES = "0 to 10";
static const char* BAUD_VALUES = "115200 to 4000000";

static const char* take_value(char** argv, int argc, int* i, const char* option, const char* accepted) {
  if (*i + 1 >= argc || argv[*i + 1] == nullptr) {
    refuse(std::string("(ERR)") + option + " needs a value (accepted: " + accepted + ")\n");
    return nullptr;
  }
  ++*i;
  mark(*i, ARG_VALUE);
  return argv[*i];
}

static void invalid_value(const char* option, const char* value, const char* accepted) {
  refuse(std::string("(ERR)Invalid value for ") + option + ": \"" + value + "\" (accepted: " + accepted + ")\n");
}

static void take_path(char** argv, int argc, int* i, const char* option, std::string* path, arg_role role = ARG_VALUE) {
  const char* value = take_value(argv, argc, i, option, PATH_VALUES);
  if (value == nullptr) return;
  mark(*i, role);
  if (*value == '\0') {
    invalid_value(option, value, PATH_VALUES);
    return;
  }
  *path = value;
}

static const char* GANG_VALUES = "COM numbers 1 to 255 or device paths, comma-separated, each once";

static bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Each entry a COM number (1..255) or a device path, none twice.
static void take_gang(char** argv, int argc, int* i) {
  const char* value = take_value(argv, argc, i, "-gang", GANG_VALUES);
  if (value == nullptr) return;
  mark(*i, ARG_DROPPED);
  std::vector<gang_entry> entries;
  std::string list = value;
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
    for (const gang_entry& seen : entries)
      if (seen.text == e.text) valid = false;
    if (!valid) {
      invalid_value("-gang", value, GANG_VALUES);
      return;
    }
    entries.push_back(e);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  production.gang = entries;
}

// A decimal value from min to max: digits only, and at most max_digits of
// them, so that the number cannot overflow.
static bool take_number(char** argv, int argc, int* i, const char* option, const char* accepted, size_t max_digits,
                        unsigned long min, unsigned long max, unsigned long* n) {
  const char* value = take_value(argv, argc, i, option, accepted);
  if (value == nullptr) return false;
  size_t length = std::strlen(value);
  bool digits = length > 0 && length <= max_digits && std::strspn(value, "0123456789") == length;
  *n = digits ? std::strtoul(value, nullptr, 10) : 0;
  if (!digits || *n < min || *n > max) {
    invalid_value(option, value, accepted);
    return false;
  }
  return true;
}

static void take_retry(char** argv, int argc, int* i) {
  unsigned long n = 0;
  if (take_number(argv, argc, i, "-retry", RETRY_VALUES, 2, 0, PROG_MAX_REPAIRS, &n))
    dl_options.retry = static_cast<uint8_t>(n);
}

static void take_baud(char** argv, int argc, int* i) {
  unsigned long n = 0;
  if (take_number(argv, argc, i, "-baud", BAUD_VALUES, 9, PROG_BAUD_MIN, PROG_BAUD_MAX, &n))
    programmer_set_line_rate(static_cast<uint32_t>(n));
}

bool scan_new_option(char** argv, int argc, int* i) {
  const char* arg = argv[*i];
  // -verify_only holds -verify: the longer name is tried first.
  if (std::strstr(arg, "-verify_only")) {
    dl_options.verify_only = true;
  } else if (std::strstr(arg, "-verify")) {
    dl_options.verify = true;
  } else if (std::strstr(arg, "-read_flash")) {
    take_path(argv, argc, i, "-read_flash", &dl_options.read_flash, ARG_READ_FLASH_VALUE);
  } else if (std::strstr(arg, "-backup")) {
    take_path(argv, argc, i, "-backup", &dl_options.backup, ARG_BACKUP_VALUE);
  } else if (std::strstr(arg, "-retry")) {
    take_retry(argv, argc, i);
  } else if (std::strstr(arg, "-partial_erase")) {
    dl_options.partial_erase = true;
  } else if (std::strstr(arg, "-baud")) {
    take_baud(argv, argc, i);
  } else if (std::strstr(arg, "-gang")) {
    mark(*i, ARG_DROPPED);
    take_gang(argv, argc, i);
  } else if (std::strstr(arg, "-log")) {
    mark(*i, ARG_DROPPED);
    take_path(argv, argc, i, "-log", &production.log_path, ARG_DROPPED);
  } else {
    return false;
  }
  return true;
}

static void refuse_pair(bool a, const char* name_a, bool b, const char* name_b) {
  if (a && b) refuse(std::string("(ERR)") + name_a + " cannot be used with " + name_b + "\n");
}

// A file the run writes must have a folder to go into and must not be one it
// reads: compared by identity, so another name, a hard link or a symbolic
// link to it is refused too.
static void refuse_same_file(const char* option, const std::string& path) {
  if (path.empty()) return;
  // A path that cannot take the file is refused before the flash is read for it.
  std::string problem = atomic_file_target_problem(path);
  if (!problem.empty()) refuse(std::string("(ERR)") + option + " \"" + path + "\": " + problem + "\n");
  const struct {
    const char* kind;
    std::string path;
  } read_files[] = {
      {"the image file", image_path},
      {"the input firmware file", INPUT_FIRMWARE_PATH},
      {"the programmer firmware file", PROG_FILE_PATH},
  };
  for (const auto& f : read_files) {
    if (same_existing_file(path, f.path))
      refuse(std::string("(ERR)") + option + " \"" + path + "\" is " + f.kind + " \"" + f.path + "\"\n");
  }
}

void check_new_options() {
  bool read_flash = !dl_options.read_flash.empty();
  bool backup = !dl_options.backup.empty();
  refuse_pair(read_flash, "-read_flash", dl_options.verify_only, "-verify_only");
  refuse_pair(read_flash, "-read_flash", dl_options.verify, "-verify");
  refuse_pair(read_flash, "-read_flash", backup, "-backup");
  refuse_pair(dl_options.verify_only, "-verify_only", backup, "-backup");
  refuse_pair(read_flash, "-read_flash", dl_options.partial_erase, "-partial_erase");
  refuse_pair(dl_options.verify_only, "-verify_only", dl_options.partial_erase, "-partial_erase");
  refuse_same_file("-read_flash", dl_options.read_flash);
  refuse_same_file("-backup", dl_options.backup);
}
