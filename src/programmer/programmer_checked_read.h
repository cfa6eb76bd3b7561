// Reads whose bytes are proven, for the backup, the read-out and the
// read-back: nothing in the line protocol checks what a block read brings
// back, so the tool checks it itself. The read command's block is read back
// before the command starts, the state register is cleared before the start
// code goes out (so a start lost on the line cannot pass off the buffer of
// the command before as this one's), and the programmer's buffer is fetched
// over the line as often as needed for two fetches in a row to agree.
#pragma once
#include <cstdint>

// Fetches of one window's buffer at most, the first two included: one
// garbled fetch costs one or two more.
constexpr uint8_t PROG_FETCHES_MAX = 6;
// Sends of the read command's block whose read-back came back different.
constexpr uint8_t PROG_COMMAND_SENDS_MAX = 3;
// What the state register holds between the clear and the start code: no
// command code and not ready.
constexpr uint32_t PROG_STATE_CLEARED = 0;

// The read command for length bytes of flash from flash_address into the
// programmer's buffer, checked on its way in as above. 0 when the
// programmer reported it done; -12 otherwise (the link may then be out of
// step: a repair resyncs it first).
int8_t programmer_read_cmd_checked(uint32_t flash_address, uint32_t length);
// The programmer's buffer fetched once into destination: the status of the
// block read.
int8_t programmer_fetch(uint8_t* destination, uint32_t length);
// The buffer fetched until two fetches in a row agree (at most
// PROG_FETCHES_MAX); destination then holds those bytes. *fetches tells how
// many were made. -12 with *disagreed set when no two in a row agreed; the
// status of a failed block read otherwise.
int8_t programmer_fetch_agreed(uint8_t* destination, uint32_t length, uint8_t* fetches, bool* disagreed);
// Command blocks sent again and fetches made beyond the two that agreed,
// counted since the process began: what the checks cost when the line
// garbled something (0 on a clean line).
uint32_t programmer_reads_repeated();
// One line on standard error: the window at address was read again after
// the line garbled a read, and then read whole.
void programmer_note_read_again(uint32_t address);
