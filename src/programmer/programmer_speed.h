// The two speed choices of a run: the line rate after the bring-up and the
// write into a range erased just before, which leaves blank windows alone.
#pragma once
#include <cstdint>

// The rate the bring-up moves the line to unless told otherwise.
constexpr uint32_t PROG_FAST_BAUD = 500000;
// The rates a serial bridge may be asked for.
constexpr uint32_t PROG_BAUD_MIN = 115200;
constexpr uint32_t PROG_BAUD_MAX = 4000000;

// The usual rates within that range besides 115200 and 500000, most used
// first: where a run given -baud and killed may have left a bridge. A port
// named by the user tries them all when its module is silent at 115200.
constexpr uint32_t PROG_OFFERED_RATES[] = {2000000, 3000000, 1000000, 921600, 1500000, 4000000, 460800, 230400};

// The line rate for everything after the bring-up (PROG_FAST_BAUD until set).
void programmer_set_line_rate(uint32_t baud_rate);
uint32_t programmer_line_rate();

// programmer_write into a range that was erased just before: a window that
// is entirely 0xFF is not sent (the erase left it so), but it is counted in
// the percentage like any other.
int8_t programmer_write_erased(const uint8_t* data, uint32_t address, uint32_t size);
