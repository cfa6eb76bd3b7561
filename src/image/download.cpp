#include "image/download.h"

#include <cstdio>
#include <new>
#include <vector>

#include "common/console.h"
#include "common/status.h"
#include "image/flash_file.h"
#include "image/flash_job.h"
#include "image/image_file.h"
#include "image/unchanged.h"
#include "image/verify.h"
#include "programmer/programmer.h"
#include "programmer/programmer_repair.h"
#include "programmer/spi_flash.h"

// The sectors the image covers, from offset 0 to its size rounded up to a
// sector, in one erase command. An empty image covers none: nothing is
// erased (the write then refuses it).
static int8_t erase_image_sectors(uint32_t flash_bytes, uint32_t image_size) {
  if (flash_bytes == 0) return QD_ERR_FAIL;
  uint32_t covered = (image_size + PROG_SECTOR_SIZE - 1) / PROG_SECTOR_SIZE * PROG_SECTOR_SIZE;
  if (covered == 0) return QD_OK;
  return programmer_erase(0, covered);
}

int8_t download_image() {
  // Lives for the call only; a fresh zeroed buffer each time. Without the
  // memory for it the download fails like any other, before the flash is
  // touched.
  std::vector<uint8_t> image;
  try {
    image.assign(MAX_IMAGE_SIZE, 0);
  } catch (const std::bad_alloc&) {
    std::fputs("Out of memory for the image\n", stderr);
    return QD_ERR_FAIL;
  }
  uint32_t image_size = 0;
  if (load_image_file(image.data(), &image_size) != QD_OK) return QD_ERR_FAIL;

  // Refuse an image that cannot fit before erasing anything. A found size is
  // cached, so the erase below does not identify the flash again; with no
  // flash identified the erase cannot succeed, and asking again would only
  // repeat the identification lines.
  uint32_t flash_bytes = spi_flash_size_bytes();
  if (flash_bytes != 0 && image_size > flash_bytes) {
    con_fail(QD_ERR_FAIL, "[ERR]Image's size is larger than Flash size.\r\n");
    return QD_ERR_FAIL;
  }

  programmer_set_repairs(image_job.retry);
  // The old content is safe on disk before anything is erased.
  if (flash_bytes != 0 && !image_job.backup.empty() && backup_flash(image_job.backup, flash_bytes) != QD_OK)
    return QD_ERR_FAIL;

  if (image_job.skip_unchanged && image_size != 0)
    return download_changed_sectors(image.data(), image_size, flash_bytes);
  if (image_job.partial_erase || image_job.skip_unchanged) {
    if (erase_image_sectors(flash_bytes, image_size) != QD_OK) {
      con_fail(QD_ERR_FAIL, "Error while erasing SPI FLash.\r\n");
      return QD_ERR_FAIL;
    }
  } else if (flash_bytes == 0 || programmer_erase_all() != QD_OK) {
    con_fail(QD_ERR_FAIL, "Error while erasing SPI FLash.\r\n");
    return QD_ERR_FAIL;
  }
  int8_t written = image_job.partial_erase || image_job.skip_unchanged
                       ? programmer_write_erased(image.data(), 0, image_size)
                       : programmer_write(image.data(), 0, image_size);
  if (written != QD_OK) {
    con_fail(QD_ERR_FAIL, ">\r\n[ERR]Error Writing Image\r\n");
    return QD_ERR_FAIL;
  }
  if (image_job.verify) return verify_image(image.data(), image_size, true);
  return QD_OK;
}
