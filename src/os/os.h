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
// Standard output (or error) is a terminal that takes the erase-line
// control sequence; Windows turns the console's handling of it on.
bool qd_stdout_is_terminal();
bool qd_stderr_is_terminal();

// While on, an interruption (Ctrl-C, a termination request, a closed
// console) is only noted. The run ends at the next exchange boundary, where
// a layer calls qd_check_interrupt(): the exchange in flight has ended (it is
// bounded by its time-outs), the unwinding hook does the shutdown the module
// needs, what is left of the port is released, the interruption's
// message is printed and the process ends: 130 for Ctrl-C, 143 for a termination
// request (POSIX: 128 + the signal's number). A second interruption before
// that end releases the port at once and ends the run the same way.
// Interruptions the process was started to ignore stay ignored. Off: the
// platform's default handling again; one noted before ends the run first.
void qd_set_interrupt_handler(bool on);

// Set by the serial backend: puts the open port's saved settings back and
// releases it. On POSIX it may run inside a signal handler, so it may make
// system calls only.
typedef void (*qd_interrupt_release_fn)(void);
void qd_set_interrupt_release(qd_interrupt_release_fn release);

// Set by the layer that knows the module's state: the shutdown an
// interrupted run still owes the module and the port. It runs on the main
// thread and may exchange with the module; the checks of those exchanges do
// nothing.
typedef void (*qd_interrupt_unwind_fn)(void);
void qd_set_interrupt_unwind(qd_interrupt_unwind_fn unwind);

// Ends the run as above when an interruption is pending; returns at once
// otherwise, and during the unwinding itself. Called at the start of every
// exchange with the module and wherever the run may wait for long.

// Called on the main thread when an interruption ends the run, with the exit
// status, before the process ends (the run log).
typedef void (*qd_interrupt_hook_fn)(int exit_status);
void qd_set_interrupt_hook(qd_interrupt_hook_fn hook);

void qd_check_interrupt();

// Process set-up before anything else: a console write that fails (a closed
// pipe) is an ordinary failed write rather than the end of the process, and
// standard input, output and error are valid descriptors, so that no port
// opened later takes their place. A child of a gang (os_process.h) starts
// watching its parent: the parent's end is then a termination request.
void qd_prepare_process();

// The line printed on standard output when an interruption ends the run
// (kept by pointer: a text that lives for the whole process); null: none.
void qd_set_interrupt_message(const char* message);
constexpr int PLAT_EXIT_INTERRUPTED = 130;  // Ctrl-C
constexpr int PLAT_EXIT_TERMINATED = 143;   // termination request
constexpr int PLAT_EXIT_HANGUP = 129;       // the terminal closed

// True for the exit statuses of an interruption (130, 143, 129).
inline bool qd_exit_is_interruption(int exit_status) {
  return exit_status == PLAT_EXIT_INTERRUPTED || exit_status == PLAT_EXIT_TERMINATED || exit_status == PLAT_EXIT_HANGUP;
}
