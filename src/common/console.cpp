#include "common/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/event.h"

static bool terminal = false;
// -json: the events take standard output; the console text goes nowhere.
static bool quiet = false;
static bool status_line = false;
// A trial exchange: its failure is the caller's to tell.
static bool failures_held_back = false;
static bool elapsed_shown = false;
static uint32_t elapsed_seconds = 0;

// Erase to the end of the line.
static const char* const ERASE_LINE = "\x1b[K";

// Where the terminal's cursor stands after the text written so far: at the
// start of a line (after a "\r" or a "\n"), whether that line still shows
// text, and whether the message being written asked for its line to be
// drawn over (a "\r" of its own, as the counter and "Done" have).
static bool at_line_start = true;
static bool line_shows_text = false;
static bool redraw = false;

// Below this the rate is not yet worth showing.
static constexpr uint32_t RATE_MIN_MS = 50;

// Text for a terminal. A carriage return only moves the cursor; the text
// that follows it decides: over a line the message itself sent back to its
// start, the old line is erased first, so the counter and "Done" replace
// each other cleanly; any other text that would land on a line still
// showing text starts a line of its own, so that nothing written is lost.
// A line ended by "\n" stays as it is.
static void put_terminal_text(const char* text, bool message_text) {
  std::string s;
  for (const char* c = text; *c; ++c) {
    if (*c == '\r') {
      at_line_start = true;
      if (message_text) redraw = true;
    } else if (*c == '\n') {
      at_line_start = true;
      line_shows_text = false;
    } else {
      if (at_line_start && line_shows_text) s += redraw ? ERASE_LINE : "\n";
      at_line_start = false;
      line_shows_text = true;
    }
    s += *c;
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

// The lead (a line's fixed prefix), the message, then the ending (if any),
// then the flush.
static void con_write(const char* lead, const std::string& text, const char* ending) {
  if (quiet) return;
  if (terminal) {
    redraw = false;
    put_terminal_text(lead, true);
    put_terminal_text(text.c_str(), true);
    if (ending) put_terminal_text(ending, false);
  } else {
    std::fputs(lead, stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (ending) std::fputs(ending, stdout);
  }
  std::fflush(stdout);
}

static void con_vwrite(const char* fmt, va_list ap, const char* ending, const char* lead = "") {
  con_write(lead, format_text(fmt, ap), ending);
}

void con_set_quiet(bool on) { quiet = on; }

void con_hold_back_failures(bool on) { failures_held_back = on; }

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

void con_percentage(int percent, uint64_t done, uint64_t total, uint32_t elapsed_ms) {
  char text[128];
  int n = std::snprintf(text, sizeof text, "\r>Complete Percentage = %d%%.", percent);
  // On a terminal the line also shows the pace: the step so far, the rest
  // at the same pace.
  if (terminal && elapsed_ms >= RATE_MIN_MS && done > 0 && n > 0 && static_cast<size_t>(n) < sizeof text) {
    double seconds = static_cast<double>(elapsed_ms) / 1000.0;
    double left = done < total ? seconds * static_cast<double>(total - done) / static_cast<double>(done) : 0.0;
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "  %.1f KiB/s, %.0f s left",
                  static_cast<double>(done) / 1024.0 / seconds, left);
  }
  con_write("", std::string(text) + "\r", "\r");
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

// A failure line: its lead (a driver line's prefix), the message, then the
// failure event with both.
static void fail_vwrite(int8_t status, const char* lead, const char* fmt, va_list ap, const char* ending) {
  if (failures_held_back) return;
  std::string text = format_text(fmt, ap);
  con_write(lead, text, ending);
  event_failure(status, failure_text(lead + text));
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
  va_list ap;
  va_start(ap, fmt);
  fail_vwrite(status, prefix, fmt, ap, "\r");
  va_end(ap);
}

void con_log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  con_vwrite(fmt, ap, "\r", "(APP)(INFO)");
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
