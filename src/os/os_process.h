// The OS seam for -gang: child processes of this program, each with its
// console output going into a file, waited for together and interrupted
// through their own interruption path; and the parent's own interruptions
// caught and counted rather than ending it. One backend per platform.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct qd_process;

// Set in a child's environment to its parent's process id: a child so
// started ends through its own interruption path (as on a termination
// request) when that parent goes away without passing an interruption on,
// even killed outright.
constexpr const char* QD_GANG_PARENT_ENV = "ORVEX_GANG_PARENT";

// Starts argv[0] with the arguments argv[1..]: standard input from the null
// device, standard output and error into out_path (created or emptied), in a
// process group of its own so that the console's interruption reaches the
// parent only, and with QD_GANG_PARENT_ENV naming this process, so that the
// child ends with it (qd_prepare_process). nullptr with *reason on failure.
qd_process* qd_process_start(const std::vector<std::string>& argv, const std::string& out_path, std::string* reason);
// Waits at most timeout_ms for a process of the list that has not ended yet
// to end; returns its index, or -1 when none did.
int qd_process_wait_any(qd_process* const* list, size_t count, uint32_t timeout_ms);
bool qd_process_ended(const qd_process* process);
// The exit status as the tool's own (a task status sign-extended), or 128 +
// the signal's number for a process a signal ended.
int qd_process_exit_status(const qd_process* process);
// Asks a running process to stop as Ctrl-C would (POSIX SIGINT; Windows
// CTRL_BREAK_EVENT to its process group).
void qd_process_interrupt(qd_process* process);
// Frees a process that has ended (or leaves one still running to itself).
void qd_process_free(qd_process* process);

// This program's own file, for starting copies of it; argv0 when the system
// does not tell.
std::string qd_self_path(const char* argv0);

// While on, the interruptions a single run would end on (Ctrl-C, a
// termination request, a closed console) are only counted; off restores the
// default handling. Interruptions the process was started to ignore stay
// ignored.
void qd_catch_interrupts(bool on);
// How many came so far, and the exit status the first stands for (130, 143,
// 129) in *exit_status.
int qd_interrupts_caught(int* exit_status);

// True when standard output is a terminal that takes cursor movements (a
// status line can be redrawn in place).
bool qd_console_redraws();
