/*
 * Gathers what one run did into a single static record and renders it as the log's JSON line and
 * as a one-line timing summary. Most fields arrive through run_record_on_event as the run emits
 * events, and the rest through the setters. Reset must come before the start is set, and set_end
 * before the record is rendered. The known flags separate a value never reported, written null,
 * from a reported zero. Several run steps may share one record step, whose times then add up.
 */
#include "app/run_record.h"

#include <cstdio>
#include <ctime>

#include "app/json_object.h"
#include "common/json_text.h"
#include "common/sha256.h"

static run_record record;

// Value initialisation clears every flag, count and time at once.
void run_record_reset() { record = run_record{}; }

const run_record& run_record_get() { return record; }

void run_record_set_start(const std::string& started_utc, const std::string& host,
                          const std::vector<std::string>& arguments) {
  record.started_utc = started_utc;
  record.host = host;
  record.arguments = arguments;
}

static void set_file(run_file* file, const std::string& path, const uint8_t* data, uint32_t size) {
  file->present = true;
  file->path = path;
  file->size = size;
  file->sha256 = sha256_hex(data, size);
}

// The record's steps: detection counts in the bring-up, the backup and the
// read-out are its one read.
static int record_step(run_step step) {
  // A step not listed gives -1 and is left out of the step times.
  switch (step) {
    case STEP_BRING_UP: return RECORD_BRING_UP;
    case STEP_VERSION_REPORT: return RECORD_VERSION_REPORT;
    case STEP_BACKUP:
    case STEP_READ_FLASH: return RECORD_READ;
    case STEP_ERASE: return RECORD_ERASE;
    case STEP_WRITE: return RECORD_WRITE;
    case STEP_VERIFY: return RECORD_VERIFY;
    case STEP_SHUTDOWN: return RECORD_SHUTDOWN;
    case STEP_COMPARE: return RECORD_COMPARE;
    default: return -1;
  }
}

void run_record_set_station(const std::string& slot, uint32_t seq) {
  record.station_slot = slot;
  record.station_seq = seq;
}

void run_record_set_port(uint8_t port, const std::string& device) {
  // Port 0 is the detected case and counts as unknown, as it does for EV_PORT events.
  record.port_known = port != 0;
  record.port = port;
  record.device = device;
}

void run_record_on_event(const run_event& e) {
  switch (e.kind) {
    case EV_PORT:
      record.port_known = e.value != 0;
      record.port = static_cast<uint8_t>(e.value);
      record.device = e.text;
      record.peer_known = true;
      record.builtin_uart = e.peer;
      break;
    case EV_CHIP:
      record.chip_id_known = true;
      record.chip_id = e.value;
      break;
    case EV_FLASH:
      record.flash_id_known = true;
      record.flash_id = e.value;
      record.flash_size = e.size;
      break;
    case EV_VERSION:
      // Events with a slot outside the table or without data are ignored. The six data bytes are
      // three firmware parts, then three driver parts, so {1,2,3,0,9,1} gives firmware 1.2.3 and
      // min_driver 0.9.1.
      if (e.slot < VERSION_COUNT && e.data) {
        run_version& v = record.versions[e.slot];
        v.present = true;
        for (int k = 0; k < 3; k++) {
          v.firmware[static_cast<size_t>(k)] = e.data[k];
          v.driver[static_cast<size_t>(k)] = e.data[k + 3];
        }
        v.build_date = e.text;
        v.build_time = e.name;
      }
      break;
    case EV_FILE: {
      // The event's slot picks the image, backup or read-out file in that order; any other slot is
      // dropped.
      run_file* files[FILE_COUNT] = {&record.image, &record.backup, &record.read_flash};
      if (e.slot < FILE_COUNT) set_file(files[e.slot], e.text, e.data, e.size);
      break;
    }
    case EV_REPAIR:
      // The highest count reported is kept, not a sum: reports of 2, then 1, leave 2.
      if (e.count > record.windows_retried) record.windows_retried = e.count;
      break;
    case EV_STEP_END: {
      // Times add up: a step run twice (a repair's erase) counts both.
      int s = record_step(e.step);
      if (s >= 0) {
        // For example, an erase of 120 ms and a repair's erase of 80 ms record 200 ms.
        record.step_done[s] = true;
        record.step_ms[s] += e.ms;
      }
      // Only a verify step that ends with status 0 sets this, and nothing here clears it later.
      if (e.step == STEP_VERIFY && e.status == 0) record.verified = true;
      break;
    }
    case EV_FAILURE: record.last_failure = e.text; break;
    case EV_RATE: record.line_rate = e.value; break;
    case EV_RATE_STEP_DOWN: record.rate_steps_down++; break;
    case EV_LINE_USE:
      record.line_use_known = true;
      record.exchanges = e.count;
      record.bytes_sent = e.done;
      record.bytes_received = e.total;
      break;
    default: break;
  }
}

// Both fields hold the same value in the written record.
void run_record_set_end(int exit_status, const std::string& result, uint32_t duration_ms) {
  record.status = exit_status;
  record.exit_status = exit_status;
  record.result = result;
  record.duration_ms = duration_ms;
  // An interruption replaces whatever failure text the events left.
  if (result == "interrupted") record.last_failure = "Download interrupted";
}

namespace {

std::string number(uint64_t v) { return std::to_string(v); }
std::string number(int v) { return std::to_string(v); }

// Milliseconds are shown as seconds with three decimals: 1234 gives 1.234.
std::string seconds(uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms) / 1000.0);
  return text;
}

// The id is quoted and padded to at least six hex digits: 0x1f gives "0x00001f".
std::string hex_id(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "\"0x%06lx\"", static_cast<unsigned long>(v));
  return text;
}

const char* boolean(bool v) { return v ? "true" : "false"; }

std::string dotted(const std::array<uint8_t, 3>& v) {
  return json_string(std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]));
}

std::string version_json(const run_version& v) {
  if (!v.present) return "null";
  return json_object{}
      .field("firmware", dotted(v.firmware))
      .field("min_driver", dotted(v.driver))
      .field("build_date", json_string(v.build_date))
      .field("build_time", json_string(v.build_time))
      .end();
}

std::string file_json(const run_file& f, bool with_size) {
  if (!f.present) return "null";
  json_object o;
  o.field("path", json_string(f.path));
  // Only the image's entry carries its size; the backup and read-out entries have just a path and
  // hash.
  if (with_size) o.field("size", number(f.size));
  return o.field("sha256", json_string(f.sha256)).end();
}

}  // namespace

std::string run_record_time_line(const run_record& r) {
  static const char* const STEP_NAMES[RECORD_STEP_COUNT] = {"bring-up", "versions", "read",     "erase",
                                                            "write",    "verify",   "shutdown", "compare"};
  // In the order a run goes through them.
  static const int ORDER[RECORD_STEP_COUNT] = {RECORD_BRING_UP, RECORD_VERSION_REPORT, RECORD_READ,   RECORD_COMPARE,
                                               RECORD_ERASE,    RECORD_WRITE,          RECORD_VERIFY, RECORD_SHUTDOWN};
  // Steps are listed in the order a run reaches them, not by their index, so compare comes between
  // read and erase.
  std::string line = "orvex_flash: " + std::to_string(r.duration_ms) + " ms:";
  const char* separator = " ";
  for (int s : ORDER) {
    // Steps never ended are left out; the first step listed follows a space and each later one a
    // comma.
    if (!r.step_done[s]) continue;
    line += separator + std::string(STEP_NAMES[s]) + " " + std::to_string(r.step_ms[s]) + " ms";
    separator = ", ";
  }
  line += "; " + std::to_string(r.exchanges) + " exchanges, " + std::to_string(r.bytes_sent) + " bytes sent, " +
          std::to_string(r.bytes_received) + " received";
  // A rate of 0 means no rate was reported, and it is then left out.
  if (r.line_rate != 0) line += ", " + std::to_string(r.line_rate) + " baud";
  return line + "\n";
}

std::string run_record_json(const run_record& r, const char* tool_version, const char* tool_commit) {
  std::string arguments = "[";
  for (size_t i = 0; i < r.arguments.size(); i++) arguments += (i ? "," : "") + json_string(r.arguments[i]);
  arguments += "]";

  static const char* const STEP_NAMES[RECORD_STEP_COUNT] = {"bring_up", "version_report", "read",     "erase",
                                                            "write",    "verify",         "shutdown", "compare"};
  json_object steps;
  for (int s = 0; s < RECORD_STEP_COUNT; s++)
    steps.field(STEP_NAMES[s], r.step_done[s] ? seconds(r.step_ms[s]) : "null");

  // The peer is null until an EV_PORT event has arrived, and is then either the built-in UART or a
  // serial bridge.
  const char* peer = !r.peer_known ? "null" : r.builtin_uart ? "\"builtin_uart\"" : "\"serial_bridge\"";
  json_object o;
  // The station object is present only when the sequence is nonzero, and a flash size of 0 is
  // written as null.
  o.field("schema", number(RUN_RECORD_SCHEMA))
      .field("started_utc", json_string(r.started_utc))
      .field("duration_s", seconds(r.duration_ms))
      .field("tool", json_string("orvex_flash"))
      .field("version", json_string(tool_version ? tool_version : ""))
      .field("commit", json_string(tool_commit ? tool_commit : ""))
      .field("host", json_string(r.host))
      .field("arguments", arguments)
      .field("station", r.station_seq == 0 ? "null"
                                           : json_object{}
                                                 .field("slot", json_string(r.station_slot))
                                                 .field("seq", number(static_cast<uint64_t>(r.station_seq)))
                                                 .end())
      .field("port", r.port_known ? number(static_cast<uint64_t>(r.port)) : "null")
      .field("device", r.device.empty() ? "null" : json_string(r.device))
      .field("peer", peer)
      .field("chip_id", r.chip_id_known ? hex_id(r.chip_id) : "null")
      .field("flash_id", r.flash_id_known ? hex_id(r.flash_id) : "null")
      .field("flash_size", r.flash_size != 0 ? number(static_cast<uint64_t>(r.flash_size)) : "null")
      .field("input_firmware_version", version_json(r.versions[VERSION_INPUT]))
      .field("working_image_version", version_json(r.versions[VERSION_WORKING]))
      .field("rollback_image_version", version_json(r.versions[VERSION_ROLLBACK]))
      .field("image", file_json(r.image, true))
      .field("backup", file_json(r.backup, false))
      .field("read_flash", file_json(r.read_flash, false))
      .field("verified", boolean(r.verified))
      .field("windows_retried", number(static_cast<uint64_t>(r.windows_retried)))
      .field("step_s", steps.end())
      .field("line_rate", r.line_rate != 0 ? number(static_cast<uint64_t>(r.line_rate)) : "null")
      .field("rate_steps_down", number(static_cast<uint64_t>(r.rate_steps_down)))
      .field("exchanges", r.line_use_known ? number(static_cast<uint64_t>(r.exchanges)) : "null")
      .field("bytes_sent", r.line_use_known ? number(r.bytes_sent) : "null")
      .field("bytes_received", r.line_use_known ? number(r.bytes_received) : "null")
      .field("result", json_string(r.result))
      .field("status", number(r.status))
      .field("exit_status", number(r.exit_status))
      .field("last_failure", r.last_failure.empty() ? "null" : json_string(r.last_failure));
  // The trailing newline keeps each appended record on a line of its own.
  return o.end() + "\n";
}

std::string run_record_utc_now() {
  std::time_t now = std::time(nullptr);
  // gmtime_s on Windows and gmtime_r elsewhere both fill this local struct rather than a shared
  // static one.
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  // The time has second precision and ends in Z for UTC.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}
