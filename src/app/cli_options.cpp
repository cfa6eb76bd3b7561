// The options that add verification, a backup, a read-out, repairs, a faster
// line and the erase of only what is written. They
// are scanned like the others (found anywhere inside an argument), but a
// missing or invalid value is refused, never ignored.
#include "app/cli_options.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/options.h"
#include "common/atomic_file.h"
#include "common/console.h"
#include "image/download_options.h"
#include "image/version.h"
#include "programmer/programmer.h"
#include "programmer/programmer_repair.h"
#include "programmer/programmer_speed.h"

static bool refused = false;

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
  return argv[*i];
}

static void invalid_value(const char* option, const char* value, const char* accepted) {
  refuse(std::string("(ERR)Invalid value for ") + option + ": \"" + value + "\" (accepted: " + accepted + ")\n");
}

static void take_path(char** argv, int argc, int* i, const char* option, std::string* path) {
  const char* value = take_value(argv, argc, i, option, PATH_VALUES);
  if (value == nullptr) return;
  if (*value == '\0') {
    invalid_value(option, value, PATH_VALUES);
    return;
  }
  *path = value;
}

static void take_retry(char** argv, int argc, int* i) {
  const char* value = take_value(argv, argc, i, "-retry", RETRY_VALUES);
  if (value == nullptr) return;
  size_t length = std::strlen(value);
  bool digits = length > 0 && length <= 2 && std::strspn(value, "0123456789") == length;
  unsigned long n = digits ? std::strtoul(value, nullptr, 10) : 0;
  if (!digits || n > PROG_MAX_REPAIRS) {
    invalid_value("-retry", value, RETRY_VALUES);
    return;
  }
  dl_options.retry = static_cast<uint8_t>(n);
}

static void take_baud(char** argv, int argc, int* i) {
  const char* value = take_value(argv, argc, i, "-baud", BAUD_VALUES);
  if (value == nullptr) return;
  // Digits only, and few enough that the number cannot overflow.
  size_t length = std::strlen(value);
  bool digits = length > 0 && length <= 9 && std::strspn(value, "0123456789") == length;
  unsigned long n = digits ? std::strtoul(value, nullptr, 10) : 0;
  if (!digits || n < PROG_BAUD_MIN || n > PROG_BAUD_MAX) {
    invalid_value("-baud", value, BAUD_VALUES);
    return;
  }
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
    take_path(argv, argc, i, "-read_flash", &dl_options.read_flash);
  } else if (std::strstr(arg, "-backup")) {
    take_path(argv, argc, i, "-backup", &dl_options.backup);
  } else if (std::strstr(arg, "-retry")) {
    take_retry(argv, argc, i);
  } else if (std::strstr(arg, "-partial_erase")) {
    dl_options.partial_erase = true;
  } else if (std::strstr(arg, "-baud")) {
    take_baud(argv, argc, i);
  } else {
    return false;
  }
  return true;
}

static void refuse_pair(bool a, const char* name_a, bool b, const char* name_b) {
  if (a && b) refuse(std::string("(ERR)") + name_a + " cannot be used with " + name_b + "\n");
}

// A file the run writes must not be one it reads: compared by identity, so
// another name, a hard link or a symbolic link to it is refused too.
static void refuse_same_file(const char* option, const std::string& path) {
  if (path.empty()) return;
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
