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
// Error line of a driver layer; use QD_LOG_ERR so the caller's name and line are filled in.
void con_log_err(const char* func, int line, const char* fmt, ...) QD_PRINTF_FMT(3, 4);
// Information line.
void con_log_info(const char* fmt, ...) QD_PRINTF_FMT(1, 2);
// A note the tool's console text never had: one line on stderr, so that
// the output on stdout stays as it was.
void con_note(const char* fmt, ...) QD_PRINTF_FMT(1, 2);
// Flush stdout (before reading stdin, the pause and exit).
void con_flush();
// The last failure line printed (an "(ERR)" or "[ERR]" line, or a plain
// line that ends a step), without its "\r"s and surrounding white space;
// empty when none was. For the run record.
const std::string& con_last_failure();
void con_forget_failure();

// On a terminal (the entry point says so): each "\r" of a message is
// followed by an erase to the end of the line, so a shorter line drawn over
// a longer one leaves nothing of it; and a waiting step may show its elapsed
// seconds on standard error (status_line). Elsewhere the bytes are the
// tool's own, with nothing added.
void con_set_terminal(bool stdout_terminal, bool status_line);
// The bytes a flash window moved (written, or read back), as it completes.
// On a terminal the percentage counter's line then also shows the bytes per
// second and the time left of its phase (from the phase's ">Start ..."
// line); elsewhere nothing changes.
void con_progress_bytes(uint32_t bytes);
// "\r<label> <n> s" on standard error when the seconds change; on a
// terminal with the status line only.
void con_elapsed(const char* label, uint32_t seconds);
// Erases the elapsed-seconds line, if one was drawn.
void con_elapsed_clear();

#define QD_LOG_ERR(...) con_log_err(__func__, __LINE__, __VA_ARGS__)
