// A range of flash taken window by window (write, read back, read out): the
// step's opening line, the percentage after each window, "Done" and the time
// line at the end, and the step's events.
#pragma once
#include <cstdint>

#include "common/event.h"

// One window: [address, address + length), offset bytes past the start of
// the range. A status other than QD_OK ends the walk with it.
typedef int8_t (*programmer_window_fn)(uint32_t address, uint32_t length, uint32_t offset, void* context);

struct programmer_walk {
  run_step step;
  const char* start_line;  // ">Start programming..\n"
  const char* time_name;   // "Programming": "\n#Programming time =%f sec\n\r"
  // After the last window, before "Done": a status other than QD_OK ends
  // the walk with it (a comparison that found differences). May be null.
  int8_t (*finish)(void* context);
};

// Windows lie within 32 KiB-aligned blocks: an unaligned start first fills
// up to the next boundary (without a percentage of its own). The percentage
// counts windows against the size in whole windows.
int8_t programmer_walk_windows(const programmer_walk* walk, uint32_t address, uint32_t size,
                               programmer_window_fn window, void* context);
