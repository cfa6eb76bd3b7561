#include "common/console.h"

#include <cstdarg>
#include <cstdio>

// The message, then the ending (if any), then the flush.
static void con_vwrite(const char* fmt, va_list ap, const char* ending) {
  std::vfprintf(stdout, fmt, ap);
  if (ending) std::fputs(ending, stdout);
  std::fflush(stdout);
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
