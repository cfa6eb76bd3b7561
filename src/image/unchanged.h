// -skip_unchanged: the flash over the image's range read and compared, 4 KiB
// sector by sector, before anything is erased; only the sectors that differ
// are erased and written.
#pragma once
#include <cstdint>

// The download of a non-empty image of size bytes into a flash of
// flash_bytes (0: not identified), leaving the same flash as an erase of the
// image's sectors and a write of the image: compare, erase the runs of
// sectors that need it, write the runs of sectors that need it, and with
// -verify read back the windows that were touched. 0 or -12 with its message.
int8_t download_changed_sectors(const uint8_t* image, uint32_t size, uint32_t flash_bytes);
