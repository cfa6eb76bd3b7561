#include "common/console.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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

static bool terminal = false;
static bool status_line = false;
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

// The counter's phase on a terminal: when its opening line (">Start ...")
// was written, and the bytes the flash windows moved since.
static const char* const PHASE_START_TEXT = ">Start ";
static const char* const COUNTER_TEXT = "\r>Complete Percentage = ";
static std::chrono::steady_clock::time_point phase_start;
static uint64_t phase_bytes = 0;
// Below this the rate is not yet worth showing.
static constexpr double RATE_MIN_SECONDS = 0.05;

static bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The counter's line with the bytes per second and the time left added
// before its closing "\r"; any other text as it is. The time left assumes
// the rest of the phase goes as its start did.
static std::string with_rate(const std::string& text) {
  if (starts_with(text, PHASE_START_TEXT)) {
    phase_start = std::chrono::steady_clock::now();
    phase_bytes = 0;
    return text;
  }
  int percent = 0;
  size_t counter = std::strlen(COUNTER_TEXT);
  if (!starts_with(text, COUNTER_TEXT) || text.size() < counter + 3 || text.compare(text.size() - 3, 3, "%.\r") != 0 ||
      std::sscanf(text.c_str() + counter, "%d", &percent) != 1)
    return text;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - phase_start).count();
  if (percent <= 0 || seconds < RATE_MIN_SECONDS) return text;
  double left = seconds * (100 - percent) / percent;
  char rate[80];
  std::snprintf(rate, sizeof rate, "  %.1f KiB/s, %.0f s left", static_cast<double>(phase_bytes) / 1024.0 / seconds,
                left);
  return text.substr(0, text.size() - 1) + rate + "\r";
}

void con_progress_bytes(uint32_t bytes) { phase_bytes += bytes; }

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

// The lead (a line's fixed prefix), the message, then the ending (if any),
// then the flush. prefix is what the failure record keeps in front of the
// message.
static void con_vwrite(const char* fmt, va_list ap, const char* ending, const char* lead = "",
                       const char* prefix = "") {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
  if (terminal) {
    redraw = false;
    put_terminal_text(lead, true);
    put_terminal_text(with_rate(text).c_str(), true);
    if (ending) put_terminal_text(ending, false);
  } else {
    std::fputs(lead, stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (ending) std::fputs(ending, stdout);
  }
  std::fflush(stdout);
  note_failure(std::string(prefix) + text);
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
  va_list ap;
  va_start(ap, fmt);
  con_vwrite(fmt, ap, "\r", prefix, prefix);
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
