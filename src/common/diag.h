// Reasons on standard error. Standard output keeps the tool's own lines; a
// failure with an operating-system cause or an obvious next step adds one
// line "orvex_flash: <reason>" on standard error. A run without a failure
// writes nothing there.
#pragma once
#include <string>

#include "common/console.h"

constexpr const char* DIAG_PREFIX = "orvex_flash: ";

// One reason line.
void diag_reason(const char* fmt, ...) QD_PRINTF_FMT(1, 2);

// The reason a file the run needs did not open: its absolute path, the
// system's text for error_code (an errno value) and the working folder the
// relative path was taken from. what names the file ("the image file").
// error_code: errno of the failed open, or DIAG_NOT_REGULAR_FILE.
constexpr int DIAG_NOT_REGULAR_FILE = 0;
void diag_file_reason(const char* what, const std::string& path, int error_code);

// Called before each reason line, so that output kept back (the trace)
// comes out first.
void diag_set_before_reason(void (*before)());
