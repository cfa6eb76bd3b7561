#include "image/unchanged.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/console.h"
#include "common/event.h"
#include "common/status.h"
#include "image/flash_job.h"
#include "image/verify.h"
#include "programmer/programmer.h"
#include "programmer/programmer_checked_read.h"
#include "programmer/programmer_repair.h"
#include "programmer/programmer_windows.h"

namespace {

// What one sector needs, from what the flash holds and what it must hold.
enum sector_work : uint8_t {
  SECTOR_SAME,         // nothing
  SECTOR_WRITE,        // the flash is blank there: a write, no erase
  SECTOR_ERASE,        // the image is blank there: an erase, no write
  SECTOR_ERASE_WRITE,  // both
};

bool needs_erase(uint8_t w) { return w == SECTOR_ERASE || w == SECTOR_ERASE_WRITE; }
bool needs_write(uint8_t w) { return w == SECTOR_WRITE || w == SECTOR_ERASE_WRITE; }

bool all_blank(const uint8_t* data, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (data[i] != 0xFF) return false;
  return true;
}

struct sector_plan {
  // The image padded with 0xFF to whole sectors: what an erase of its
  // sectors and a write of the image leave.
  std::vector<uint8_t> expected;
  std::vector<uint8_t> window;
  std::vector<uint8_t> work;  // per sector
};

// The read is the checked one (a lost or stale read command cannot pass off
// another buffer as this range), so a sector found equal is equal; a byte
// garbled on the fetch can only make a sector look different, which costs
// its rewrite and nothing else.
int8_t compare_window(uint32_t address, uint32_t n, uint32_t, void* context) {
  sector_plan* plan = static_cast<sector_plan*>(context);
  uint8_t fetches = 0;
  bool disagreed = false;
  uint32_t repeated = programmer_reads_repeated();
  if (programmer_read_checked_or_retry(plan->window.data(), address, n, false, &fetches, &disagreed) != QD_OK) {
    con_fail(QD_ERR_FAIL, "[ERR]Unable to read the flash at offset 0x%08X\r\n", static_cast<unsigned>(address));
    return QD_ERR_FAIL;
  }
  if (programmer_reads_repeated() != repeated) programmer_note_read_again(address);
  for (uint32_t at = 0; at < n; at += PROG_SECTOR_SIZE) {
    const uint32_t length = std::min(PROG_SECTOR_SIZE, n - at);
    const uint8_t* has = plan->window.data() + at;
    const uint8_t* wants = plan->expected.data() + address + at;
    uint8_t& work = plan->work[(address + at) / PROG_SECTOR_SIZE];
    if (std::memcmp(has, wants, length) == 0) work = SECTOR_SAME;
    else if (all_blank(has, length)) work = SECTOR_WRITE;
    else if (all_blank(wants, length)) work = SECTOR_ERASE;
    else work = SECTOR_ERASE_WRITE;
  }
  return QD_OK;
}

// Each run of adjacent sectors that need an erase, in one erase command.
int8_t erase_runs(const std::vector<uint8_t>& work) {
  for (size_t s = 0; s < work.size();) {
    if (!needs_erase(work[s])) {
      s++;
      continue;
    }
    size_t end = s;
    while (end < work.size() && needs_erase(work[end])) end++;
    int8_t status = programmer_erase(static_cast<uint32_t>(s) * PROG_SECTOR_SIZE,
                                     static_cast<uint32_t>(end - s) * PROG_SECTOR_SIZE);
    if (status != QD_OK) return status;
    s = end;
  }
  return QD_OK;
}

struct write_plan {
  const uint8_t* image;
  const std::vector<uint8_t>* work;
};

// Within one window: a write command for each run of adjacent sectors that
// need writing (each erased just before or blank already).
int8_t write_window_runs(uint32_t address, uint32_t n, uint32_t, void* context) {
  const write_plan* plan = static_cast<const write_plan*>(context);
  const uint32_t end = address + n;
  for (uint32_t at = address; at < end;) {
    if (!needs_write((*plan->work)[at / PROG_SECTOR_SIZE])) {
      at = (at / PROG_SECTOR_SIZE + 1) * PROG_SECTOR_SIZE;
      continue;
    }
    uint32_t run_end = at;
    while (run_end < end && needs_write((*plan->work)[run_end / PROG_SECTOR_SIZE]))
      run_end = std::min(end, (run_end / PROG_SECTOR_SIZE + 1) * PROG_SECTOR_SIZE);
    if (programmer_write_window_or_repair(at, plan->image + at, run_end - at) != QD_OK) return QD_ERR_FAIL;
    at = run_end;
  }
  return QD_OK;
}

}  // namespace

int8_t download_changed_sectors(const uint8_t* image, uint32_t size, uint32_t flash_bytes) {
  if (flash_bytes == 0) {
    con_fail(QD_ERR_FAIL, "Error while erasing SPI FLash.\r\n");
    return QD_ERR_FAIL;
  }
  const uint32_t covered = (size + PROG_SECTOR_SIZE - 1) / PROG_SECTOR_SIZE * PROG_SECTOR_SIZE;
  sector_plan plan;
  plan.expected.assign(covered, 0xFF);
  std::copy(image, image + size, plan.expected.begin());
  plan.window.assign(PROG_WINDOW_SIZE, 0);
  plan.work.assign(covered / PROG_SECTOR_SIZE, SECTOR_SAME);

  static const programmer_walk COMPARE = {STEP_COMPARE, ">Start comparing..\n", "Compare", nullptr};
  if (programmer_walk_windows(&COMPARE, 0, covered, compare_window, &plan) != QD_OK) return QD_ERR_FAIL;
  const size_t differing = plan.work.size() -
                           static_cast<size_t>(std::count(plan.work.begin(), plan.work.end(), SECTOR_SAME));
  con_print("%u of %u sectors differ\n", static_cast<unsigned>(differing), static_cast<unsigned>(plan.work.size()));

  if (erase_runs(plan.work) != QD_OK) {
    con_fail(QD_ERR_FAIL, "Error while erasing SPI FLash.\r\n");
    return QD_ERR_FAIL;
  }
  static const programmer_walk WRITE = {STEP_WRITE, ">Start programming..\n", "Programming", nullptr};
  write_plan writes = {image, &plan.work};
  if (programmer_walk_windows(&WRITE, 0, size, write_window_runs, &writes) != QD_OK) {
    con_fail(QD_ERR_FAIL, ">\r\n[ERR]Error Writing Image\r\n");
    return QD_ERR_FAIL;
  }
  if (!image_job.verify) return QD_OK;
  // A window the comparison found equal in every sector was read through the
  // same checked read the read-back uses, and nothing touched it since.
  std::vector<bool> proven((size + PROG_WINDOW_SIZE - 1) / PROG_WINDOW_SIZE, true);
  for (size_t s = 0; s < plan.work.size(); s++)
    if (plan.work[s] != SECTOR_SAME) proven[s * PROG_SECTOR_SIZE / PROG_WINDOW_SIZE] = false;
  return verify_image(image, size, true, &proven);
}
