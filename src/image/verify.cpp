// The written image read back and compared, window by window.
#include "image/verify.h"

#include <vector>

#include "common/console.h"
#include "common/run_record.h"
#include "common/status.h"
#include "image/download.h"
#include "image/download_options.h"
#include "port/port.h"
#include "programmer/programmer.h"
#include "programmer/programmer_checked_read.h"
#include "programmer/programmer_repair.h"
#include "programmer/spi_flash.h"

static uint32_t count_differences(const uint8_t* a, const uint8_t* b, uint32_t n, uint32_t* first) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (a[i] == b[i]) continue;
    if (count == 0) *first = i;
    count++;
  }
  return count;
}

int8_t verify_image(const uint8_t* image, uint32_t size, bool may_rewrite) {
  uint32_t start_tick = qd_tick_ms();
  con_print(">Start verifying..\n");
  uint32_t total = size / PROG_WINDOW_SIZE + (size % PROG_WINDOW_SIZE != 0 ? 1 : 0);
  std::vector<uint8_t> window(PROG_WINDOW_SIZE);
  // Every window is read, so that the count covers the whole image.
  uint32_t differing = 0;
  uint32_t first_difference = 0;
  for (uint32_t index = 0; index < total; index++) {
    uint32_t address = index * PROG_WINDOW_SIZE;
    uint32_t n = size - address < PROG_WINDOW_SIZE ? size - address : PROG_WINDOW_SIZE;
    uint32_t window_differing = 0;
    uint32_t window_first = 0;
    for (;;) {
      // A window that differs has its buffer fetched again, until two
      // fetches agree, before it counts: a byte garbled on the line fakes
      // no difference.
      uint8_t fetches = 0;
      bool disagreed = false;
      uint32_t repeated = programmer_reads_repeated();
      int8_t status = programmer_read_checked_or_retry(window.data(), address, n, false, &fetches, &disagreed);
      bool fetched_again = false;
      if (status == QD_OK && count_differences(window.data(), image + address, n, &window_first) != 0) {
        status = programmer_fetch_agreed_or_retry(window.data(), address, n, &fetches, &disagreed);
        fetched_again = status == QD_OK && count_differences(window.data(), image + address, n, &window_first) == 0;
      }
      if (fetched_again || (status == QD_OK && programmer_reads_repeated() != repeated)) note_read_again(address);
      if (status != QD_OK) {
        if (disagreed) {
          con_print("[ERR]Verify failed: %d reads of the flash at offset 0x%08X never agreed twice\r\n",
                    static_cast<int>(fetches) + 1, static_cast<unsigned>(address));
        } else {
          con_print("[ERR]Verify failed: unable to read the flash at offset 0x%08X\r\n",
                    static_cast<unsigned>(address));
        }
        run_record_add_step_ms(STEP_VERIFY, qd_tick_ms() - start_tick);
        return QD_ERR_FAIL;
      }
      window_differing = count_differences(window.data(), image + address, n, &window_first);
      if (window_differing == 0 || !may_rewrite || !programmer_take_repair(address)) break;
      // A failed repair shows in the next read of the window.
      programmer_repair_window(address, image + address, n);
    }
    if (window_differing != 0 && differing == 0) first_difference = address + window_first;
    differing += window_differing;
    con_print("\r>Complete Percentage = %d%%.\r", static_cast<int>((index + 1) * 100 / total));
  }
  if (differing != 0) {
    con_print("[ERR]Verify failed at offset 0x%08X: %u bytes differ\r\n", static_cast<unsigned>(first_difference),
              static_cast<unsigned>(differing));
    run_record_add_step_ms(STEP_VERIFY, qd_tick_ms() - start_tick);
    return QD_ERR_FAIL;
  }
  con_print("\rDone\t\t\t\t\t\t");
  con_print("\n#Verify time =%f sec\n\r", static_cast<double>(qd_tick_ms() - start_tick) / 1000.0);
  run_record_add_step_ms(STEP_VERIFY, qd_tick_ms() - start_tick);
  run_record_set_verified(true);
  return QD_OK;
}

int8_t verify_flash_only() {
  std::vector<uint8_t> image(MAX_IMAGE_SIZE, 0);
  uint32_t image_size = 0;
  if (load_image_file(image.data(), &image_size) != QD_OK) return QD_ERR_FAIL;
  uint32_t flash_bytes = spi_flash_size_bytes();
  if (flash_bytes == 0) {
    con_print("[ERR]No flash identified\r\n");
    return QD_ERR_FAIL;
  }
  if (image_size > flash_bytes) {
    con_print("[ERR]Image's size is larger than Flash size.\r\n");
    return QD_ERR_FAIL;
  }
  // An empty image matches any flash: that proves nothing about the board.
  if (image_size == 0) {
    con_print("[ERR]Verify failed: the image is empty\r\n");
    return QD_ERR_FAIL;
  }
  // Reads may be repeated; nothing is ever written.
  programmer_set_repairs(dl_options.retry);
  return verify_image(image.data(), image_size, false);
}
