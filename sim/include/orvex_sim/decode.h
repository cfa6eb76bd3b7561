// Decoding of line traffic into words, reusable for any capture of the line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex_sim {

std::string hex_bytes(const uint8_t* data, size_t n, size_t max = 32);
std::string register_name(uint32_t addr);  // "" when the address has no name
// One 13-byte frame in words, e.g. "write reg 0x0000108C (prog state) = 0x00000009".
std::string describe_frame(const uint8_t* frame13);
// XOR of bytes 1..12 with byte 2 taken as 0: the frame checksum.
uint8_t frame_checksum(const uint8_t* frame13);

}  // namespace orvex_sim
