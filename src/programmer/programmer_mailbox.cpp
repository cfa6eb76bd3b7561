// The mailbox command channel to the programmer firmware: the command block,
// the wait on the state register, and the reads and window writes built on
// it. Below both the write loop and the repairs.
#include "chip/chip.h"
#include "common/byte_order.h"
#include "common/status.h"
#include "os/os.h"
#include "programmer/programmer.h"

// Mailbox block layout: five little-endian words.
constexpr uint32_t COMMAND_CODE_AT = 0;
constexpr uint32_t COMMAND_CHECKSUM_AT = 4;
constexpr uint32_t COMMAND_COUNT_AT = 8;
constexpr uint32_t COMMAND_BUFFER_AT = 12;
constexpr uint32_t COMMAND_FLASH_AT = 16;

static void (*command_wait_hook)() = nullptr;

void programmer_set_command_wait_hook(void (*hook)()) { command_wait_hook = hook; }

uint8_t programmer_checksum(const uint8_t* data, uint32_t length) {
  // The programmer firmware checks the same rule: the last byte is left out.
  uint8_t sum = 0;
  for (uint32_t i = 0; i + 1 < length; i++) sum ^= data[i];
  return sum;
}

int8_t programmer_run_command(const programmer_command* command, const uint8_t* data, bool* read_failed) {
  uint8_t block[PROG_COMMAND_SIZE];
  programmer_fill_command(command, block);

  // A write the peer refused fails the command even when the wait ends on 9:
  // a state register that never received the code still holds the 9 of the
  // previous command, which would pass a command that never ran as done.
  // Every step and the wait still run, so the line sees the same exchanges.
  bool sent = qd_chip_write_block(PROG_CMD_ADDR, block, PROG_COMMAND_SIZE) == QD_OK;
  if (command->command_code == PROG_CMD_WRITE && data != nullptr)
    sent = qd_chip_write_block(PROG_BUF_ADDR, data, static_cast<uint16_t>(command->byte_count)) == QD_OK && sent;
  sent = qd_chip_write_reg(PROG_STATE_REG, command->command_code) == QD_OK && sent;
  int8_t status = programmer_wait_command(command->command_code, read_failed);
  return status == QD_OK && sent ? QD_OK : QD_ERR_FAIL;
}

void programmer_fill_command(const programmer_command* command, uint8_t* block) {
  qd_put_le32(block + COMMAND_CODE_AT, command->command_code);
  qd_put_le32(block + COMMAND_CHECKSUM_AT, command->data_checksum);
  qd_put_le32(block + COMMAND_COUNT_AT, command->byte_count);
  qd_put_le32(block + COMMAND_BUFFER_AT, command->buffer_address);
  qd_put_le32(block + COMMAND_FLASH_AT, command->flash_address);
}

int8_t programmer_wait_command(uint32_t command_code, bool* read_failed) {
  if (read_failed != nullptr) *read_failed = false;
  uint32_t polls = 0;
  uint32_t state = 0;
  for (;;) {
    if (qd_chip_read_reg_with_ret(PROG_STATE_REG, &state) != QD_OK) {
      if (read_failed != nullptr) *read_failed = true;
      return QD_ERR_FAIL;
    }
    if (state != command_code) break;
    polls++;
    if (polls > PROG_COMMAND_POLLS) return QD_ERR_FAIL;
    if (command_wait_hook) command_wait_hook();
    qd_sleep(1);
  }
  return state == PROG_STATE_READY ? QD_OK : QD_ERR_FAIL;
}

int8_t programmer_read_cmd(uint32_t buffer_address, uint32_t flash_address, uint32_t length) {
  programmer_command command = {};
  command.command_code = PROG_CMD_READ;
  command.byte_count = length;
  command.buffer_address = buffer_address;
  command.flash_address = flash_address;
  return programmer_run_command(&command, nullptr, nullptr) == QD_OK ? QD_OK : QD_ERR_FAIL;
}

int8_t programmer_read_window(uint8_t* destination, uint32_t address, uint32_t length) {
  if (programmer_read_cmd(PROG_BUF_ADDR, address, length) != QD_OK) return QD_ERR_FAIL;
  return qd_chip_read_block(PROG_BUF_ADDR, destination, static_cast<uint16_t>(length));
}

int8_t programmer_read(uint8_t* destination, uint32_t address, uint32_t length) {
  if (length == 0) return QD_OK;
  // Read windows follow each other from the given address, unaligned.
  while (length > PROG_WINDOW_SIZE) {
    int8_t status = programmer_read_window(destination, address, PROG_WINDOW_SIZE);
    if (status != QD_OK) return status;
    destination += PROG_WINDOW_SIZE;
    address += PROG_WINDOW_SIZE;
    length -= PROG_WINDOW_SIZE;
  }
  return programmer_read_window(destination, address, length);
}

int8_t programmer_write_window(uint32_t address, const uint8_t* data, uint32_t length) {
  programmer_command command = {};
  command.command_code = PROG_CMD_WRITE;
  command.data_checksum = programmer_checksum(data, length);
  command.byte_count = length;
  command.buffer_address = PROG_BUF_ADDR;
  command.flash_address = address;
  return programmer_run_command(&command, data, nullptr) == QD_OK ? QD_OK : QD_ERR_FAIL;
}
