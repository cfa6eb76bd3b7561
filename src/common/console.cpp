#include "common/console.h"

#include "common/event.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <string>

static bool terminal = false;
// -json: the events take standard output; the console text goes nowhere.
static bool quiet = false;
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

static std::string format_text(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
  return text;
}

// A failure as the event carries it: the line without its "\r"s and the
// white space around it.
static std::string failure_text(const std::string& text) {
  std::string line;
  for (char c : text)
    if (c != '\r') line += c;
  size_t begin = line.find_first_not_of(" \t\n");
  size_t end = line.find_last_not_of(" \t\n");
  return begin == std::string::npos ? std::string() : line.substr(begin, end - begin + 1);
}

static void con_put(const char* text) {
  if (!quiet) std::fputs(text, stdout);
}

// The message, then the ending (if any), then the flush.
static void con_write(const std::string& text, const char* ending) {
  if (quiet) return;
  if (terminal) {
    put_terminal_text(text.c_str());
    if (ending) put_terminal_text(ending);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (ending) std::fputs(ending, stdout);
  }
  std::fflush(stdout);
}

static void con_vwrite(const char* fmt, va_list ap, const char* ending) { con_write(format_text(fmt, ap), ending); }

void con_set_quiet(bool on) { quiet = on; }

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

// A failure line: written, then reported with what was printed before it
// (a driver line's prefix).
static void fail_vwrite(int8_t status, const char* prefix, const char* fmt, va_list ap, const char* ending) {
  std::string text = format_text(fmt, ap);
  con_write(text, ending);
  event_failure(status, failure_text(prefix + text));
}

void con_fail(int8_t status, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fail_vwrite(status, "", fmt, ap, "\r");
  va_end(ap);
}

void con_fail_plain(int8_t status, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fail_vwrite(status, "", fmt, ap, nullptr);
  va_end(ap);
}

void con_log_err_status(int8_t status, const char* func, int line, const char* fmt, ...) {
  char prefix[160];
  std::snprintf(prefix, sizeof prefix, "(APP)(ERR)[%s][%d]", func, line);
  con_put(prefix);
  va_list ap;
  va_start(ap, fmt);
  fail_vwrite(status, prefix, fmt, ap, "\r");
  va_end(ap);
}

void con_log_info(const char* fmt, ...) {
  con_put("(APP)(INFO)");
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
