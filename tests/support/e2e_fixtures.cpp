/*
 * Builds the fixtures the end-to-end tests share: a firmware tree in a temporary folder with the
 * image, the demo input firmware and the programmer firmware at the tool's default paths, run
 * options that send the tool to a port folder, and simulated module configurations for that
 * folder. Alongside, it assembles the tool's expected stdout from its message texts, masks
 * elapsed-time numbers so two outputs can be compared exactly, and walks a module's trace to place
 * command starts among the bytes the module received.
 */
#include "support/e2e_fixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "orvex_sim/images.h"

namespace tsup {

// A linear congruential generator keeps the 32-bit state. Only its top byte is kept, because the
// low bits of such a generator repeat with a short period. n = 0 gives an empty vector.
std::vector<uint8_t> make_image(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// create_directories makes any missing parents and does not fail on folders that already exist.
// The returned a/b/c lies three levels below root, which is where the *_REL paths in the header
// start from.
std::string make_tree_folders(const TempDir& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root.file("firmware/wifi_v111/ASIC_A0"));
  fs::create_directories(root.file("programmer_firmware/release"));
  fs::create_directories(root.file("a/b/c"));
  return root.file("a/b/c");
}

// The members are built in the order they are declared, so root and ports already exist when the
// body writes the files into root.
FirmwareTree::FirmwareTree(std::vector<uint8_t> image_bytes) : image(std::move(image_bytes)) {
  cwd = make_tree_folders(root);
  write_file(root.file(IMAGE_FILE), image);
  write_file(root.file(INPUT_FILE), orvex_sim::demo_input_firmware());
  orvex_sim::write_programmer_firmware(root.file(PROGRAMMER_FILE));
}

RunOptions FirmwareTree::run_options() const {
  RunOptions opts;
  opts.cwd = cwd;
  opts.env = {"ORVEX_PORT_DIR=" + ports.path()};
  return opts;
}

orvex_sim::SimConfig FirmwareTree::module_config(orvex_sim::PeerKind kind, const std::vector<uint8_t>* flash) const {
  orvex_sim::SimConfig cfg;
  cfg.kind = kind;
  cfg.port_dir = ports.path();
  // Both kinds are published as COM9, so the expected stdout pieces stay the same for either kind.
  cfg.friendly_name = kind == orvex_sim::PeerKind::bridge ? "Board Bridge (COM9)" : "Chip UART (COM9)";
  if (flash) {
    // Every call uses the same root/flash.bin, so a second call with flash overwrites the first
    // one's bytes.
    cfg.flash_file = root.file("flash.bin");
    write_file(cfg.flash_file, *flash);
  }
  return cfg;
}

bool port_free(const std::string& tty) {
  // O_NONBLOCK keeps the open from waiting on the line. If the open fails, the port counts as not
  // free.
  int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  // LOCK_NB returns at once when another holder has the lock. Closing the descriptor then releases
  // the lock this call just took.
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

namespace {
std::string msg(const std::string& s) { return s + "\r"; }
}  // namespace

std::string banner_lines() {
  const std::string stars(44, '*');
  return msg(stars + "\n\r") + msg("*  >Programmer for ORVEX310 SPI Flash<     *\n\r") +
         msg("*  orvex_flash - serial flash programmer   *\n\r") + msg(stars + "\n\r");
}

// The "Detecting ports..." and "Avail port" texts are added without msg, so no lone "\r" follows
// them.
std::string bring_up_lines(orvex_sim::PeerKind kind) {
  std::string t = banner_lines() + msg(">>Init Programmer\n");
  if (kind == orvex_sim::PeerKind::builtin_uart) {
    t += "Detecting ports...\n";
    t += msg("(APP)(INFO)Built-in ORVEX310 UART Found\n");
    t += "Avail port COM9\n1 of ports found\n";
  }
  return t + msg("Chip id 1502a0\n");
}

std::string version_lines(bool erased_flash) {
  std::string t = msg(">Waiting for chip permission...\n") + msg("OK.\n\r");
  t += msg("----- Input Firmware File Version-----\n") + msg("Firmware ver   : 19.6.1\n");
  t += msg("Min driver ver : 19.3.0\n") + msg("Firmware Build Mar 18 2026 Time 14:02:33\n");
  if (!erased_flash) {
    t += msg("----- Flash Curren working Firmware Image Version-----\n") + msg("Firmware ver   : 19.5.2\n");
    t += msg("Min driver ver : 19.2.0\n") + msg("Firmware Build Nov 27 2025 Time 16:20:45\n");
    t += msg("----- Flash Ota Rollback Firmware Image Version-----\n") + msg("Firmware ver   : 19.4.0\n");
    t += msg("Min driver ver : 19.2.0\n") + msg("Firmware Build Aug  4 2025 Time 11:05:12\n");
  }
  return t;
}

std::string opened_lines() {
  return msg("\n(WARN)Default PATH for image file will be used.\r\n") + msg("\n") +
         msg(std::string("Firmware image file has been opened:\n\t\"") + IMAGE_REL + "\"\r\n");
}

std::string flash_id_lines() { return msg("Flash ID 1440ef \n") + msg("(APP)(INFO)Flash Size 8 Mb\n"); }

std::string erase_lines() { return msg(">Start erasing...\n") + msg("Done\n") + msg("#Erase time = # sec\n"); }

std::string finished_lines() { return msg("\n>>This task finished after # sec\n\r"); }

Argv::Argv(const std::vector<std::string>& args) : store{"orvex_flash"} {
  store.insert(store.end(), args.begin(), args.end());
  // The pointers are taken only after every insert. Growing store could move the strings, and
  // short strings keep their characters inside the object, so earlier pointers would be left
  // dangling.
  for (auto& s : store) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size check comes first so the unsigned subtraction cannot wrap.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// For example, "#Erase time = 3.2 sec" with prefix "#Erase time = " becomes "#Erase time = # sec".
// A match is skipped when no " sec" follows, when nothing lies between the prefix and " sec", or
// when any character other than a digit, '.' or space lies between.
void mask_number(std::string& s, const std::string& prefix) {
  for (size_t at = s.find(prefix); at != std::string::npos; at = s.find(prefix, at + 1)) {
    size_t begin = at + prefix.size();
    size_t end = s.find(" sec", begin);
    if (end == std::string::npos || end == begin) continue;
    if (s.find_first_not_of("0123456789. ", begin) < end) continue;
    s.replace(begin, end - begin, "#");
  }
}

std::vector<uint64_t> write_code_positions(const std::vector<std::string>& trace) {
  return code_positions(trace, "(prog state) = 0x00000006");
}

// Only "<- " lines count. Sync and stray-byte lines are tested first, so each adds 1. A
// well-formed frame line adds 13 and, if it shows state_write, records received + 10 before
// adding. A data line adds the decimal count that follows "<- ", since strtoull stops at the first
// non-digit.
std::vector<uint64_t> code_positions(const std::vector<std::string>& trace, const std::string& state_write) {
  std::vector<uint64_t> at;
  uint64_t received = 0;
  for (const auto& l : trace) {
    if (l.rfind("<- ", 0) != 0) continue;
    if (l.rfind("<- 12  sync", 0) == 0 || l.find("stray byte") != std::string::npos) {
      received += 1;
    } else if (l.rfind("<- A5 ", 0) == 0 && l.find("malformed") == std::string::npos) {
      if (l.find(state_write) != std::string::npos) at.push_back(received + 10);  // value's low byte
      received += 13;
    } else if (l.find(" data bytes: ") != std::string::npos) {
      received += std::strtoull(l.c_str() + 3, nullptr, 10);
    }
  }
  return at;
}

}  // namespace tsup
