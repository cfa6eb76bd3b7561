/*
 * Holds the single run configuration of the process and renders it as the JSON object of the
 * run_begin event. Both accessors return the same static instance, so what the scan writes through
 * run_config_edit is what every later run_config_get sees. In the JSON, text left empty is written
 * as null, the station fields appear only in station mode, and the slot and sequence appear only
 * for a station's board.
 */
#include "app/run_config.h"

#include "app/json_object.h"
#include "common/json_text.h"
#include "image/image_file.h"

static run_config config;

const run_config& run_config_get() { return config; }
run_config& run_config_edit() { return config; }

const char* run_mode_name(run_mode mode) {
  static const char* const NAMES[MODE_COUNT] = {"write", "read_flash", "verify_only", "list_ports", "station"};
  // A mode at or past MODE_COUNT gets an empty name instead of reading past the table.
  return mode < MODE_COUNT ? NAMES[mode] : "";
}

// An empty string means the option was not given, so it becomes JSON null: log_path "" gives null,
// "run.log" gives "run.log" quoted.
static std::string text_or_null(const std::string& s) { return s.empty() ? "null" : json_string(s); }
static const char* boolean(bool v) { return v ? "true" : "false"; }

std::string run_config_json(const run_config& c) {
  std::string gang = "[";
  for (size_t i = 0; i < c.gang.size(); i++) gang += (i ? "," : "") + json_string(c.gang[i].text);
  gang += "]";
  json_object o;
  // Port 0 means detection, so it is written as null, and the automatic rate is written as the
  // word auto rather than its number.
  o.field("mode", json_string(run_mode_name(c.mode)))
      .field("port", c.port ? std::to_string(c.port) : "null")
      .field("device", text_or_null(c.device))
      .field("baud", c.line_rate == PROG_BAUD_AUTO ? json_string("auto") : std::to_string(c.line_rate))
      .field("image", json_string(image_path))
      .field("tree", text_or_null(c.tree_root))
      .field("verify", boolean(c.job.verify))
      .field("backup", text_or_null(c.job.backup))
      .field("read_flash", text_or_null(c.job.read_flash))
      .field("retry", std::to_string(c.job.retry))
      .field("partial_erase", boolean(c.job.partial_erase))
      .field("skip_unchanged", boolean(c.job.skip_unchanged))
      .field("log", text_or_null(c.log_path))
      .field("events", text_or_null(c.events_path))
      .field("gang", gang)
      .field("no_wait", boolean(c.no_wait))
      .field("trace", boolean(c.trace))
      .field("times", boolean(c.times));
  // Only where a station is involved, so that other runs' events stay as they were.
  if (c.mode == MODE_STATION) {
    std::string station = "[";
    for (size_t i = 0; i < c.station.size(); i++) station += (i ? "," : "") + json_string(c.station[i].text);
    station += "]";
    o.field("station", c.station_any ? json_string("any") : station)
        .field("station_count", c.station_count ? std::to_string(c.station_count) : "null");
  }
  // A nonzero sequence marks the run of a station's board, in whatever mode that run has.
  if (c.station_seq != 0)
    o.field("station_slot", text_or_null(c.station_slot)).field("station_seq", std::to_string(c.station_seq));
  return o.end();
}
