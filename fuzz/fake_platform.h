// A platform backend without a serial line, for the fuzz harnesses: the
// tool's layers run unchanged above it, on a virtual clock, while the far
// end is either a raw stream of answer bytes taken from the input or the
// simulator's module model (a well-behaved serial bridge).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvex_sim/module_model.h"

namespace fake_line {

// Starts a run whose every byte read is the next input byte (silence once
// they run out); what the tool writes is swallowed.
void start_raw(const uint8_t* data, size_t size);
// Starts a run against a freshly powered module; the harness may preload
// its flash before the tool runs.
orvex_sim::ModuleModel& start_module();
// The checks every run must pass: no port left open, and none closed
// without its saved settings put back first.
bool port_left_open();
bool closed_unrestored();
// What the far end sent during the run.
const std::vector<uint8_t>& answered();

}  // namespace fake_line
