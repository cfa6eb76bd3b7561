/*
 * Builds the usage text once and answers help and version requests before any other work. The text
 * is fixed lines with the option table's lines spliced into the middle, stored in USAGE_TEXT.
 * usage_requested scans the arguments, acts on the first help or version request it meets, and
 * reports exit status 0.
 */
#include "app/usage.h"

#include <cstdio>
#include <cstring>

#include "app/option_table.h"
#include "orvex_version.h"

std::string usage_text() {
  // The adjacent string literals join into one array first, so the + with options_usage() is what
  // builds the std::string.
  return "usage: orvex_flash [options]\n"
         "Writes a firmware image into the SPI flash of an ORVEX310 module over a serial port.\n"
         "\n"
         "Options (-port, -fw_path and -no_wait are recognised anywhere inside an argument;\n"
         "the others only as a whole argument, with one or two leading dashes):\n" +
         options_usage() +
         "  -h, -help, --help, /?  this text;  -version, --version  the version\n"
         "\n"
         "Files, relative to the working folder (run the tool from three levels below\n"
         "the firmware tree, e.g. host/win32/release, or name the tree with -tree DIR):\n"
         "  ../../../firmware/m2m_aio.bin                                 the image (see -fw_path)\n"
         "  ../../../firmware/wifi_v111/ASIC_A0/wifi_firmware.bin         input firmware, its version is printed\n"
         "  ../../../programmer_firmware/release/programmer_firmware.bin  programmer firmware loaded into the chip\n"
         "\n"
         "Exit status (a signed value; a POSIX shell shows it modulo 256):\n"
         "  0    the image was written (or the listing, help or version was printed)\n"
         "  -1   port detection found no port whose module answered\n"
         "  -5   the programmer firmware never reported ready\n"
         "  -6   the port could not be opened or configured, or an exchange with the module failed\n"
         "  -12  the chip id was refused, a file could not be opened or was refused, an option was\n"
         "       refused, or the flash could not be identified, erased or written; in a gang, a\n"
         "       board that could not start or was killed\n"
         "  130, 143, 129  interrupted (Ctrl-C; a termination request; a closed terminal)\n"
         "A failure with a cause the system knows adds one line on standard error.\n";
}

// Built during static initialisation, so every help request prints the same text without
// rebuilding it.
const std::string USAGE_TEXT = usage_text();

static bool is_help(const char* arg) {
  return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "-help") == 0 || std::strcmp(arg, "--help") == 0 ||
         std::strcmp(arg, "/?") == 0;
}

static bool is_version(const char* arg) {
  return std::strcmp(arg, "-version") == 0 || std::strcmp(arg, "--version") == 0;
}

bool usage_requested(int argc, char** argv, int* exit_status) {
  if (!argv) return false;
  // Index 0 is the program name and is skipped. The first matching argument wins, so "-version -h"
  // prints only the version line.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!arg) continue;
    if (is_help(arg)) {
      std::fputs(USAGE_TEXT.c_str(), stdout);
    } else if (is_version(arg)) {
      const char* commit = ORVEX_GIT_COMMIT;
      // An empty commit string drops the parenthesised part from the version line.
      if (*commit) std::printf("orvex_flash %s (%s)\n", ORVEX_VERSION, commit);
      else std::printf("orvex_flash %s\n", ORVEX_VERSION);
    } else {
      // Any other argument is ignored here, including near misses such as "---help" or "-Help",
      // since matching is exact.
      continue;
    }
    // The flush makes the text appear before the caller exits with the stored status.
    std::fflush(stdout);
    *exit_status = 0;
    return true;
  }
  return false;
}
