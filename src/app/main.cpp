#include "app/download_task.h"
#include "app/options.h"
#include "os/os.h"
#include "programmer/programmer.h"

// An interruption during the task unwinds through the shutdown the module
// needs and ends the run; the closing pause keeps the platform's own
// handling.
static int8_t interruptible_download_task(uint8_t port) {
  qd_set_interrupt_unwind(programmer_unwind);
  qd_set_interrupt_handler(true);
  int8_t status = download_task(port);
  qd_set_interrupt_handler(false);
  return status;
}

int main(int argc, char** argv) {
  qd_prepare_process();
  return app_main(argc, argv, interruptible_download_task);
}
