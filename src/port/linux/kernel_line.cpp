// Kept apart from <termios.h>: the kernel's termios2 carries the rate as a
// plain number, which a rate without a speed constant needs.
#include "port/linux/kernel_line.h"

#if defined(__linux__)
#include <asm/ioctls.h>
#include <asm/termbits.h>
#endif

#include <cerrno>
#include <cstring>

#if defined(__linux__) && defined(TCGETS2) && defined(TCSETS2) && defined(BOTHER)

extern "C" int ioctl(int fd, unsigned long request, ...);

// The record's 64 bytes must hold a whole termios2; the build stops here if they cannot.
static_assert(sizeof(termios2) <= sizeof(kernel_line_record::bytes), "record too small for termios2");

bool kernel_line_save(int fd, kernel_line_record* record) {
  termios2 t{};
  // On failure valid stays false, so a later restore does nothing and the caller falls back to the
  // saved termios.
  record->valid = ioctl(fd, TCGETS2, &t) == 0;
  if (record->valid) std::memcpy(record->bytes, &t, sizeof t);
  return record->valid;
}

bool kernel_line_restore(int fd, const kernel_line_record* record) {
  if (!record->valid) return false;
  termios2 t;
  std::memcpy(&t, record->bytes, sizeof t);
  return ioctl(fd, TCSETS2, &t) == 0;
}

bool kernel_line_set_rate(int fd, uint32_t baud_rate) {
  // Rate 0 is refused before any call, leaving errno as it was; the caller records EINVAL for that
  // case itself.
  if (baud_rate == 0) return false;
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  // Clearing both speed fields (input shifted by IBSHIFT) and setting BOTHER makes the kernel read
  // c_ispeed and c_ospeed as plain numbers, e.g. 250000.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud_rate;
  t.c_ospeed = baud_rate;
  return ioctl(fd, TCSETS2, &t) == 0;
}

#else

bool kernel_line_save(int, kernel_line_record* record) {
  record->valid = false;
  return false;
}

bool kernel_line_restore(int, const kernel_line_record*) { return false; }

bool kernel_line_set_rate(int, uint32_t) {
  // The caller records errno as the cause, so it must be set here.
  errno = EINVAL;
  return false;
}

#endif
