// The OS seam: what the tool needs from the operating system that is not a
// serial port. The time, the closing pause and the handling of an
// interruption. One backend per platform: os/posix/, os/win32/.
#pragma once
#include <cstdint>

void qd_sleep(uint32_t ms);
// Monotonic millisecond tick; differences are taken as unsigned 32-bit.
uint32_t qd_tick_ms();
// Prompt and wait for one key press (the closing pause).
void qd_pause();

// While on, an interruption (Ctrl-C, a termination request, a closed
// console) runs the release set below (it puts the open port's saved
// settings back and releases the port), prints PLAT_INTERRUPTED_MESSAGE and
// ends the process: with 130 for Ctrl-C, 143 for a termination request
// (POSIX: 128 + the signal's number). Interruptions the process was started
// to ignore stay ignored. Off: the platform's default handling again.
void qd_set_interrupt_handler(bool on);

// Set by the serial backend. On POSIX it runs inside a signal handler, so it
// may make system calls only.
typedef void (*qd_interrupt_release_fn)(void);
void qd_set_interrupt_release(qd_interrupt_release_fn release);

// Called on the main thread when an interruption ends the run there, with
// the exit status, before the process ends (the run log). Windows calls it;
// the POSIX handler ends the process inside the signal handler, where it
// cannot run, and does not.
typedef void (*qd_interrupt_hook_fn)(int exit_status);
void qd_set_interrupt_hook(qd_interrupt_hook_fn hook);

// Where an interruption is only noted when it comes (Windows: the console
// handler runs on a thread of its own), ends the run if one is pending; the
// serial backend calls it around every wait. Nothing to do on POSIX.
void qd_check_interrupt();

#define PLAT_INTERRUPTED_MESSAGE "\n>>(ERR):Download interrupted\n\r"
constexpr int PLAT_EXIT_INTERRUPTED = 130;  // Ctrl-C
constexpr int PLAT_EXIT_TERMINATED = 143;   // termination request
