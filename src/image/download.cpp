#include "image/download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/console.h"
#include "common/diag.h"
#include "common/file_open.h"
#include "common/run_record.h"
#include "common/status.h"
#include "image/download_options.h"
#include "image/verify.h"
#include "programmer/programmer.h"
#include "programmer/programmer_repair.h"
#include "programmer/programmer_speed.h"
#include "programmer/spi_flash.h"

std::string image_path = DEFAULT_IMAGE_PATH;

// Length of the default path: any path that starts with it draws the warning.
constexpr size_t DEFAULT_IMAGE_PATH_LEN = 29;

int8_t load_image_file(uint8_t* image, uint32_t* image_size_out) {
  if (image_path.size() >= DEFAULT_IMAGE_PATH_LEN &&
      std::memcmp(image_path.data(), DEFAULT_IMAGE_PATH, DEFAULT_IMAGE_PATH_LEN) == 0)
    con_print("\n(WARN)Default PATH for image file will be used.\r\n");

  // Opened for update so a read-only image is refused, but never written;
  // only a regular file, so that a fifo cannot hold the open and a device is
  // not taken for an empty image.
  std::FILE* file = nullptr;
  int8_t opened = qd_file_open_regular(image_path.c_str(), true, &file);
  int open_error = opened == QD_FILE_NOT_REGULAR ? DIAG_NOT_REGULAR_FILE : errno;
  con_print("\n");
  if (opened != QD_FILE_OPENED) {
    diag_file_reason("the image file", image_path, open_error);
    con_print("[ERR]Unable to open Firmware file:\n\t\"%s\"\r\n", image_path.c_str());
    return QD_ERR_FAIL;
  }
  con_print("Firmware image file has been opened:\n\t\"%s\"\r\n", image_path.c_str());

  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  // A failed size query (-1) counts as too large.
  if (size < 0 || static_cast<unsigned long>(size) > MAX_IMAGE_SIZE) {
    std::fclose(file);
    con_print("[ERR]Image's size is larger than Flash size.\r\n");
    return QD_ERR_FAIL;
  }
  uint32_t image_size = static_cast<uint32_t>(size);

  // The whole image must be in memory before the flash is touched: a short
  // read would otherwise put zeros in the flash in place of the missing bytes.
  size_t got = std::fread(image, 1, image_size, file);
  std::fclose(file);
  if (got != image_size) {
    con_print("[ERR]Unable to read Firmware file:\n\t\"%s\"\r\n", image_path.c_str());
    return QD_ERR_FAIL;
  }
  *image_size_out = image_size;
  run_record_set_image(image_path, image, image_size);
  return QD_OK;
}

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
    con_print("[ERR]Image's size is larger than Flash size.\r\n");
    return QD_ERR_FAIL;
  }

  programmer_set_repairs(dl_options.retry);
  // The old content is safe on disk before anything is erased.
  if (flash_bytes != 0 && !dl_options.backup.empty() && backup_flash(dl_options.backup, flash_bytes) != QD_OK)
    return QD_ERR_FAIL;

  if (dl_options.partial_erase) {
    if (erase_image_sectors(flash_bytes, image_size) != QD_OK) {
      con_print("Error while erasing SPI FLash.\r\n");
      return QD_ERR_FAIL;
    }
  } else if (flash_bytes == 0 || programmer_erase_all() != QD_OK) {
    con_print("Error while erasing SPI FLash.\r\n");
    return QD_ERR_FAIL;
  }
  int8_t written = dl_options.partial_erase ? programmer_write_erased(image.data(), 0, image_size)
                                            : programmer_write(image.data(), 0, image_size);
  if (written != QD_OK) {
    con_print(">\r\n[ERR]Error Writing Image\r\n");
    return QD_ERR_FAIL;
  }
  if (dl_options.verify) return verify_image(image.data(), image_size, true);
  return QD_OK;
}
