#include "common/console.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

static std::string last_failure;

// The tool's failure lines: the "(ERR)" and "[ERR]" lines of every layer,
// and the plain ones that end a step ("Error while erasing", "Failed to
// open programmer fw file", the ready time-out, ...).
static bool is_failure_text(const std::string& text) {
  static const char* const MARKERS[] = {
      "ERR",      "Error",      "Failed",         "failed",       "Could not",
      "Cann't",   "Invalid",    "Incorrect file", "not eligable", "Programmer fw file",
      "Time out", "Data size ="};
  for (const char* m : MARKERS)
    if (text.find(m) != std::string::npos) return true;
  return false;
}

// Kept without the "\r"s and the white space around it.
static void note_failure(const std::string& text) {
  if (!is_failure_text(text)) return;
  std::string line;
  for (char c : text)
    if (c != '\r') line += c;
  size_t begin = line.find_first_not_of(" \t\n");
  size_t end = line.find_last_not_of(" \t\n");
  if (begin == std::string::npos) return;
  last_failure = line.substr(begin, end - begin + 1);
}

// The message, then the ending (if any), then the flush.
static void con_vwrite(const char* fmt, va_list ap, const char* ending, const char* prefix = "") {
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, again);
  va_end(again);
  std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size(), fmt, ap);
  if (n > 0) std::fwrite(text.data(), 1, static_cast<size_t>(n), stdout);
  if (ending) std::fputs(ending, stdout);
  std::fflush(stdout);
  note_failure(std::string(prefix) + text.data());
}

const std::string& con_last_failure() { return last_failure; }

void con_forget_failure() { last_failure.clear(); }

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
  char prefix[160];
  std::snprintf(prefix, sizeof prefix, "(APP)(ERR)[%s][%d]", func, line);
  std::fputs(prefix, stdout);
  va_list ap;
  va_start(ap, fmt);
  con_vwrite(fmt, ap, "\r", prefix);
  va_end(ap);
}

void con_log_info(const char* fmt, ...) {
  std::fputs("(APP)(INFO)", stdout);
  va_list ap;
  va_start(ap, fmt);
  con_vwrite(fmt, ap, "\r");
  va_end(ap);
}

void con_flush() { std::fflush(stdout); }
