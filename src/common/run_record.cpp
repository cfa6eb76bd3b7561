/*
 * Collects one run's facts in a single static record through small setters and renders it as one
 * JSON line. Each optional fact has a known or present flag, and the renderer writes null for
 * anything never set, so a run that fails early still yields the same keys. A file entry keeps its
 * path, size and a SHA-256 digest computed when set, not the data itself. run_record_reset starts
 * a fresh record; run_record_get and run_record_json only read it.
 */
#include "common/run_record.h"

#include <cstdio>
#include <ctime>

#include "common/json_text.h"
#include "common/sha256.h"

// One process-wide record that every setter writes, so it describes one run at a time.
static run_record record;

// Assigning a value-initialised record clears every flag, string, version and step time at once.
void run_record_reset() { record = run_record{}; }

const run_record& run_record_get() { return record; }

void run_record_set_start(const std::string& started_utc, const std::string& host,
                          const std::vector<std::string>& arguments) {
  record.started_utc = started_utc;
  record.host = host;
  record.arguments = arguments;
}

void run_record_set_port(uint8_t port) {
  record.port_known = true;
  record.port = port;
}

void run_record_set_device(const std::string& device) { record.device = device; }

void run_record_set_peer(uint8_t builtin_uart) {
  record.peer_known = true;
  record.builtin_uart = builtin_uart;
}

// Clears all port facts together, so the record never pairs one port's number with another port's
// device or peer.
void run_record_forget_port() {
  record.port_known = false;
  record.port = 0;
  record.device.clear();
  record.peer_known = false;
  record.builtin_uart = 0;
}

void run_record_set_chip_id(uint32_t chip_id) {
  record.chip_id_known = true;
  record.chip_id = chip_id;
}

void run_record_set_flash_id(uint32_t flash_id) {
  record.flash_id_known = true;
  record.flash_id = flash_id;
}

void run_record_set_flash_size(uint32_t bytes) { record.flash_size = bytes; }

void run_record_set_version(run_version_slot slot, const run_version& version) {
  // A slot out of range is ignored.
  if (slot < VERSION_COUNT) record.versions[slot] = version;
}

static void set_file(run_file* file, const std::string& path, const uint8_t* data, uint32_t size) {
  file->present = true;
  file->path = path;
  file->size = size;
  // The digest is taken here, so data only has to stay valid for the call.
  file->sha256 = sha256_hex(data, size);
}

void run_record_set_image(const std::string& path, const uint8_t* data, uint32_t size) {
  set_file(&record.image, path, data, size);
}

void run_record_set_backup(const std::string& path, const uint8_t* data, uint32_t size) {
  set_file(&record.backup, path, data, size);
}

void run_record_set_read_flash(const std::string& path, const uint8_t* data, uint32_t size) {
  set_file(&record.read_flash, path, data, size);
}

void run_record_set_verified(bool verified) { record.verified = verified; }

void run_record_set_windows_retried(uint32_t windows) { record.windows_retried = windows; }

void run_record_add_step_ms(run_step step, uint32_t ms) {
  if (step >= STEP_COUNT) return;
  record.step_done[step] = true;
  // Times add up, so a step run twice reports their sum; step_done tells a step that took 0 ms
  // from one never ended.
  record.step_ms[step] += ms;
}

void run_record_set_end(int status, int exit_status, const std::string& result, uint32_t duration_ms,
                        const std::string& last_failure) {
  record.status = status;
  record.exit_status = exit_status;
  record.result = result;
  record.duration_ms = duration_ms;
  record.last_failure = last_failure;
}

namespace {

// Fields in order, comma-separated; values already JSON.
struct json_object {
  // field puts a comma before every field but the first, found by text holding more than the
  // opening brace. Values go in as given, so callers pass them already quoted or as bare numbers.
  std::string text = "{";
  json_object& field(const char* name, const std::string& value) {
    if (text.size() > 1) text += ",";
    text += "\"";
    text += name;
    text += "\":";
    text += value;
    return *this;
  }
  std::string end() const { return text + "}"; }
};

std::string number(uint64_t v) { return std::to_string(v); }
std::string number(int v) { return std::to_string(v); }

std::string seconds(uint32_t ms) {
  char text[32];
  // Example: 1234 ms gives 1.234, written as a bare JSON number.
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms) / 1000.0);
  return text;
}

std::string hex_id(uint32_t v) {
  char text[16];
  // At least six zero-filled hex digits inside quotes: 0x1234 gives "0x001234". A full 32-bit
  // value still fits the buffer.
  std::snprintf(text, sizeof text, "\"0x%06lx\"", static_cast<unsigned long>(v));
  return text;
}

const char* boolean(bool v) { return v ? "true" : "false"; }

std::string dotted(const std::array<uint8_t, 3>& v) {
  // Example: {1, 2, 10} gives "1.2.10" as a quoted string.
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
  // Only callers passing true get a size key; here that is the image entry.
  if (with_size) o.field("size", number(f.size));
  return o.field("sha256", json_string(f.sha256)).end();
}

}  // namespace

std::string run_record_json(const run_record& r, const char* tool_version, const char* tool_commit) {
  std::string arguments = "[";
  // Each argument is quoted on its own and joined with commas, e.g. ["-port","3"].
  for (size_t i = 0; i < r.arguments.size(); i++) arguments += (i ? "," : "") + json_string(r.arguments[i]);
  arguments += "]";

  static const char* const STEP_NAMES[STEP_COUNT] = {"bring_up", "version_report", "read",    "erase",
                                                     "write",    "verify",         "shutdown"};
  json_object steps;
  // A step not marked done renders null rather than 0.
  for (int s = 0; s < STEP_COUNT; s++) steps.field(STEP_NAMES[s], r.step_done[s] ? seconds(r.step_ms[s]) : "null");

  // Three states: unknown gives null, otherwise the quoted kind of peer.
  const char* peer = !r.peer_known ? "null" : r.builtin_uart ? "\"builtin_uart\"" : "\"serial_bridge\"";
  json_object o;
  // The known flags, not the values, decide null for port, chip id and flash id, so a recorded 0
  // still appears; flash_size 0 means not identified and renders null.
  o.field("schema", number(RUN_RECORD_SCHEMA))
      .field("started_utc", json_string(r.started_utc))
      .field("duration_s", seconds(r.duration_ms))
      .field("tool", json_string("orvex_flash"))
      .field("version", json_string(tool_version ? tool_version : ""))
      .field("commit", json_string(tool_commit ? tool_commit : ""))
      .field("host", json_string(r.host))
      .field("arguments", arguments)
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
      .field("result", json_string(r.result))
      .field("status", number(r.status))
      .field("exit_status", number(r.exit_status))
      .field("last_failure", r.last_failure.empty() ? "null" : json_string(r.last_failure));
  // The trailing newline makes each record one line when records are appended.
  return o.end() + "\n";
}

std::string run_record_utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
#if defined(_WIN32)
  // Same job as gmtime_r, with the arguments in the opposite order.
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  // Second resolution in the form YYYY-MM-DDTHH:MM:SSZ, from the UTC breakdown above.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}
