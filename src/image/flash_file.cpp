// The whole flash read into a file: the backup before an erase, and the
// read-out of -read_flash.
#include <cstdio>
#include <vector>

#include "common/atomic_file.h"
#include "common/console.h"
#include "common/status.h"
#include "image/flash_file.h"
#include "image/flash_job.h"
#include "programmer/programmer.h"
#include "programmer/programmer_checked_read.h"
#include "programmer/programmer_repair.h"
#include "programmer/programmer_windows.h"
#include "programmer/spi_flash.h"

// Every window's bytes are fetched over the line until two fetches agree:
// one garbled byte must not end up in the file as the flash.
static int8_t read_window(uint32_t address, uint32_t n, uint32_t, void* context) {
  uint8_t* destination = static_cast<uint8_t*>(context);
  uint8_t fetches = 0;
  bool disagreed = false;
  uint32_t repeated = programmer_reads_repeated();
  if (programmer_read_checked_or_retry(destination + address, address, n, true, &fetches, &disagreed) == QD_OK) {
    if (programmer_reads_repeated() != repeated) programmer_note_read_again(address);
    return QD_OK;
  }
  if (disagreed) {
    con_fail(QD_ERR_FAIL, "[ERR]Unable to read the flash at offset 0x%08X: %d reads of it never agreed twice\r\n",
             static_cast<unsigned>(address), static_cast<int>(fetches));
  } else {
    con_fail(QD_ERR_FAIL, "[ERR]Unable to read the flash at offset 0x%08X\r\n", static_cast<unsigned>(address));
  }
  return QD_ERR_FAIL;
}

int8_t read_whole_flash(uint8_t* destination, uint32_t flash_bytes, run_step step) {
  const programmer_walk read = {step, ">Start reading..\n", "Read", nullptr};
  return programmer_walk_windows(&read, 0, flash_bytes, read_window, destination);
}

// The file written whole, for the run's record.
static void report_file(file_slot slot, const std::string& path, const std::vector<uint8_t>& content) {
  run_event e;
  e.kind = EV_FILE;
  e.slot = slot;
  e.text = path;
  e.data = content.data();
  e.size = static_cast<uint32_t>(content.size());
  event_emit(e);
}

// The cause of a failed disk write goes to standard error; stdout keeps the
// tool's own line.
static int8_t write_flash_file(const std::string& path, const std::vector<uint8_t>& content, const char* kind) {
  std::string reason;
  if (atomic_write_file(path, content.data(), content.size(), &reason)) return QD_OK;
  std::fprintf(stderr, "%s: %s\n", path.c_str(), reason.c_str());
  con_fail(QD_ERR_FAIL, "[ERR]Unable to write %s file:\n\t\"%s\"\r\n", kind, path.c_str());
  return QD_ERR_FAIL;
}

int8_t backup_flash(const std::string& path, uint32_t flash_bytes) {
  std::vector<uint8_t> content(flash_bytes);
  if (read_whole_flash(content.data(), flash_bytes, STEP_BACKUP) != QD_OK) return QD_ERR_FAIL;
  int8_t status = write_flash_file(path, content, "backup");
  if (status == QD_OK) report_file(FILE_BACKUP, path, content);
  return status;
}

int8_t read_flash_to_file(const std::string& path) {
  programmer_set_repairs(image_job.retry);
  uint32_t flash_bytes = spi_flash_size_bytes();
  if (flash_bytes == 0) {
    con_fail(QD_ERR_FAIL, "[ERR]No flash identified\r\n");
    return QD_ERR_FAIL;
  }
  std::vector<uint8_t> content(flash_bytes);
  if (read_whole_flash(content.data(), flash_bytes, STEP_READ_FLASH) != QD_OK) return QD_ERR_FAIL;
  int8_t status = write_flash_file(path, content, "flash");
  if (status == QD_OK) report_file(FILE_READ_FLASH, path, content);
  return status;
}
