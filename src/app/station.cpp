// The station: one loop, no threads. Each turn it lists the ports, looks
// into the slots that wait for a board (or for its removal) with a probe,
// starts a child run for each board that answered, and follows the runs in
// their events files, as the gang does.
#include "app/station.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/board_run.h"
#include "app/gang.h"
#include "app/run_config.h"
#include "app/run_record.h"
#include "bridge/probe.h"
#include "common/event.h"
#include "common/json_text.h"
#include "os/os.h"
#include "os/os_process.h"
#include "port/serial_device.h"

namespace {

// A slot is looked at, and the ports listed, this often at most.
constexpr uint32_t LOOK_MS = 500;
// The longest wait for a run's end between two turns.
constexpr uint32_t POLL_MS = 100;
// A board is out after this many probes in a row without an answer.
constexpr int REMOVAL_MISSES = 2;

enum slot_state : uint8_t { SLOT_WAITING, SLOT_RUNNING, SLOT_REMOVE };

struct slot {
  gang_entry entry;
  std::string name;  // "COM3", or the device path
  std::string file_name;
  slot_state state = SLOT_WAITING;
  bool looked = false;
  uint32_t look_tick = 0;
  int misses = 0;
  uint32_t seq = 0;  // the board in it now, or the last one
  board_run run;
  std::string last;   // the last board's result: "#3 PASS 12.1 s"
  std::string shown;  // the line last printed (events)
};

struct board_done {
  uint32_t seq;
  std::string slot;
  bool passed;
  int status;
  uint32_t ms;
  std::string cause;
};

struct station {
  std::vector<slot> slots;
  std::vector<qd_serial_device> listed;
  uint32_t list_tick = 0;
  bool listed_once = false;
  // -station any: the ports there at the start, until they go.
  std::set<std::string> present_at_start;
  uint32_t next_seq = 0;
  std::vector<board_done> done;
  uint32_t start_tick = 0;
  size_t lines_drawn = 0;
  std::string totals_shown;
};

bool list_visit(const qd_serial_device* device, void* ctx) {
  static_cast<std::vector<qd_serial_device>*>(ctx)->push_back(*device);
  return true;
}

// A device path as it is; Windows' "\\.\COM3" as COM3.
std::string slot_name(const gang_entry& e) {
  if (e.is_number) return "COM" + e.text;
  const std::string win32_prefix = "\\\\.\\";
  return e.text.rfind(win32_prefix, 0) == 0 ? e.text.substr(win32_prefix.size()) : e.text;
}

void add_slot(station* st, const gang_entry& e) {
  slot s;
  s.entry = e;
  s.name = slot_name(e);
  std::string base = board_file_label(e, s.name);
  s.file_name = base;
  for (int n = 2;; n++) {
    bool taken = false;
    for (const slot& other : st->slots) taken = taken || other.file_name == s.file_name;
    if (!taken) break;
    s.file_name = base + "-" + std::to_string(n);
  }
  st->slots.push_back(s);
}

// Lists the ports; with "any", a port that was not there at the start (or
// went and came back) becomes a slot.
void list_ports(station* st, bool any) {
  st->listed.clear();
  qd_serial_list(list_visit, &st->listed);
  st->list_tick = qd_tick_ms();
  const bool first = !st->listed_once;
  st->listed_once = true;
  if (!any) return;
  std::set<std::string> now;
  for (const qd_serial_device& d : st->listed) now.insert(d.identity);
  if (first) {
    st->present_at_start = now;
    return;
  }
  for (auto it = st->present_at_start.begin(); it != st->present_at_start.end();)
    it = now.count(*it) ? std::next(it) : st->present_at_start.erase(it);
  for (const qd_serial_device& d : st->listed) {
    if (st->present_at_start.count(d.identity)) continue;
    // Keyed by the device itself: on Linux a COM number is a place in the
    // sorted listing, and it moves when a port before it goes.
    gang_entry e;
    e.is_number = false;
    e.text = d.identity;
    bool known = false;
    for (const slot& s : st->slots) known = known || s.entry.text == e.text;
    if (!known) add_slot(st, e);
  }
}

// The device behind a slot now; false when a listed port is not listed.
bool slot_device(const station& st, const slot& s, qd_serial_device* device) {
  for (const qd_serial_device& d : st.listed) {
    if (s.entry.is_number ? (d.has_number && d.number == s.entry.number) : d.identity == s.entry.text) {
      *device = d;
      return true;
    }
  }
  if (s.entry.is_number) return false;
  // A path given by hand need not be listed: the open tells.
  qd_serial_device_from_path(s.entry.text.c_str(), device);
  return true;
}

probe_result look(const station& st, const slot& s) {
  qd_serial_device device;
  if (!slot_device(st, s, &device)) return PROBE_NO_PORT;
  return qd_probe_module(&device);
}

std::string seconds(uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// Why a board failed, in a word or a line: its first failure message.
std::string cause_of(const board_run& b) {
  if (!b.start_failure.empty()) return "could not start: " + b.start_failure;
  if (board_killed(b)) return "killed (" + std::to_string(b.exit_status) + ")";
  if (qd_exit_is_interruption(b.exit_status)) return "interrupted";
  if (!b.failure.empty()) return b.failure;
  return "exit status " + std::to_string(b.exit_status);
}

std::string slot_line(const slot& s, bool with_progress) {
  std::string line = s.name + ": ";
  switch (s.state) {
    case SLOT_WAITING: return line + "waiting for a board" + (s.last.empty() ? "" : " (last: " + s.last + ")");
    case SLOT_RUNNING:
      return line + "#" + std::to_string(s.seq) + " " + (with_progress ? board_progress(s.run) : s.run.step);
    case SLOT_REMOVE: return line + s.last + ", remove the board";
  }
  return line;
}

struct totals {
  size_t passed = 0;
  size_t failed = 0;
  uint64_t sum_ms = 0;
  uint32_t slowest_ms = 0;
};

totals count(const station& st) {
  totals t;
  for (const board_done& d : st.done) {
    (d.passed ? t.passed : t.failed)++;
    t.sum_ms += d.ms;
    t.slowest_ms = std::max(t.slowest_ms, d.ms);
  }
  return t;
}

std::string per_hour(size_t boards, uint32_t ms) {
  if (ms == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", static_cast<double>(boards) * 3600000.0 / ms);
  return text;
}

std::string totals_line(const station& st) {
  const totals t = count(st);
  const size_t boards = t.passed + t.failed;
  std::string line = "Passed " + std::to_string(t.passed) + ", failed " + std::to_string(t.failed) + ", " +
                     per_hour(boards, qd_tick_ms() - st.start_tick) + " boards per hour, first-pass yield ";
  if (boards == 0) return line + "-";
  char yield[16];
  std::snprintf(yield, sizeof yield, "%.1f%%", 100.0 * static_cast<double>(t.passed) / static_cast<double>(boards));
  return line + yield;
}

void show(station* st, bool redraw) {
  if (redraw) {
    // The block of lines drawn again in place; slots of "any" add lines.
    if (st->lines_drawn > 0) std::printf("\x1b[%zuA", st->lines_drawn);
    for (const slot& s : st->slots) std::printf("\r\x1b[K%s\n", slot_line(s, true).c_str());
    std::printf("\r\x1b[K%s\n", totals_line(*st).c_str());
    st->lines_drawn = st->slots.size() + 1;
  } else {
    // One line for each change of a slot (its step, not its percentage).
    for (slot& s : st->slots) {
      std::string now = slot_line(s, false);
      if (now == s.shown) continue;
      s.shown = now;
      std::printf("%s\n", now.c_str());
    }
  }
  std::fflush(stdout);
}

void emit_slot(event_kind kind, const slot& s, int status = 0) {
  run_event e;
  e.kind = kind;
  e.text = s.name;
  e.value = s.seq;
  e.status = status;
  event_emit(e);
}

void print_summary(const station& st, const std::string& log_path) {
  const totals t = count(st);
  const size_t boards = t.passed + t.failed;
  const uint32_t ms = qd_tick_ms() - st.start_tick;
  std::printf("\nStation: %zu boards, %zu passed, %zu failed\n", boards, t.passed, t.failed);
  if (boards > 0) {
    std::printf("Time per board: mean %s, slowest %s; %s boards per hour over %s\n",
                seconds(static_cast<uint32_t>(t.sum_ms / boards)).c_str(), seconds(t.slowest_ms).c_str(),
                per_hour(boards, ms).c_str(), seconds(ms).c_str());
    std::printf("First-pass yield %.1f%%\n", 100.0 * static_cast<double>(t.passed) / static_cast<double>(boards));
  }
  std::map<std::string, size_t> causes;
  for (const board_done& d : st.done)
    if (!d.passed) causes[d.cause]++;
  if (!causes.empty()) std::printf("Failures by cause:\n");
  for (const auto& c : causes) std::printf("%6zu  %s\n", c.second, c.first.c_str());
  std::printf("Log %s\n", log_path.c_str());
}

void emit_end(const station& st) {
  const totals t = count(st);
  const size_t boards = t.passed + t.failed;
  run_event e;
  e.kind = EV_STATION_END;
  e.done = t.passed;
  e.total = t.failed;
  e.ms = qd_tick_ms() - st.start_tick;
  e.count = boards ? static_cast<uint32_t>(t.sum_ms / boards) : 0;
  e.value = t.slowest_ms;
  event_emit(e);
}

}  // namespace

int station_run(int argc, char** argv) {
  const run_config& opts = run_config_get();
  const bool json = opts.json;
  station st;
  for (const gang_entry& e : opts.station) add_slot(&st, e);

  // As the gang: without -log a folder of the station's own holds the log
  // and the boards' files; with it, they go beside the log.
  board_files files;
  if (!board_files_place("station", opts.log_path, &files)) return QD_GANG_FAILED;
  const std::string& log_path = files.log_path;

  if (!json) {
    std::printf("Station on %s, log %s\n",
                opts.station_any ? "every port that appears" : (std::to_string(st.slots.size()) + " slots").c_str(),
                log_path.c_str());
    std::printf("Put a board in; Ctrl-C once: no more boards, twice: stop the boards being flashed.\n");
    std::fflush(stdout);
  }

  const std::string self = qd_self_path(argc > 0 ? argv[0] : nullptr);
  const bool redraw = !json && qd_console_redraws();
  const uint32_t limit = opts.station_count;
  st.start_tick = qd_tick_ms();
  qd_catch_interrupts(true);
  bool interrupted_boards = false;
  uint32_t started = 0;
  for (;;) {
    const int caught = qd_interrupts_caught(nullptr);
    const bool taking = caught == 0 && (limit == 0 || started < limit);
    size_t running = 0;
    for (const slot& s : st.slots) running += s.state == SLOT_RUNNING;
    if (!taking && running == 0) break;
    // A second interruption goes on to the boards in flight, which stop
    // through their own interruption path and put their modules back.
    if (caught >= 2 && !interrupted_boards) {
      interrupted_boards = true;
      for (slot& s : st.slots)
        if (s.state == SLOT_RUNNING) qd_process_interrupt(s.run.process);
    }

    const uint32_t now = qd_tick_ms();
    if (taking && (!st.listed_once || now - st.list_tick >= LOOK_MS)) list_ports(&st, opts.station_any);
    for (slot& s : st.slots) {
      if (s.state == SLOT_RUNNING || !taking) continue;
      if (s.looked && qd_tick_ms() - s.look_tick < LOOK_MS) continue;
      s.looked = true;
      s.look_tick = qd_tick_ms();
      const probe_result seen = look(st, s);
      // Held by another program for a moment (a modem manager's look): the
      // look tells nothing, and a board still in is not taken for a new one.
      if (seen == PROBE_BUSY) continue;
      const bool answered = seen == PROBE_BRIDGE || seen == PROBE_BUILTIN;
      if (s.state == SLOT_REMOVE) {
        s.misses = answered ? 0 : s.misses + 1;
        if (seen == PROBE_NO_PORT || s.misses >= REMOVAL_MISSES) {
          s.state = SLOT_WAITING;
          emit_slot(EV_BOARD_REMOVED, s);
        }
        continue;
      }
      if (!answered || (limit != 0 && started >= limit)) continue;
      // A board: its run.
      s.seq = ++st.next_seq;
      started++;
      run_event present;
      present.kind = EV_BOARD_PRESENT;
      present.text = s.name;
      present.value = s.seq;
      present.peer = seen == PROBE_BUILTIN ? 1 : 0;
      qd_serial_device device;
      if (slot_device(st, s, &device)) present.name = device.identity;
      event_emit(present);
      s.run = board_run{};
      s.run.entry = s.entry;
      s.run.label = s.name;
      s.run.tag = "\"slot\":" + json_string(s.name) + ",\"seq\":" + std::to_string(s.seq) + ",";
      s.run.file_label = s.file_name + "." + std::to_string(s.seq);
      s.run.out_path = board_file_path(files, s.run.file_label + ".out");
      s.run.events_path = board_file_path(files, s.run.file_label + ".events.jsonl");
      std::remove(s.run.events_path.c_str());
      const std::vector<std::string> extra = {"-station_slot", s.name, "-station_seq", std::to_string(s.seq)};
      board_start(&s.run, board_arguments(argc, argv, self, s.run, log_path, extra));
      s.state = SLOT_RUNNING;
    }

    std::vector<qd_process*> list;
    for (const slot& s : st.slots) list.push_back(s.state == SLOT_RUNNING ? s.run.process : nullptr);
    if (qd_process_wait_any(list.data(), list.size(), POLL_MS) < 0 && list.empty()) qd_sleep(POLL_MS);
    for (slot& s : st.slots) {
      if (s.state != SLOT_RUNNING) continue;
      board_ended(&s.run);
      board_follow(&s.run, json);
      if (!s.run.ended && s.run.start_failure.empty()) continue;
      if (!s.run.start_failure.empty()) s.run.elapsed_ms = qd_tick_ms() - s.run.start_tick;
      if (board_killed(s.run))
        board_log_killed(s.run, log_path, board_arguments(argc, argv, self, s.run, log_path), s.name, s.seq);
      board_done d{
          s.seq, s.name, s.run.start_failure.empty() && s.run.exit_status == 0, s.run.exit_status, s.run.elapsed_ms,
          ""};
      if (!s.run.start_failure.empty() || board_killed(s.run)) d.status = QD_GANG_FAILED;
      if (!d.passed) d.cause = cause_of(s.run);
      st.done.push_back(d);
      const bool interrupted = qd_exit_is_interruption(d.status);
      s.last = "#" + std::to_string(s.seq) + " " + (d.passed ? "PASS " + seconds(d.ms) : "FAIL: " + d.cause);
      run_event e;
      e.kind = EV_BOARD_DONE;
      e.text = s.name;
      e.value = s.seq;
      e.status = d.status;
      e.ms = d.ms;
      e.name = d.passed ? "pass" : interrupted ? "interrupted" : "fail";
      e.cause = d.cause;
      event_emit(e);
      if (s.run.process) qd_process_free(s.run.process);
      s.run.process = nullptr;
      // The board stays in until it has been seen gone.
      s.state = SLOT_REMOVE;
      s.misses = 0;
      s.look_tick = qd_tick_ms();
    }
    if (!json) show(&st, redraw);
  }
  qd_catch_interrupts(false);
  emit_end(st);
  if (!json) print_summary(st, log_path);

  int interrupted_status = 0;
  if (qd_interrupts_caught(&interrupted_status) >= 2) return interrupted_status;
  for (const board_done& d : st.done)
    if (!d.passed) return d.status;
  return 0;
}
