// Console conventions shared by every layer.
//
// Most messages are followed by a lone "\r" written separately; a few are
// plain prints. Driver errors are "(APP)(ERR)[function][line]" + message + "\r",
// information lines "(APP)(INFO)" + message + "\r". Everything goes to stdout
// and is flushed after each message, so the order holds on a pipe or a file.
#pragma once
#include <cstdint>
#include <string>

#if defined(__GNUC__) || defined(__clang__)
#define QD_PRINTF_FMT(a, b) __attribute__((format(printf, a, b)))
#else
#define QD_PRINTF_FMT(a, b)
#endif

// Message, then the lone "\r".
void con_print(const char* fmt, ...) QD_PRINTF_FMT(1, 2);
// Plain print, no "\r".
void con_plain(const char* fmt, ...) QD_PRINTF_FMT(1, 2);
// A failure line: printed as con_print (con_fail_plain: as con_plain) and
// reported as the run's failure event with the status it stands for.
void con_fail(int8_t status, const char* fmt, ...) QD_PRINTF_FMT(2, 3);
void con_fail_plain(int8_t status, const char* fmt, ...) QD_PRINTF_FMT(2, 3);
// Error line of a driver layer, a failure with the given status; use
// QD_LOG_ERR (a port or bridge failure) or QD_LOG_ERR_STATUS so that the
// caller's name and line are filled in.
void con_log_err_status(int8_t status, const char* func, int line, const char* fmt, ...) QD_PRINTF_FMT(4, 5);
// Information line.
void con_log_info(const char* fmt, ...) QD_PRINTF_FMT(1, 2);
// A note the tool's console text never had: one line on stderr, so that
// the output on stdout stays as it was.
void con_note(const char* fmt, ...) QD_PRINTF_FMT(1, 2);
// Flush stdout (before reading stdin, the pause and exit).
void con_flush();
// -json: standard output carries the events only; the console text is not written.
void con_set_quiet(bool quiet);
// While on, failure lines are neither printed nor reported: the exchanges
// of a trial whose failure the caller handles (a line rate tried).
void con_hold_back_failures(bool on);

// On a terminal (the entry point says so): each "\r" of a message is
// followed by an erase to the end of the line, so a shorter line drawn over
// a longer one leaves nothing of it; and a waiting step may show its elapsed
// seconds on standard error (status_line). Elsewhere the bytes are the
// tool's own, with nothing added.
void con_set_terminal(bool stdout_terminal, bool status_line);
// The counter "\r>Complete Percentage = N%.\r" after a window; on a
// terminal its line also shows the bytes per second of the step so far and
// the time left at that pace (done of total bytes in elapsed_ms).
void con_percentage(int percent, uint64_t done, uint64_t total, uint32_t elapsed_ms);
// "\r<label> <n> s" on standard error when the seconds change; on a
// terminal with the status line only.
void con_elapsed(const char* label, uint32_t seconds);
// Erases the elapsed-seconds line, if one was drawn.
void con_elapsed_clear();

#define QD_LOG_ERR(...) con_log_err_status(-6, __func__, __LINE__, __VA_ARGS__)
#define QD_LOG_ERR_STATUS(status, ...) con_log_err_status(status, __func__, __LINE__, __VA_ARGS__)
