// The whole flash read into a file: the backup before an erase, and the
// read-out of -read_flash.
#include <cstdio>
#include <vector>

#include "common/atomic_file.h"
#include "common/console.h"
#include "common/run_record.h"
#include "common/status.h"
#include "image/download_options.h"
#include "image/verify.h"
#include "port/port.h"
#include "programmer/programmer.h"
#include "programmer/programmer_checked_read.h"
#include "programmer/programmer_repair.h"
#include "programmer/spi_flash.h"

void note_read_again(uint32_t address) {
  con_note("flash at 0x%08X read again: the line garbled a read\n", static_cast<unsigned>(address));
}

int8_t read_whole_flash(uint8_t* destination, uint32_t flash_bytes) {
  uint32_t start_tick = qd_tick_ms();
  con_print(">Start reading..\n");
  uint32_t total = flash_bytes / PROG_WINDOW_SIZE + (flash_bytes % PROG_WINDOW_SIZE != 0 ? 1 : 0);
  for (uint32_t index = 0; index < total; index++) {
    uint32_t address = index * PROG_WINDOW_SIZE;
    uint32_t n = flash_bytes - address < PROG_WINDOW_SIZE ? flash_bytes - address : PROG_WINDOW_SIZE;
    // Every window's bytes are fetched over the line until two fetches
    // agree: one garbled byte must not end up in the file as the flash.
    uint8_t fetches = 0;
    bool disagreed = false;
    uint32_t repeated = programmer_reads_repeated();
    if (programmer_read_checked_or_retry(destination + address, address, n, true, &fetches, &disagreed) != QD_OK) {
      if (disagreed) {
        con_print("[ERR]Unable to read the flash at offset 0x%08X: %d reads of it never agreed twice\r\n",
                  static_cast<unsigned>(address), static_cast<int>(fetches));
      } else {
        con_print("[ERR]Unable to read the flash at offset 0x%08X\r\n", static_cast<unsigned>(address));
      }
      run_record_add_step_ms(STEP_READ, qd_tick_ms() - start_tick);
      return QD_ERR_FAIL;
    }
    if (programmer_reads_repeated() != repeated) note_read_again(address);
    con_print("\r>Complete Percentage = %d%%.\r", static_cast<int>((index + 1) * 100 / total));
  }
  con_print("\rDone\t\t\t\t\t\t");
  con_print("\n#Read time =%f sec\n\r", static_cast<double>(qd_tick_ms() - start_tick) / 1000.0);
  run_record_add_step_ms(STEP_READ, qd_tick_ms() - start_tick);
  return QD_OK;
}

// The cause of a failed disk write goes to standard error; stdout keeps the
// tool's own line.
static int8_t write_flash_file(const std::string& path, const std::vector<uint8_t>& content, const char* kind) {
  std::string reason;
  if (atomic_write_file(path, content.data(), content.size(), &reason)) return QD_OK;
  std::fprintf(stderr, "%s: %s\n", path.c_str(), reason.c_str());
  con_print("[ERR]Unable to write %s file:\n\t\"%s\"\r\n", kind, path.c_str());
  return QD_ERR_FAIL;
}

int8_t backup_flash(const std::string& path, uint32_t flash_bytes) {
  std::vector<uint8_t> content(flash_bytes);
  if (read_whole_flash(content.data(), flash_bytes) != QD_OK) return QD_ERR_FAIL;
  int8_t status = write_flash_file(path, content, "backup");
  if (status == QD_OK) run_record_set_backup(path, content.data(), flash_bytes);
  return status;
}

int8_t read_flash_to_file(const std::string& path) {
  programmer_set_repairs(dl_options.retry);
  uint32_t flash_bytes = spi_flash_size_bytes();
  if (flash_bytes == 0) {
    con_print("[ERR]No flash identified\r\n");
    return QD_ERR_FAIL;
  }
  std::vector<uint8_t> content(flash_bytes);
  if (read_whole_flash(content.data(), flash_bytes) != QD_OK) return QD_ERR_FAIL;
  int8_t status = write_flash_file(path, content, "flash");
  if (status == QD_OK) run_record_set_read_flash(path, content.data(), flash_bytes);
  return status;
}
