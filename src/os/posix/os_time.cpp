// POSIX time: the monotonic tick and the sleep.
#include "os/os.h"

#include <time.h>

#include <cerrno>

void qd_sleep(uint32_t ms) {
  // Splits ms into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns.
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // After a signal, the sleep resumes with the time left, which nanosleep wrote back into req.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

uint32_t qd_tick_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return static_cast<uint32_t>(ms);
}
