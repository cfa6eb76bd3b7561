// The written image read back and compared, window by window.
#include "image/verify.h"

#include <vector>

#include "common/console.h"
#include "common/event.h"
#include "common/status.h"
#include "image/flash_job.h"
#include "image/image_file.h"
#include "programmer/programmer.h"
#include "programmer/programmer_checked_read.h"
#include "programmer/programmer_repair.h"
#include "programmer/programmer_windows.h"
#include "programmer/spi_flash.h"

// Counts the bytes where a and b differ and writes the index of the first one into *first, which
// stays untouched when none differ; a={1,2,3} and b={1,9,8} give 2 with *first set to 1.
static uint32_t count_differences(const uint8_t* a, const uint8_t* b, uint32_t n, uint32_t* first) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (a[i] == b[i]) continue;
    if (count == 0) *first = i;
    count++;
  }
  return count;
}

namespace {

// The state of one verify walk: compare_window fills it window by window and report_differences
// reads it at the end. window is one reused buffer, differing sums over all windows, and
// first_difference is a flash address.
struct comparison {
  const uint8_t* image;
  bool may_rewrite;
  std::vector<uint8_t> window;
  uint32_t differing = 0;
  uint32_t first_difference = 0;
  const std::vector<bool>* proven;
};

// Every window is read, so that the count covers the whole image.
int8_t compare_window(uint32_t address, uint32_t n, uint32_t, void* context) {
  comparison* c = static_cast<comparison*>(context);
  const uint32_t index = address / PROG_WINDOW_SIZE;
  // A window marked proven counts as equal without a read; an index past the end of proven is read
  // as usual.
  if (c->proven && index < c->proven->size() && (*c->proven)[index]) return QD_OK;
  uint32_t window_differing = 0;
  uint32_t window_first = 0;
  // Read and compare. While bytes still differ, rewriting is allowed and programmer_take_repair
  // grants a repair, the window is repaired and read again.
  for (;;) {
    // A window that differs has its buffer fetched again, until two
    // fetches agree, before it counts: a byte garbled on the line fakes
    // no difference.
    uint8_t fetches = 0;
    bool disagreed = false;
    uint32_t repeated = programmer_reads_repeated();
    int8_t status = programmer_read_checked_or_retry(c->window.data(), address, n, false, &fetches, &disagreed);
    bool fetched_again = false;
    // Only a window that differs on the first read is fetched again; fetched_again is set when the
    // new fetch clears every difference.
    if (status == QD_OK && count_differences(c->window.data(), c->image + address, n, &window_first) != 0) {
      status = programmer_fetch_agreed_or_retry(c->window.data(), address, n, &fetches, &disagreed);
      fetched_again = status == QD_OK && count_differences(c->window.data(), c->image + address, n, &window_first) == 0;
    }
    if (fetched_again || (status == QD_OK && programmer_reads_repeated() != repeated))
      programmer_note_read_again(address);
    if (status != QD_OK) {
      if (disagreed) {
        con_fail(QD_ERR_FAIL, "[ERR]Verify failed: %d reads of the flash at offset 0x%08X never agreed twice\r\n",
                 static_cast<int>(fetches) + 1, static_cast<unsigned>(address));
      } else {
        con_fail(QD_ERR_FAIL, "[ERR]Verify failed: unable to read the flash at offset 0x%08X\r\n",
                 static_cast<unsigned>(address));
      }
      return QD_ERR_FAIL;
    }
    // Counted on the last buffer, which also sets window_first for this window.
    window_differing = count_differences(c->window.data(), c->image + address, n, &window_first);
    if (window_differing == 0 || !c->may_rewrite || !programmer_take_repair(address)) break;
    // A failed repair shows in the next read of the window.
    programmer_repair_window(address, c->image + address, n);
  }
  // Only the first differing window sets it, as an absolute address: a difference at byte 5 of the
  // window at 0x8000 gives 0x8005.
  if (window_differing != 0 && c->differing == 0) c->first_difference = address + window_first;
  c->differing += window_differing;
  return QD_OK;
}

// Runs at the end of the walk. With no difference it passes; otherwise it emits one mismatch event
// with the first address and the total count, then fails with its message.
int8_t report_differences(void* context) {
  const comparison* c = static_cast<const comparison*>(context);
  if (c->differing == 0) return QD_OK;
  run_event e;
  e.kind = EV_MISMATCH;
  e.step = STEP_VERIFY;
  e.address = c->first_difference;
  e.count = c->differing;
  event_emit(e);
  con_fail(QD_ERR_FAIL, "[ERR]Verify failed at offset 0x%08X: %u bytes differ\r\n",
           static_cast<unsigned>(c->first_difference), static_cast<unsigned>(c->differing));
  return QD_ERR_FAIL;
}

}  // namespace

int8_t verify_image(const uint8_t* image, uint32_t size, bool may_rewrite, const std::vector<bool>* proven) {
  static const programmer_walk VERIFY = {STEP_VERIFY, ">Start verifying..\n", "Verify", report_differences};
  // A fresh comparison for each call, with its window buffer sized to one PROG_WINDOW_SIZE window.
  comparison c{image, may_rewrite, std::vector<uint8_t>(PROG_WINDOW_SIZE), 0, 0, proven};
  return programmer_walk_windows(&VERIFY, 0, size, compare_window, &c);
}

// Refuses, in this order, an image that will not load, an unidentified flash, an image larger than
// the flash and an empty image, and only then compares.
int8_t verify_flash_only() {
  std::vector<uint8_t> image(MAX_IMAGE_SIZE, 0);
  uint32_t image_size = 0;
  if (load_image_file(image.data(), &image_size) != QD_OK) return QD_ERR_FAIL;
  uint32_t flash_bytes = spi_flash_size_bytes();
  if (flash_bytes == 0) {
    con_fail(QD_ERR_FAIL, "[ERR]No flash identified\r\n");
    return QD_ERR_FAIL;
  }
  if (image_size > flash_bytes) {
    con_fail(QD_ERR_FAIL, "[ERR]Image's size is larger than Flash size.\r\n");
    return QD_ERR_FAIL;
  }
  // An empty image matches any flash: that proves nothing about the board.
  if (image_size == 0) {
    con_fail(QD_ERR_FAIL, "[ERR]Verify failed: the image is empty\r\n");
    return QD_ERR_FAIL;
  }
  // Reads may be repeated; nothing is ever written.
  programmer_set_repairs(image_job.retry);
  // With may_rewrite false, compare_window never asks for a repair, so differing bytes are only
  // counted.
  return verify_image(image.data(), image_size, false);
}
