// Repairs of failed windows within a run's budget.
#include "programmer/programmer_repair.h"

#include "chip/chip.h"
#include "common/console.h"
#include "common/event.h"
#include "common/status.h"
#include "port/port.h"
#include "programmer/programmer.h"
#include "programmer/programmer_checked_read.h"

// A peer drops an unfinished frame or block after a pause of its own; the
// line counts as quiet once nothing has come for longer than that.
static constexpr uint32_t PROG_RESYNC_QUIET_MS = 300;
// A peer that keeps sending this long is not coming back into step.
static constexpr uint32_t PROG_RESYNC_MAX_DRAIN_MS = 2000;
static constexpr uint32_t PROG_RESYNC_FAILED_READ_PAUSE_MS = 10;

static uint8_t repairs_allowed = 0;
static uint8_t repairs_used = 0;
// The window of the last failure, and whether the failure before it was in
// the same or the window before: two in a row, the line's rate is failing.
static bool failed_before = false;
static uint32_t failed_window = 0;
static bool step_down_due = false;

void programmer_set_repairs(uint8_t repairs) {
  repairs_allowed = repairs;
  repairs_used = 0;
  failed_before = false;
  step_down_due = false;
}

bool programmer_take_repair(uint32_t address) {
  if (repairs_used >= repairs_allowed) return false;
  const uint32_t window = address / PROG_WINDOW_SIZE;
  if (failed_before && (window == failed_window || window == failed_window + 1)) step_down_due = true;
  failed_before = true;
  failed_window = window;
  repairs_used++;
  run_event e;
  e.kind = EV_REPAIR;
  e.step = event_current_step();
  e.address = address;
  e.count = repairs_used;
  event_emit(e);
  con_log_info("Retrying window at 0x%08X (%d of %d)\n", static_cast<unsigned>(address), repairs_used, repairs_allowed);
  return true;
}

static bool is_command_code(uint32_t state) {
  return state == PROG_CMD_WRITE || state == PROG_CMD_READ || state == PROG_CMD_ERASE;
}

int8_t programmer_resync() {
  uint32_t start = qd_tick_ms();
  uint32_t quiet_since = start;
  for (;;) {
    uint8_t byte = 0;
    uint32_t now = qd_tick_ms();
    if (now - quiet_since >= PROG_RESYNC_QUIET_MS) break;
    if (now - start >= PROG_RESYNC_MAX_DRAIN_MS) return QD_ERR_FAIL;
    if (qd_uart_read(&byte, 1) == QD_OK) {
      quiet_since = qd_tick_ms();
    } else {
      // A read that fails at once (a line that is gone) must not spin.
      qd_sleep(PROG_RESYNC_FAILED_READ_PAUSE_MS);
    }
  }
  // -baud auto: a lower rate, and the failures counted afresh there.
  if (step_down_due) {
    step_down_due = false;
    if (programmer_rate_step_down()) failed_before = false;
  }
  // On a built-in UART nothing is acknowledged: this answer is the only
  // proof that the line is in step again.
  uint32_t state = 0;
  if (qd_chip_read_reg_with_ret(PROG_STATE_REG, &state) != QD_OK) return QD_ERR_FAIL;
  uint32_t polls = 0;
  while (is_command_code(state)) {
    polls++;
    if (polls > PROG_COMMAND_POLLS) return QD_ERR_FAIL;
    qd_sleep(1);
    if (qd_chip_read_reg_with_ret(PROG_STATE_REG, &state) != QD_OK) return QD_ERR_FAIL;
  }
  // Ready, or a failure value the next command overwrites.
  return QD_OK;
}

int8_t programmer_repair_window(uint32_t address, const uint8_t* data, uint32_t length) {
  if (programmer_resync() != QD_OK) return QD_ERR_FAIL;
  // The flash only programs erased bytes: the window's sectors go first.
  uint32_t first = address - address % PROG_SECTOR_SIZE;
  uint32_t end = address + length;
  if (end % PROG_SECTOR_SIZE != 0) end += PROG_SECTOR_SIZE - end % PROG_SECTOR_SIZE;
  programmer_command erase = {};
  erase.command_code = PROG_CMD_ERASE;
  erase.byte_count = end - first;
  erase.flash_address = first;
  if (programmer_run_command(&erase, nullptr, nullptr) != QD_OK) return QD_ERR_FAIL;
  return programmer_write_window(address, data, length);
}

int8_t programmer_write_window_or_repair(uint32_t address, const uint8_t* data, uint32_t length) {
  int8_t status = programmer_write_window(address, data, length);
  while (status != QD_OK && programmer_take_repair(address)) status = programmer_repair_window(address, data, length);
  return status;
}

static int8_t read_window_checked(uint8_t* destination, uint32_t address, uint32_t length, bool agree, uint8_t* fetches,
                                  bool* disagreed) {
  *fetches = 0;
  *disagreed = false;
  if (programmer_read_cmd_checked(address, length) != QD_OK) return QD_ERR_FAIL;
  if (agree) return programmer_fetch_agreed(destination, length, fetches, disagreed);
  *fetches = 1;
  return programmer_fetch(destination, length);
}

int8_t programmer_read_checked_or_retry(uint8_t* destination, uint32_t address, uint32_t length, bool agree,
                                        uint8_t* fetches, bool* disagreed) {
  int8_t status = read_window_checked(destination, address, length, agree, fetches, disagreed);
  while (status != QD_OK && !*disagreed && programmer_take_repair(address)) {
    status = programmer_resync();
    if (status == QD_OK) status = read_window_checked(destination, address, length, agree, fetches, disagreed);
  }
  return status;
}

int8_t programmer_fetch_agreed_or_retry(uint8_t* destination, uint32_t address, uint32_t length, uint8_t* fetches,
                                        bool* disagreed) {
  int8_t status = programmer_fetch_agreed(destination, length, fetches, disagreed);
  while (status != QD_OK && !*disagreed && programmer_take_repair(address)) {
    status = programmer_resync();
    if (status == QD_OK) status = read_window_checked(destination, address, length, true, fetches, disagreed);
  }
  return status;
}
