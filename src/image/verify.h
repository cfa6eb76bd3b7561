// Reading the flash back: the image compared with what the flash holds, and
// the whole flash read into a file.
#pragma once
#include <cstdint>
#include <string>

// Reads [0, size) back in windows and compares it with image; with
// may_rewrite, a differing window is repaired within the run's budget.
// 0 when the flash equals the image, else -12 with its own message.
int8_t verify_image(const uint8_t* image, uint32_t size, bool may_rewrite);
// The -verify_only slot: the image opened and checked as for a download,
// the flash identified and compared; nothing is erased or written.
int8_t verify_flash_only();
// One line on standard error: the window at address was read again after
// the line garbled a read, and then read whole.
void note_read_again(uint32_t address);
// Reads the whole flash of flash_bytes with a percentage counter, every
// window proven by two fetches that agree.
int8_t read_whole_flash(uint8_t* destination, uint32_t flash_bytes);
// The old flash written into path before the erase; -12 with a message when
// it cannot be read or written whole (path is then left as it was).
int8_t backup_flash(const std::string& path, uint32_t flash_bytes);
// The -read_flash slot: the flash identified and read whole into path.
int8_t read_flash_to_file(const std::string& path);
