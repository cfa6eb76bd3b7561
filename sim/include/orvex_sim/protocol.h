// Every number the simulated module speaks or keeps: line bytes, frame
// commands, chip registers, the programmer's mailbox and its states. The
// simulator is the tool's independent peer, so these are written here from
// the module's side and never taken from the tool's sources.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvex_sim::protocol {

// ---- line ----
constexpr uint8_t SYNC = 0x12;         // the tool's synchronisation byte
constexpr uint8_t SYNC_BRIDGE = 0x5B;  // a serial bridge's answer to it
constexpr uint8_t SYNC_UART = 0x5A;    // the built-in UART's answer to it
constexpr uint8_t FRAME_START = 0xA5;
constexpr uint8_t ACK = 0xAC;  // serial bridge only
constexpr size_t FRAME_SIZE = 13;
constexpr uint32_t BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit

// Frame fields: start, command, checksum, length (LE16), address (LE32), value (LE32).
constexpr size_t FRAME_COMMAND = 1;
constexpr size_t FRAME_CHECKSUM = 2;
constexpr size_t FRAME_LENGTH = 3;
constexpr size_t FRAME_ADDRESS = 5;
constexpr size_t FRAME_VALUE = 9;

// Frame commands.
constexpr uint8_t CMD_READ_REG = 0;
constexpr uint8_t CMD_WRITE_REG = 1;
constexpr uint8_t CMD_READ_BLOCK = 2;
constexpr uint8_t CMD_WRITE_BLOCK = 3;
constexpr uint8_t CMD_SET_RATE = 5;  // serial bridge only

// Line rates.
constexpr uint32_t START_RATE = 115200;       // after power-on, reset, or the bridge's rate command back
constexpr uint32_t PROGRAMMER_RATE = 500000;  // the built-in UART once the programmer runs
constexpr uint32_t BRIDGE_MAX_RATE_DEFAULT = 3000000;

// ---- chip registers ----
constexpr uint32_t REG_CHIP_ID = 0x1000;   // read-only
constexpr uint32_t REG_REVISION = 0x13F4;  // read-only
constexpr uint32_t REG_RESET = 0x1400;     // writing 0 resets the chip
constexpr uint32_t REG_PROG_STATE = 0x108C;
constexpr uint32_t REG_PROG_START = 0xC000C;
constexpr uint32_t PROG_START_VALUE = 0xEF522F61;

// SPI flash controller.
constexpr uint32_t REG_SPI_ID_BUFFER = 0x1084;  // where the tool has the identification put
constexpr uint32_t REG_SPI_START = 0x10204;
constexpr uint32_t REG_SPI_COUNT = 0x10208;
constexpr uint32_t REG_SPI_INSTR = 0x1020C;
constexpr uint32_t REG_SPI_INSTR_BYTES = 0x10214;
constexpr uint32_t REG_SPI_DONE = 0x10218;
constexpr uint32_t REG_SPI_DEST = 0x1021C;
constexpr uint32_t SPI_GO = 0x81;
constexpr uint32_t SPI_MAX_TRANSFER = 64;
constexpr uint8_t SPI_READ_ID = 0x9F;
constexpr uint32_t JEDEC_NO_FLASH = 0xFFFFFFFF;

// ---- programmer firmware ----
constexpr size_t PROG_FILE_HEADER_SIZE = 12;  // the file's header, before the payload
constexpr uint32_t PROG_LOAD_ADDR = 0xD0000;
constexpr uint32_t PROG_HEAD_COPY_ADDR = 0x60000;
constexpr uint32_t PROG_CMD_ADDR = 0xE0000;  // the 20-byte command block
constexpr uint32_t PROG_BUF_ADDR = 0xE0014;  // the data buffer behind it
constexpr size_t PROG_CMD_SIZE = 20;

// Command block fields (LE32 each).
constexpr size_t CMD_FIELD_CODE = 0;
constexpr size_t CMD_FIELD_CHECKSUM = 4;
constexpr size_t CMD_FIELD_COUNT = 8;
constexpr size_t CMD_FIELD_BUFFER = 12;
constexpr size_t CMD_FIELD_FLASH = 16;

// Programmer commands, written to the state register to start them.
constexpr uint32_t PROG_CMD_WRITE = 6;
constexpr uint32_t PROG_CMD_READ = 7;
constexpr uint32_t PROG_CMD_ERASE = 8;
constexpr uint32_t PROG_STATE_OFF = 0;  // after power-on or reset
constexpr uint32_t PROG_STATE_READY = 9;

// Failure values left in the state register. Never 9 (ready) and never a
// command code (6, 7, 8).
constexpr uint32_t PROG_FAIL_BAD_COMMAND = 0x10;    // block's code differs from the one started, or unknown
constexpr uint32_t PROG_FAIL_BAD_LENGTH = 0x11;     // byte_count 0, or above 32768 for read/write
constexpr uint32_t PROG_FAIL_OUT_OF_BOUNDS = 0x12;  // beyond the flash (or no flash)
constexpr uint32_t PROG_FAIL_CROSSES_BLOCK = 0x13;  // a write spans two 32 KiB blocks
constexpr uint32_t PROG_FAIL_CHECKSUM = 0x14;       // write data does not match data_checksum
constexpr uint32_t PROG_FAIL_VERIFY = 0x15;         // written area was not erased: read-back differs
constexpr uint32_t PROG_FAIL_UNALIGNED = 0x16;      // erase start or length not on a 4 KiB sector

// ---- flash ----
constexpr uint32_t WINDOW = 0x8000;       // most one read or write command moves
constexpr uint32_t SECTOR = 0x1000;       // erase granularity
constexpr uint32_t ERASE_UNIT = 0x10000;  // erase time is given per 64 KiB
constexpr uint32_t PAGE = 256;            // programming time is given per page
constexpr uint8_t ERASED = 0xFF;

// ---- pauses the tool must make (counted in the floor) ----
constexpr double START_PAUSE_S = 0.1;   // after the programmer start value
constexpr double CLOSE_PAUSE_S = 0.1;   // before closing a port it used
constexpr double RESET_PAUSE_S = 0.05;  // after a chip reset

}  // namespace orvex_sim::protocol
