// The system's text for the calling thread's last Windows error, for the
// reasons the common layer's file writers give.
#pragma once
#include <string>

// "<system text> (error N)", the text's trailing line break left out.
std::string win32_last_error_text();
