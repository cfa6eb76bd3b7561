// The download task: bring-up, version report, image download, shutdown and
// the time of the download.
#include "app/download_task.h"

#include <cstdio>
#include <new>

#include "common/console.h"
#include "common/event.h"
#include "common/status.h"
#include "image/download.h"
#include "image/flash_file.h"
#include "image/flash_job.h"
#include "image/verify.h"
#include "image/version.h"
#include "os/os.h"
#include "port/port.h"
#include "programmer/programmer.h"

// A bring-up that failed on the -baud rate: what the user can do.
static void explain_rate_failure() {
  const unsigned long rate = programmer_line_rate();
  switch (programmer_rate_failure()) {
    case PROG_RATE_NEEDS_BRIDGE:
      con_fail(QD_ERR_FAIL, "(ERR)-baud %lu needs a serial bridge: the chip's built-in UART runs at %lu baud\n", rate,
               static_cast<unsigned long>(PROG_FAST_BAUD));
      break;
    case PROG_RATE_REFUSED: con_fail(QD_ERR_PORT, "(ERR)The bridge refused %lu baud: try a lower -baud\n", rate); break;
    case PROG_RATE_NOT_CARRIED:
      con_fail(QD_ERR_PORT, "(ERR)The module did not answer at %lu baud: try a lower -baud\n", rate);
      break;
    default: break;
  }
}

static int8_t download_steps(uint8_t port) {
  con_print(">>Init Programmer\n");
  uint32_t step_tick = qd_tick_ms();
  event_step_begin(STEP_BRING_UP);
  int8_t status = programmer_init(port);
  if (status != QD_OK) {
    explain_rate_failure();
    con_fail(status, "(ERR)Failed To intilize programmer\n");
    // A bring-up that failed after the open leaves the port current: give
    // the port its own settings back rather than leave it configured; one
    // that failed past the rate change (the programmer never ready) puts the
    // module back first, so that the next run finds it.
    event_step_end(STEP_BRING_UP, qd_tick_ms() - step_tick, status);
    programmer_unwind();
    return status;
  }
  event_step_end(STEP_BRING_UP, qd_tick_ms() - step_tick, status);

  // The report's status only stands until the download replaces it.
  step_tick = qd_tick_ms();
  event_step_begin(STEP_VERSION_REPORT);
  status = report_firmware_versions();
  event_step_end(STEP_VERSION_REPORT, qd_tick_ms() - step_tick, status);

  // The time covers the download and the shutdown, not the bring-up.
  uint32_t start_tick = qd_tick_ms();
  if (!image_job.read_flash.empty()) {
    status = read_flash_to_file(image_job.read_flash);
    qd_check_interrupt();
    if (status == QD_OK) con_print("\nFlash read out successfully.\r\n");
  } else if (image_job.verify_only) {
    status = verify_flash_only();
    qd_check_interrupt();
    if (status == QD_OK) con_print("\nFlash matches the image.\r\n");
  } else {
    status = download_image();
  }
  // An interruption during the last window ends the run here, before the
  // success line.
  qd_check_interrupt();
  if (status == QD_OK && image_job.read_flash.empty() && !image_job.verify_only)
    con_print("\nImage downloaded successfully.\r\n");
  step_tick = qd_tick_ms();
  event_step_begin(STEP_SHUTDOWN);
  programmer_deinit();
  event_step_end(STEP_SHUTDOWN, qd_tick_ms() - step_tick, QD_OK);
  uint32_t elapsed_ms = qd_tick_ms() - start_tick;
  con_print("\n>>This task finished after %5.2f sec\n\r", static_cast<double>(elapsed_ms) / 1000.0);
  return status;
}

// Out of memory anywhere in the task ends it like any other failure: the
// message, the shutdown the module needs, a failure status. A task that
// failed because the port's device went away ends with the port's failure,
// whichever step was hit.
int8_t download_task(uint8_t port) {
  try {
    int8_t status = download_steps(port);
    if (status != QD_OK && qd_port_device_gone()) status = QD_ERR_PORT;
    return status;
  } catch (const std::bad_alloc&) {
    std::fputs("Out of memory\n", stderr);
    programmer_unwind();
    return QD_ERR_FAIL;
  }
}
