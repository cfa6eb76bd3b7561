// Repairs of windows that failed: the link brought back into step, the
// window's sectors erased and the window written again. A run's repairs are
// counted against one budget (0: nothing is ever repaired or read again).
#pragma once
#include <cstdint>

constexpr uint8_t PROG_MAX_REPAIRS = 10;

// Sets the run's budget of repairs and starts counting from 0.
void programmer_set_repairs(uint8_t repairs);
// Takes one repair from the budget and announces it for the window at
// address; false (and nothing printed) when the budget is used up.
bool programmer_take_repair(uint32_t address);
// Brings the link back to a known state: drains what the line still
// delivers, then reads the state register, which must answer (and, if a
// command still runs, waits for it as a command wait would).
int8_t programmer_resync();
// Resync, erase of the 4 KiB sectors that hold [address, address + length),
// and the window written again. Nothing is printed.
int8_t programmer_repair_window(uint32_t address, const uint8_t* data, uint32_t length);
// programmer_write_window, repaired while the budget lasts.
int8_t programmer_write_window_or_repair(uint32_t address, const uint8_t* data, uint32_t length);
// One window (at most PROG_WINDOW_SIZE bytes) read through the checked
// read command, its buffer fetched once or, with agree, until two fetches
// agree (programmer_checked_read.h); a window that fails is read again
// after a resync while the budget lasts. Fetches that never agreed are not:
// *disagreed tells them apart, and the status is then -12.
int8_t programmer_read_checked_or_retry(uint8_t* destination, uint32_t address, uint32_t length, bool agree,
                                        uint8_t* fetches, bool* disagreed);
// The buffer of the window at address, left by the read just made, fetched
// again until two fetches agree; a failed fetch is repaired as above.
int8_t programmer_fetch_agreed_or_retry(uint8_t* destination, uint32_t address, uint32_t length, uint8_t* fetches,
                                        bool* disagreed);
