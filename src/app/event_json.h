// The run's events as JSON: one object per line, for -json and for a gang
// following its boards.
#pragma once
#include <cstdint>
#include <string>

#include "common/event.h"

constexpr int EVENT_SCHEMA = 1;

// One event as a JSON object with its "\n"; t_ms is the time since the
// start of the run; board (when not empty) names the board it comes from.
std::string event_json(const run_event& event, uint32_t t_ms, const std::string& board = "");

// A field of one event line, as text (a string unquoted and unescaped, a
// number as written); false when the line has no such field at its top level.
bool event_json_field(const std::string& line, const char* name, std::string* value);
