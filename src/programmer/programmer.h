// The programmer firmware on the chip: bring-up and shutdown, the mailbox
// command channel, and the flash operations built on it.
#pragma once
#include <cstdint>

constexpr const char* PROG_FILE_PATH = "../../../programmer_firmware/release/programmer_firmware.bin";
constexpr uint32_t PROG_FILE_HEADER_SIZE = 12;
constexpr uint32_t PROG_LOAD_ADDR = 0xD0000;
constexpr uint32_t PROG_HEAD_COPY_ADDR = 0x60000;
constexpr uint32_t PROG_START_REG = 0xC000C;
constexpr uint32_t PROG_START_VALUE = 0xEF522F61;
constexpr uint32_t PROG_STATE_REG = 0x108C;
constexpr uint32_t PROG_STATE_READY = 9;
constexpr uint32_t PROG_READY_POLLS = 2000;

constexpr uint32_t PROG_CMD_ADDR = 0xE0000;
constexpr uint32_t PROG_BUF_ADDR = 0xE0014;
constexpr uint32_t PROG_CMD_WRITE = 6;
constexpr uint32_t PROG_CMD_READ = 7;
constexpr uint32_t PROG_CMD_ERASE = 8;
constexpr uint32_t PROG_WINDOW_SIZE = 0x8000;
constexpr uint32_t PROG_COMMAND_POLLS = 10000;
constexpr uint16_t PROG_COMMAND_SIZE = 20;

// A field left unset is 0 in the mailbox.
struct programmer_command {
  uint32_t command_code = 0;
  uint32_t data_checksum = 0;
  uint32_t byte_count = 0;
  uint32_t buffer_address = 0;
  uint32_t flash_address = 0;
};

int8_t programmer_init(uint8_t port);
// Detection's probe: the synchronisation at 115200, and once more at the
// programmer's rate when nothing at all answered. Leaves the port at the
// rate that got the answer.
int8_t programmer_probe();
int8_t programmer_load_firmware();
int8_t programmer_deinit();
// The shutdown a run that ends early (interrupted, out of memory) still owes:
// the module put back into its starting state when the bring-up moved it to
// the fast rate, then the port released.
void programmer_unwind();

int8_t programmer_read(uint8_t* destination, uint32_t address, uint32_t length);
int8_t programmer_erase_all();
int8_t programmer_erase(uint32_t start, uint32_t size);
int8_t programmer_write(const uint8_t* data, uint32_t address, uint32_t size);
int8_t programmer_read_window(uint8_t* destination, uint32_t address, uint32_t length);
int8_t programmer_read_cmd(uint32_t buffer_address, uint32_t flash_address, uint32_t length);
int8_t programmer_write_window(uint32_t address, const uint8_t* data, uint32_t length);
uint8_t programmer_checksum(const uint8_t* data, uint32_t length);
// read_failed (may be null) tells whether the wait ended on a failed register read.
int8_t programmer_run_command(const programmer_command* command, const uint8_t* data, bool* read_failed);
// The mailbox block of a command, its five words little-endian.
void programmer_fill_command(const programmer_command* command, uint8_t* block);
// The wait of a command whose code was written to the state register: 0 when
// it ends on ready, -12 on another value, a time-out or a failed read.
int8_t programmer_wait_command(uint32_t command_code, bool* read_failed);
