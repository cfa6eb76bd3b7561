// Files and flash contents the simulated module works with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex_sim {

// The programmer firmware file the simulated chip accepts: a 12-byte header,
// then the payload (magic, length, body, CRC-32) loaded at 0xD0000.
std::vector<uint8_t> programmer_firmware_file();
void write_programmer_firmware(const std::string& path);
// True when the bytes are a payload the simulated chip would start.
bool valid_programmer_payload(const std::vector<uint8_t>& payload);

// Flash content with an image control block and two images with build headers.
std::vector<uint8_t> demo_flash(size_t size = 0x100000);
// The image a download of the demo flashes (at most 0x40000 bytes).
std::vector<uint8_t> demo_image();
// The input firmware file with its build information header at offset 12.
std::vector<uint8_t> demo_input_firmware();
// Lays out dir/firmware/m2m_aio.bin, dir/firmware/wifi_v111/ASIC_A0/wifi_firmware.bin,
// dir/programmer_firmware/release/programmer_firmware.bin and the working
// directory dir/work/a/b/c; returns the working directory.
std::string write_demo_workspace(const std::string& dir);

}  // namespace orvex_sim
