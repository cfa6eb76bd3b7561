// Reads whose bytes are proven: the read command checked on its way in, the
// buffer fetched until two fetches agree.
#include "programmer/programmer_checked_read.h"

#include "common/console.h"

#include <cstring>

#include "chip/chip.h"
#include "common/status.h"
#include "programmer/programmer.h"

// The fetch before the latest, kept for the comparison.
static uint8_t earlier_fetch[PROG_WINDOW_SIZE];
static uint32_t reads_repeated = 0;

uint32_t programmer_reads_repeated() { return reads_repeated; }

int8_t programmer_read_cmd_checked(uint32_t flash_address, uint32_t length) {
  if (length == 0 || length > PROG_WINDOW_SIZE) return QD_ERR_FAIL;
  programmer_command command = {};
  command.command_code = PROG_CMD_READ;
  command.byte_count = length;
  command.buffer_address = PROG_BUF_ADDR;
  command.flash_address = flash_address;
  uint8_t block[PROG_COMMAND_SIZE];
  programmer_fill_command(&command, block);

  // A block garbled on its way in would read another range of the flash, or
  // none: only the block read back the same starts the command.
  bool confirmed = false;
  for (uint8_t sends = 0; sends < PROG_COMMAND_SENDS_MAX && !confirmed; sends++) {
    uint8_t echo[PROG_COMMAND_SIZE] = {};
    if (sends > 0) reads_repeated++;
    if (qd_chip_write_block(PROG_CMD_ADDR, block, PROG_COMMAND_SIZE) != QD_OK) return QD_ERR_FAIL;
    if (qd_chip_read_block(PROG_CMD_ADDR, echo, PROG_COMMAND_SIZE) != QD_OK) return QD_ERR_FAIL;
    confirmed = std::memcmp(echo, block, PROG_COMMAND_SIZE) == 0;
  }
  if (!confirmed) return QD_ERR_FAIL;

  // The register holds 9 since the last command: a start code lost on a
  // line that acknowledges nothing would leave it there, and the wait would
  // take the old buffer for this command's.
  if (qd_chip_write_reg(PROG_STATE_REG, PROG_STATE_CLEARED) != QD_OK) return QD_ERR_FAIL;
  if (qd_chip_write_reg(PROG_STATE_REG, PROG_CMD_READ) != QD_OK) return QD_ERR_FAIL;
  return programmer_wait_command(PROG_CMD_READ, nullptr);
}

int8_t programmer_fetch(uint8_t* destination, uint32_t length) {
  if (length > PROG_WINDOW_SIZE) return QD_ERR_FAIL;
  return qd_chip_read_block(PROG_BUF_ADDR, destination, static_cast<uint16_t>(length));
}

int8_t programmer_fetch_agreed(uint8_t* destination, uint32_t length, uint8_t* fetches, bool* disagreed) {
  *fetches = 0;
  *disagreed = false;
  if (length > PROG_WINDOW_SIZE) return QD_ERR_FAIL;
  int8_t status = programmer_fetch(destination, length);
  *fetches = 1;
  while (status == QD_OK) {
    if (*fetches >= PROG_FETCHES_MAX) {
      *disagreed = true;
      return QD_ERR_FAIL;
    }
    std::memcpy(earlier_fetch, destination, length);
    status = programmer_fetch(destination, length);
    (*fetches)++;
    if (*fetches > 2) reads_repeated++;
    if (status == QD_OK && std::memcmp(earlier_fetch, destination, length) == 0) return QD_OK;
  }
  return status;
}

void programmer_note_read_again(uint32_t address) {
  con_note("flash at 0x%08X read again: the line garbled a read\n", static_cast<unsigned>(address));
}
