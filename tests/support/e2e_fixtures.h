// What the end-to-end tests share: the firmware tree the tool runs in, test
// images, pieces of its expected stdout, and readers of its output and of a
// simulated module's trace.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvex_sim/config.h"
#include "support/test_support.h"

namespace tsup {

// The tool's files from the root of a firmware tree...
inline constexpr const char* IMAGE_FILE = "firmware/m2m_aio.bin";
inline constexpr const char* INPUT_FILE = "firmware/wifi_v111/ASIC_A0/wifi_firmware.bin";
inline constexpr const char* PROGRAMMER_FILE = "programmer_firmware/release/programmer_firmware.bin";
// ...and as the tool names them from its working folder a/b/c, where it
// looks for them by default.
inline constexpr const char* IMAGE_REL = "../../../firmware/m2m_aio.bin";
inline constexpr const char* INPUT_REL = "../../../firmware/wifi_v111/ASIC_A0/wifi_firmware.bin";
inline constexpr const char* PROGRAMMER_REL = "../../../programmer_firmware/release/programmer_firmware.bin";

// The unit the tool writes, verifies and reads in; the simulated module's
// default flash (8 Mbit).
inline constexpr size_t WINDOW = 0x8000;
inline constexpr size_t FLASH_BYTES = 0x100000;

// The tool's closing lines of a written image and of an interrupted run.
inline constexpr const char* SUCCESS = "\nImage downloaded successfully.\r\n";
inline constexpr const char* INTERRUPTED = "\n>>(ERR):Download interrupted\n\r";

// n pseudo-random bytes, the same for the same seed.
std::vector<uint8_t> make_image(size_t n, uint32_t seed);

// Creates the folders of a firmware tree in root; returns the working
// folder, three levels down.
std::string make_tree_folders(const TempDir& root);

// A firmware tree holding the image, the demo input firmware file and the
// programmer firmware, and a folder to publish simulated modules in.
struct FirmwareTree {
  TempDir root;
  TempDir ports;
  std::string cwd;
  std::vector<uint8_t> image;

  explicit FirmwareTree(std::vector<uint8_t> image_bytes);
  // A run of the tool in cwd that finds its ports in `ports`.
  RunOptions run_options() const;
  // A simulated module of the kind published in `ports` as COM9; with
  // `flash`, its flash starts as those bytes (kept in root/flash.bin).
  orvex_sim::SimConfig module_config(orvex_sim::PeerKind kind, const std::vector<uint8_t>* flash = nullptr) const;
};

// No other program holds the tty: it opens and its lock can be taken.
bool port_free(const std::string& tty);

// Pieces of the expected stdout of a run on one module on COM9, from the
// tool's message texts; each message is followed by the lone "\r".
std::string banner_lines();
// The banner and the bring-up up to the chip id; a built-in UART is found
// by detection.
std::string bring_up_lines(orvex_sim::PeerKind kind);
// The chip's permission and the version report: the demo input file, and
// the demo flash's two images unless the flash is erased.
std::string version_lines(bool erased_flash);
// The image opened at its default path.
std::string opened_lines();
std::string flash_id_lines();
std::string erase_lines();
std::string finished_lines();

// An argument vector for an in-process run of the tool: "orvex_flash" and
// the args, ending in a null pointer.
struct Argv {
  explicit Argv(const std::vector<std::string>& args);
  std::vector<std::string> store;
  std::vector<char*> ptrs;
};

bool ends_with(const std::string& s, const std::string& tail);
// Replaces the number between each `prefix` and the following " sec" with "#".
void mask_number(std::string& s, const std::string& prefix);
// Where the code byte of each write command's start lies among the bytes the
// module received, from its trace: a sync byte is one byte, a frame 13, block
// data its count; bytes at a wrong rate are not received.
std::vector<uint64_t> write_code_positions(const std::vector<std::string>& trace);
// The same for every write of the state register that the trace shows as
// state_write ("(prog state) = 0x00000007": the read commands' starts).
std::vector<uint64_t> code_positions(const std::vector<std::string>& trace, const std::string& state_write);

}  // namespace tsup
