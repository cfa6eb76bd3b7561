// The whole flash read into a file: the backup before an erase, and the
// read-out of -read_flash.
#pragma once
#include <cstdint>
#include <string>

#include "common/event.h"

// Reads the whole flash of flash_bytes with a percentage counter, as the
// given step (STEP_BACKUP or STEP_READ_FLASH).
int8_t read_whole_flash(uint8_t* destination, uint32_t flash_bytes, run_step step);
// The old flash written into path before the erase; -12 with a message when
// it cannot be read or written whole (path is then left as it was).
int8_t backup_flash(const std::string& path, uint32_t flash_bytes);
// The -read_flash slot: the flash identified and read whole into path.
int8_t read_flash_to_file(const std::string& path);
