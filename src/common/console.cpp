#include "common/console.h"

#include <cstdarg>
#include <cstdio>

#include <string>

static bool terminal = false;
static bool status_line = false;
static bool elapsed_shown = false;
static uint32_t elapsed_seconds = 0;

// Erase to the end of the line.
static const char* const ERASE_LINE = "\x1b[K";

// Text with an erase after each "\r".
static void put_terminal_text(const char* text) {
  std::string s;
  for (const char* c = text; *c; ++c) {
    s += *c;
    if (*c == '\r') s += ERASE_LINE;
  }
  std::fputs(s.c_str(), stdout);
}

// The message, then the ending (if any), then the flush.
static void con_vwrite(const char* fmt, va_list ap, const char* ending) {
  if (terminal) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
    put_terminal_text(text.c_str());
    if (ending) put_terminal_text(ending);
  } else {
    std::vfprintf(stdout, fmt, ap);
    if (ending) std::fputs(ending, stdout);
  }
  std::fflush(stdout);
}

void con_set_terminal(bool stdout_terminal, bool show_status_line) {
  terminal = stdout_terminal;
  status_line = stdout_terminal && show_status_line;
}

void con_elapsed(const char* label, uint32_t seconds) {
  if (!status_line || (elapsed_shown && seconds == elapsed_seconds)) return;
  elapsed_shown = true;
  elapsed_seconds = seconds;
  std::fprintf(stderr, "\r%s %lu s%s", label, static_cast<unsigned long>(seconds), ERASE_LINE);
  std::fflush(stderr);
}

void con_elapsed_clear() {
  if (!elapsed_shown) return;
  elapsed_shown = false;
  std::fprintf(stderr, "\r%s", ERASE_LINE);
  std::fflush(stderr);
}

void con_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  con_vwrite(fmt, ap, "\r");
  va_end(ap);
}

void con_plain(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  con_vwrite(fmt, ap, nullptr);
  va_end(ap);
}

void con_log_err(const char* func, int line, const char* fmt, ...) {
  std::fprintf(stdout, "(APP)(ERR)[%s][%d]", func, line);
  va_list ap;
  va_start(ap, fmt);
  con_vwrite(fmt, ap, "\r");
  va_end(ap);
}

void con_log_info(const char* fmt, ...) {
  std::fputs("(APP)(INFO)", stdout);
  va_list ap;
  va_start(ap, fmt);
  con_vwrite(fmt, ap, "\r");
  va_end(ap);
}

void con_note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

void con_flush() { std::fflush(stdout); }
