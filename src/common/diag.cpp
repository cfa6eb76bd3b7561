/*
 * Formats failure reasons as one prefixed line each on standard error and hands the same text to
 * the event layer as the cause of the current failure. diag_reason flushes the console and runs an
 * optional hook first, so lines already written come out ahead of the reason. diag_file_reason
 * builds its line from an absolute path and the working folder.
 */
#include "common/diag.h"

#include "common/event.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

// Null until diag_set_before_reason is called; the last pointer given replaces any earlier one.
static void (*before_reason)() = nullptr;

void diag_set_before_reason(void (*before)()) { before_reason = before; }

void diag_reason(const char* fmt, ...) {
  // Standard output first: the reason follows the lines it explains.
  con_flush();
  if (before_reason) before_reason();
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  // A longer reason is cut to the 1023 characters the buffer holds.
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "%s%s\n", DIAG_PREFIX, line);
  // The cause gets the text without the prefix.
  event_note_cause(line);
  std::fflush(stderr);
}

static std::string file_error_text(int error_code) {
  switch (error_code) {
    // errno values are positive, so 0 cannot clash with the cases below.
    case DIAG_NOT_REGULAR_FILE: return "not a regular file";
    case ENOENT: return "no such file";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "is a folder";
    default: return std::strerror(error_code);
  }
}

void diag_file_reason(const char* what, const std::string& path, int error_code) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  std::string cwd_text = ec ? std::string("(unknown)") : cwd.string();
  // When the working folder is unknown, the path is used as given. lexically_normal then drops "."
  // and ".." parts, so "img/../a.bin" under /work becomes /work/a.bin.
  fs::path absolute = fs::path(path).is_absolute() || ec ? fs::path(path) : cwd / fs::path(path);
  std::string absolute_text = absolute.lexically_normal().string();
  diag_reason("%s %s: %s (paths are taken from the working folder %s)", what, absolute_text.c_str(),
              file_error_text(error_code).c_str(), cwd_text.c_str());
}
