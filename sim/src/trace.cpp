// Decoding of line traffic into words: frames, registers, acknowledgements.
#include <cstdio>
#include <string>

#include "image_format.h"
#include "orvex_sim/decode.h"
#include "orvex_sim/protocol.h"

namespace orvex_sim {

using namespace protocol;

// Up to max bytes as upper-case hex pairs separated by spaces, with " ..." appended when bytes
// were cut. For example, {0x0A, 0xFF} with max 1 gives "0A ...". Each step's buffer of 4 fits "
// XX" and its terminator.
std::string hex_bytes(const uint8_t* data, size_t n, size_t max) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n && i < max; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
    s += b;
  }
  if (n > max) s += " ...";
  return s;
}

// Unknown addresses give an empty string, which addr_text takes as the sign to print the bare hex
// only.
std::string register_name(uint32_t addr) {
  switch (addr) {
    case REG_CHIP_ID: return "chip id";
    case REG_REVISION: return "revision";
    case REG_RESET: return "reset";
    case REG_SPI_ID_BUFFER: return "spi id buffer";
    case REG_PROG_STATE: return "prog state";
    case REG_PROG_START: return "prog start";
    case REG_SPI_START: return "spi start";
    case REG_SPI_COUNT: return "spi read count";
    case REG_SPI_INSTR: return "spi instruction";
    case REG_SPI_INSTR_BYTES: return "spi instruction bytes";
    case REG_SPI_DONE: return "spi done";
    case REG_SPI_DEST: return "spi destination";
    case PROG_LOAD_ADDR: return "prog load";
    case PROG_HEAD_COPY_ADDR: return "prog head copy";
    case PROG_CMD_ADDR: return "command block";
    case PROG_BUF_ADDR: return "data buffer";
    default: return "";
  }
}

// XOR of every byte after the start byte except the checksum byte itself. If only the bytes at 1
// and 2 are nonzero, 0x12 and 0x34, the result is 0x26.
uint8_t frame_checksum(const uint8_t* f) {
  uint8_t x = 0;
  for (size_t i = 1; i < FRAME_SIZE; ++i)
    if (i != FRAME_CHECKSUM) x ^= f[i];
  return x;
}

namespace {
std::string addr_text(uint32_t addr) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(addr));
  std::string name = register_name(addr);
  return name.empty() ? std::string(b) : std::string(b) + " (" + name + ")";
}
}  // namespace

// Reads FRAME_SIZE bytes from f, so the caller must supply a whole frame. A wrong start byte ends
// the description before any field is read. The checksum note is appended after any command text,
// unknown commands included.
std::string describe_frame(const uint8_t* f) {
  char b[96];
  if (f[0] != FRAME_START) {
    std::snprintf(b, sizeof b, "not a frame: start byte 0x%02X", f[0]);
    return b;
  }
  // Little-endian: bytes 0x00, 0x01 give 256.
  uint16_t len = static_cast<uint16_t>(f[FRAME_LENGTH] | f[FRAME_LENGTH + 1] << 8);
  uint32_t addr = get_le32(f + FRAME_ADDRESS);
  uint32_t value = get_le32(f + FRAME_VALUE);
  std::string s;
  switch (f[FRAME_COMMAND]) {
    case CMD_READ_REG: s = "read reg " + addr_text(addr); break;
    case CMD_WRITE_REG:
      std::snprintf(b, sizeof b, " = 0x%08X", static_cast<unsigned>(value));
      s = "write reg " + addr_text(addr) + b;
      break;
    case CMD_READ_BLOCK:
      std::snprintf(b, sizeof b, ", %u bytes", static_cast<unsigned>(len));
      s = "read block " + addr_text(addr) + b;
      break;
    case CMD_WRITE_BLOCK:
      std::snprintf(b, sizeof b, ", %u bytes", static_cast<unsigned>(len));
      s = "write block " + addr_text(addr) + b;
      break;
    case CMD_SET_RATE:
      std::snprintf(b, sizeof b, "set line rate %u", static_cast<unsigned>(value));
      s = b;
      break;
    default: std::snprintf(b, sizeof b, "unknown command %u", f[FRAME_COMMAND]); s = b;
  }
  if (frame_checksum(f) != f[FRAME_CHECKSUM]) {
    std::snprintf(b, sizeof b, " [bad checksum 0x%02X, expected 0x%02X]", f[FRAME_CHECKSUM], frame_checksum(f));
    s += b;
  }
  return s;
}

}  // namespace orvex_sim
