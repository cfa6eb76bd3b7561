#include "app/cli.h"
#include "app/download_task.h"
#include "app/usage.h"
#include "os/os.h"
#include "programmer/programmer.h"

// The task ends the interruption handling; the closing pause keeps the
// platform's own.
static int8_t interruptible_download_task(uint8_t port) {
  int8_t status = download_task(port);
  qd_set_interrupt_handler(false);
  return status;
}

int main(int argc, char** argv) {
  qd_prepare_process();
  qd_set_interrupt_message(PLAT_INTERRUPTED_MESSAGE);
  // From the start, so that no moment of the run falls to the default
  // handling: an interruption unwinds through the shutdown the module needs.
  qd_set_interrupt_unwind(programmer_unwind);
  qd_set_interrupt_handler(true);
  return app_main(argc, argv, interruptible_download_task);
}
