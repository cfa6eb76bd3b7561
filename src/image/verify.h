// The written image read back and compared, window by window.
#pragma once
#include <cstdint>
#include <vector>

// Reads [0, size) back in windows and compares it with image; with
// may_rewrite, a differing window is repaired within the run's budget.
// 0 when the flash equals the image, else -12 with its own message. A window
// marked in proven (index: address / 32 KiB) is counted as equal unread.
int8_t verify_image(const uint8_t* image, uint32_t size, bool may_rewrite, const std::vector<bool>* proven = nullptr);
// The -verify_only slot: the image opened and checked as for a download,
// the flash identified and compared; nothing is erased or written.
int8_t verify_flash_only();
