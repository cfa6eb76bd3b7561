// The kernel's own line record, which holds any rate as a plain number. Its
// header clashes with <termios.h>, so only kernel_line.cpp includes it.
#pragma once
#include <cstdint>

struct kernel_line_record {
  bool valid;
  alignas(8) unsigned char bytes[64];
};

// Reads the record; false (and record->valid false) where there is none.
bool kernel_line_save(int fd, kernel_line_record* record);
// Puts a saved record back. System calls only: an interruption uses it.
bool kernel_line_restore(int fd, const kernel_line_record* record);
// Sets a rate that has no speed constant.
bool kernel_line_set_rate(int fd, uint32_t baud_rate);
