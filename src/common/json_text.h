// JSON text for the run record: strings quoted and escaped so that any
// bytes (a path in a legacy code page, a control character in a message)
// give one valid line.
#pragma once
#include <string>

// text as a quoted JSON string: quotes, backslashes and control characters
// escaped, well-formed UTF-8 kept as it is, every other byte as \u00XX.
std::string json_string(const std::string& text);
