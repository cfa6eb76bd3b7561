/*
 * Turns a run_event into one JSON object line, and reads a field back out of such a line.
 * event_json writes "event" and "t_ms" first, then "board" when one is given, then the fields
 * chosen by the event's kind. Each value is already JSON text, so numbers, null and true/false go
 * in unquoted, and json_object joins them. event_json_field finds a key at the object's top level,
 * skipping any that sit inside strings or nested objects. It returns a string value unescaped, and
 * any other value as written.
 */
#include "app/event_json.h"

#include <cstdio>

#include "app/json_object.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "orvex_version.h"

namespace {

// A quoted hex id of at least six digits, for example 0x1503a0 gives "0x1503a0" with its quotes.
// Wider values print more digits, and the buffer holds all eight.
std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "\"0x%06lx\"", static_cast<unsigned long>(v));
  return text;
}

// Three bytes as a quoted "a.b.c", for example {19,5,4} gives "19.5.4". The caller must pass at
// least three bytes.
std::string dotted(const uint8_t* v) {
  return json_string(std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]));
}

// A slot out of range gives an empty name, which json_string still quotes.
const char* version_name(uint8_t slot) {
  static const char* const NAMES[VERSION_COUNT] = {"input_firmware", "working_image", "rollback_image"};
  return slot < VERSION_COUNT ? NAMES[slot] : "";
}

const char* file_name(uint8_t slot) {
  static const char* const NAMES[FILE_COUNT] = {"image", "backup", "read_flash"};
  return slot < FILE_COUNT ? NAMES[slot] : "";
}

}  // namespace

std::string event_json(const run_event& e, uint32_t t_ms, const std::string& board) {
  json_object o;
  o.field("event", json_string(event_kind_name(e.kind))).field("t_ms", std::to_string(t_ms));
  if (!board.empty()) o.field("board", json_string(board));
  // Worked out once for the kinds that report a step; the other kinds ignore it.
  const std::string step = json_string(run_step_name(e.step));
  switch (e.kind) {
    case EV_RUN_BEGIN:
      // e.text goes in raw, so it must already be JSON text; an empty one becomes null.
      o.field("schema", std::to_string(EVENT_SCHEMA))
          .field("tool", json_string("orvex_flash"))
          .field("version", json_string(ORVEX_VERSION))
          .field("config", e.text.empty() ? "null" : e.text);
      break;
    case EV_PORT:
      // A port number of 0 is written as null.
      o.field("port", e.value ? std::to_string(e.value) : "null")
          .field("device", json_string(e.text))
          .field("name", json_string(e.name))
          .field("peer", json_string(e.peer ? "builtin_uart" : "serial_bridge"));
      break;
    case EV_RATE: o.field("baud", std::to_string(e.value)); break;
    // The rate after recovery is the fixed 115200, not a value taken from the event.
    case EV_RECOVERED: o.field("found_baud", std::to_string(e.value)).field("baud", "115200"); break;
    case EV_STEP_BEGIN: o.field("step", step); break;
    case EV_STEP_END:
      o.field("step", step).field("ms", std::to_string(e.ms)).field("status", std::to_string(e.status));
      break;
    case EV_PROGRESS:
      o.field("step", step).field("done", std::to_string(e.done)).field("total", std::to_string(e.total));
      break;
    case EV_REPAIR:
      o.field("step", step).field("address", std::to_string(e.address)).field("repairs", std::to_string(e.count));
      break;
    case EV_MISMATCH:
      o.field("step", step).field("first_offset", std::to_string(e.address)).field("count", std::to_string(e.count));
      break;
    case EV_FAILURE:
      // STEP_NONE means no step, written as null.
      o.field("step", e.step == STEP_NONE ? "null" : step)
          .field("status", std::to_string(e.status))
          .field("message", json_string(e.text))
          .field("cause", e.cause.empty() ? "null" : json_string(e.cause));
      break;
    case EV_RUN_END: o.field("status", std::to_string(e.status)).field("result", json_string(e.text)); break;
    case EV_CHIP:
      o.field("chip_id", hex(e.value))
          .field("accepted", e.status == 0 ? "true" : "false")
          .field("status", std::to_string(e.status));
      break;
    case EV_FLASH: o.field("flash_id", hex(e.value)).field("size", e.size ? std::to_string(e.size) : "null"); break;
    case EV_VERSION:
      o.field("which", json_string(version_name(e.slot)));
      // data holds six bytes: the firmware version first, then the minimum driver version. Both
      // fields are left out when data is null.
      if (e.data) o.field("firmware", dotted(e.data)).field("min_driver", dotted(e.data + 3));
      o.field("build_date", json_string(e.text)).field("build_time", json_string(e.name));
      break;
    case EV_FILE:
      // The hash covers e.size bytes at data; with no data it is an empty string.
      o.field("which", json_string(file_name(e.slot)))
          .field("path", json_string(e.text))
          .field("size", std::to_string(e.size))
          .field("sha256", json_string(e.data ? sha256_hex(e.data, e.size) : ""));
      break;
    case EV_LINE_USE:
      o.field("exchanges", std::to_string(e.count))
          .field("bytes_sent", std::to_string(e.done))
          .field("bytes_received", std::to_string(e.total));
      break;
    case EV_RATE_STEP_DOWN:
      o.field("from_baud", std::to_string(e.value))
          .field("baud", std::to_string(e.count))
          .field("why", json_string(e.text));
      break;
    case EV_BOARD_PRESENT:
      o.field("slot", json_string(e.text))
          .field("seq", std::to_string(e.value))
          .field("device", json_string(e.name))
          .field("peer", json_string(e.peer ? "builtin_uart" : "serial_bridge"));
      break;
    case EV_BOARD_DONE:
      o.field("slot", json_string(e.text))
          .field("seq", std::to_string(e.value))
          .field("result", json_string(e.name))
          .field("status", std::to_string(e.status))
          .field("ms", std::to_string(e.ms))
          .field("cause", e.cause.empty() ? "null" : json_string(e.cause));
      break;
    case EV_BOARD_REMOVED: o.field("slot", json_string(e.text)); break;
    case EV_STATION_END: {
      // done counts passed boards and total counts failed ones, so their sum is every board seen.
      const uint64_t boards = e.done + e.total;
      char rate[32] = "null";
      char yield[32] = "null";
      // Boards per hour, for example 30 boards in 600000 ms gives 30*3600000/600000 = 180.0. It
      // stays null when no time has passed.
      if (e.ms > 0) std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(boards) * 3600000.0 / e.ms);
      // First-pass yield, for example 27 passed of 30 gives 0.9000. It stays null with no boards.
      if (boards > 0)
        std::snprintf(yield, sizeof yield, "%.4f", static_cast<double>(e.done) / static_cast<double>(boards));
      o.field("passed", std::to_string(e.done))
          .field("failed", std::to_string(e.total))
          .field("ms", std::to_string(e.ms))
          .field("mean_ms", boards ? std::to_string(e.count) : "null")
          .field("slowest_ms", boards ? std::to_string(e.value) : "null")
          .field("boards_per_hour", rate)
          .field("first_pass_yield", yield);
      break;
    }
    default: break;
  }
  // end() closes the brace, and the newline makes each event one line.
  return o.end() + "\n";
}

bool event_json_field(const std::string& line, const char* name, std::string* value) {
  // The key carries its quotes and colon, so "step" never matches "first_step". It also expects no
  // space before the value, as event_json writes it.
  const std::string key = std::string("\"") + name + "\":";
  // Top level only: count the braces before the key.
  size_t at = 0;
  for (;;) {
    at = line.find(key, at);
    if (at == std::string::npos) return false;
    int depth = 0;
    bool in_string = false;
    // Counts the braces before this match, leaving out any inside strings and skipping escaped
    // characters. Depth 1 is the outermost object, and a match that falls inside a string value is
    // passed over.
    for (size_t i = 0; i < at; i++) {
      char c = line[i];
      if (in_string) {
        if (c == '\\') i++;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        depth++;
      } else if (c == '}') {
        depth--;
      }
    }
    if (depth == 1 && !in_string) break;
    // Searches again after this match.
    at += key.size();
  }
  size_t i = at + key.size();
  value->clear();
  // A string value: \n, \t and \r are unescaped, and any other escape gives the escaped character
  // itself, so \" gives ".
  if (i < line.size() && line[i] == '"') {
    for (i++; i < line.size() && line[i] != '"'; i++) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        char n = line[++i];
        if (n == 'n') c = '\n';
        else if (n == 't') c = '\t';
        else if (n == 'r') c = '\r';
        else if (n == 'u' && i + 4 < line.size()) {
          c = static_cast<char>(std::stoul(line.substr(i + 1, 4), nullptr, 16) & 0xFF);
          i += 4;
        } else c = n;
      }
      *value += c;
    }
    return true;
  }
  // A bare value runs to the next comma or closing brace, for example "t_ms":1234, gives 1234.
  size_t end = line.find_first_of(",}", i);
  *value = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
  return true;
}
