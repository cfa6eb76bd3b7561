// The image file: opened, checked and read whole before the flash is touched.
#include "image/image_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "common/diag.h"
#include "common/event.h"
#include "common/file_open.h"
#include "common/status.h"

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
    con_fail(QD_ERR_FAIL, "[ERR]Unable to open Firmware file:\n\t\"%s\"\r\n", image_path.c_str());
    return QD_ERR_FAIL;
  }
  con_print("Firmware image file has been opened:\n\t\"%s\"\r\n", image_path.c_str());

  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  // A failed size query (-1) counts as too large.
  if (size < 0 || static_cast<unsigned long>(size) > MAX_IMAGE_SIZE) {
    std::fclose(file);
    con_fail(QD_ERR_FAIL, "[ERR]Image's size is larger than Flash size.\r\n");
    return QD_ERR_FAIL;
  }
  uint32_t image_size = static_cast<uint32_t>(size);

  // The whole image must be in memory before the flash is touched: a short
  // read would otherwise put zeros in the flash in place of the missing bytes.
  size_t got = std::fread(image, 1, image_size, file);
  std::fclose(file);
  if (got != image_size) {
    con_fail(QD_ERR_FAIL, "[ERR]Unable to read Firmware file:\n\t\"%s\"\r\n", image_path.c_str());
    return QD_ERR_FAIL;
  }
  *image_size_out = image_size;
  run_event e;
  e.kind = EV_FILE;
  e.slot = FILE_IMAGE;
  e.text = image_path;
  e.data = image;
  e.size = image_size;
  event_emit(e);
  return QD_OK;
}
