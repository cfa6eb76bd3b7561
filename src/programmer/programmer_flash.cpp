// The flash operations a download is made of: the erase (with its elapsed
// seconds on a terminal) and the windowed write, repaired within the run's
// budget.
#include "common/console.h"
#include "common/event.h"
#include "common/status.h"
#include "os/os.h"
#include "programmer/programmer.h"
#include "programmer/programmer_repair.h"
#include "programmer/programmer_windows.h"
#include "programmer/spi_flash.h"

// While the erase runs, its elapsed seconds are shown (on a terminal only).
static bool erase_running = false;
static uint32_t erase_start_tick = 0;
static const char* const ERASE_LABEL = "Erasing...";

static void show_erase_seconds() {
  if (erase_running) con_elapsed(ERASE_LABEL, (qd_tick_ms() - erase_start_tick) / 1000);
}

static double seconds_since(uint32_t start_tick) {
  uint32_t elapsed = qd_tick_ms() - start_tick;
  return static_cast<double>(elapsed) / 1000.0;
}

int8_t programmer_erase(uint32_t start, uint32_t size) {
  uint32_t start_tick = qd_tick_ms();
  event_step_begin(STEP_ERASE);
  con_print(">Start erasing...\n");
  programmer_command command = {};
  command.command_code = PROG_CMD_ERASE;
  command.byte_count = size;
  command.flash_address = start;
  bool read_failed = false;
  erase_running = true;
  erase_start_tick = start_tick;
  programmer_set_command_wait_hook(show_erase_seconds);
  int8_t status = programmer_run_command(&command, nullptr, &read_failed) == QD_OK ? QD_OK : QD_ERR_FAIL;
  programmer_set_command_wait_hook(nullptr);
  erase_running = false;
  con_elapsed_clear();
  if (!read_failed) {
    con_print("Done\n");
    con_print("#Erase time = %f sec\n", seconds_since(start_tick));
  }
  // A refused or timed-out erase still reports how long it took.
  event_step_end(STEP_ERASE, qd_tick_ms() - start_tick, status);
  return status;
}

int8_t programmer_erase_all() {
  uint32_t size = spi_flash_size_bytes();
  // No identified flash: an erase of length 0 would pass as success and the
  // download would then write over data it never erased.
  if (size == 0) return QD_ERR_FAIL;
  return programmer_erase(0, size);
}

static bool all_blank(const uint8_t* data, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (data[i] != 0xFF) return false;
  return true;
}

struct write_job {
  const uint8_t* data;
  bool skip_blank;
};

// One window of a write; with skip_blank a window of 0xFF alone is left as
// the erase left it.
static int8_t write_one_window(uint32_t address, uint32_t n, uint32_t offset, void* context) {
  const write_job* job = static_cast<const write_job*>(context);
  const uint8_t* data = job->data + offset;
  if (job->skip_blank && all_blank(data, n)) return QD_OK;
  return programmer_write_window_or_repair(address, data, n) == QD_OK ? QD_OK : QD_ERR_FAIL;
}

static int8_t write_windows(const uint8_t* data, uint32_t address, uint32_t size, bool skip_blank) {
  static const programmer_walk WRITE = {STEP_WRITE, ">Start programming..\n", "Programming", nullptr};
  write_job job = {data, skip_blank};
  return programmer_walk_windows(&WRITE, address, size, write_one_window, &job);
}

int8_t programmer_write(const uint8_t* data, uint32_t address, uint32_t size) {
  return write_windows(data, address, size, false);
}

int8_t programmer_write_erased(const uint8_t* data, uint32_t address, uint32_t size) {
  return write_windows(data, address, size, true);
}
