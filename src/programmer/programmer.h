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
// The flash's erase unit.
constexpr uint32_t PROG_SECTOR_SIZE = 0x1000;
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

// The rate the bring-up moves the line to unless told otherwise.
constexpr uint32_t PROG_FAST_BAUD = 500000;
// The rates a serial bridge may be asked for.
constexpr uint32_t PROG_BAUD_MIN = 115200;
constexpr uint32_t PROG_BAUD_MAX = 4000000;
// The usual rates within that range besides 115200 and 500000, most used
// first: where a run given -baud and killed may have left a bridge. A port
// named by the user tries them all when its module is silent at 115200.
constexpr uint32_t PROG_OFFERED_RATES[] = {2000000, 3000000, 1000000, 921600, 1500000, 4000000, 460800, 230400};

// -baud auto: the bring-up takes the fastest rate of PROG_AUTO_RATES that
// the bridge accepts and the line carries, from the top down.
constexpr uint32_t PROG_BAUD_AUTO = 0;
constexpr uint32_t PROG_AUTO_RATES[] = {3000000, 2000000, 1000000, 921600, PROG_FAST_BAUD};

// The line rate for everything after the bring-up (PROG_FAST_BAUD until
// set, or PROG_BAUD_AUTO); the entry point sets it at the start of the run.
void programmer_set_line_rate(uint32_t baud_rate);
// The rate asked for; with auto, the rate in use once the bring-up chose it.
uint32_t programmer_line_rate();
// -baud auto in the middle of a run, once the line has been drained: a
// serial bridge and the port move to the next lower rate of the ladder.
// False when there is none (not auto, a built-in UART, the lowest rate).
bool programmer_rate_step_down();

// Why the last bring-up failed on its line rate, if it did: the caller says
// what the user can do about it.
enum programmer_rate_failure_kind : uint8_t {
  PROG_RATE_FINE,
  PROG_RATE_NEEDS_BRIDGE,  // a rate of its own asked of the chip's built-in UART; nothing was sent
  PROG_RATE_REFUSED,       // the bridge refused the rate (it stays at 115200)
  PROG_RATE_NOT_CARRIED,   // the bridge took the rate, the line did not carry it (set back once)
};
programmer_rate_failure_kind programmer_rate_failure();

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
// programmer_write into a range that was erased just before: a window that
// is entirely 0xFF is not sent (the erase left it so), but it is counted in
// the percentage like any other.
int8_t programmer_write_erased(const uint8_t* data, uint32_t address, uint32_t size);
int8_t programmer_read_window(uint8_t* destination, uint32_t address, uint32_t length);
int8_t programmer_read_cmd(uint32_t buffer_address, uint32_t flash_address, uint32_t length);
int8_t programmer_write_window(uint32_t address, const uint8_t* data, uint32_t length);
uint8_t programmer_checksum(const uint8_t* data, uint32_t length);
// Called at each poll of a command's wait (the erase shows its seconds); null: none.
void programmer_set_command_wait_hook(void (*hook)());
// read_failed (may be null) tells whether the wait ended on a failed register read.
int8_t programmer_run_command(const programmer_command* command, const uint8_t* data, bool* read_failed);
// The mailbox block of a command, its five words little-endian.
void programmer_fill_command(const programmer_command* command, uint8_t* block);
// The wait of a command whose code was written to the state register: 0 when
// it ends on ready, -12 on another value, a time-out or a failed read.
int8_t programmer_wait_command(uint32_t command_code, bool* read_failed);
