/*
 * Fans run events out to registered sinks and keeps the state they share: a stack of open steps, a
 * cause waiting for the next failure, and at most one failure held back. Every emit first releases
 * a held failure, so a failure reaches the sinks just before whatever follows it and carries any
 * cause noted in between. A held failure is sent only through a later event or event_flush.
 */
#include "common/event.h"

#include <vector>

namespace {

struct listener {
  event_sink sink;
  void* context;
};

// Registration order is call order; event_add_sink skips a sink and context pair already present.
std::vector<listener> listeners;
// The steps begun and not ended, innermost last (detection runs inside the bring-up).
std::vector<run_step> open_steps;
std::string pending_cause;
// A failure is held back until the next event, so that a reason printed
// just after its line still goes with it.
bool failure_held = false;
run_event held_failure;

void send(const run_event& event) {
  // A sink may remove itself while it is called.
  std::vector<listener> now = listeners;
  for (const listener& l : now) l.sink(event, l.context);
}

void release_failure() {
  if (!failure_held) return;
  failure_held = false;
  send(held_failure);
}

}  // namespace

const char* event_kind_name(event_kind kind) {
  static const char* const NAMES[EV_KIND_COUNT] = {
      "run_begin", "port",     "rate",           "recovered",     "step_begin", "step_end",      "progress",
      "repair",    "mismatch", "failure",        "run_end",       "chip",       "flash",         "version",
      "file",      "line_use", "rate_step_down", "board_present", "board_done", "board_removed", "station_end"};
  return kind < EV_KIND_COUNT ? NAMES[kind] : "";
}

const char* run_step_name(run_step step) {
  static const char* const NAMES[STEP_COUNT] = {"",      "detect", "bring_up",   "version_report", "backup", "erase",
                                                "write", "verify", "read_flash", "shutdown",       "compare"};
  return step < STEP_COUNT ? NAMES[step] : "";
}

void event_add_sink(event_sink sink, void* context) {
  for (const listener& l : listeners)
    if (l.sink == sink && l.context == context) return;
  listeners.push_back({sink, context});
}

void event_remove_sink(event_sink sink, void* context) {
  for (size_t i = 0; i < listeners.size(); i++) {
    if (listeners[i].sink == sink && listeners[i].context == context) {
      listeners.erase(listeners.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void event_emit(const run_event& event) {
  // A held failure goes out first, so sinks see it before this event.
  release_failure();
  send(event);
}

run_step event_current_step() { return open_steps.empty() ? STEP_NONE : open_steps.back(); }

void event_step_begin(run_step step) {
  open_steps.push_back(step);
  run_event e;
  e.kind = EV_STEP_BEGIN;
  e.step = step;
  event_emit(e);
}

void event_step_end(run_step step, uint32_t ms, int status) {
  run_event e;
  e.kind = EV_STEP_END;
  e.step = step;
  e.ms = ms;
  e.status = status;
  event_emit(e);
  // The end event is already sent, so sinks still see this step as current. The search runs from
  // the innermost step; the match and any steps begun inside it and still open are dropped. A step
  // not on the stack leaves it unchanged.
  for (size_t i = open_steps.size(); i > 0; i--) {
    if (open_steps[i - 1] != step) continue;
    open_steps.resize(i - 1);
    break;
  }
}

void event_progress(run_step step, uint64_t done, uint64_t total) {
  run_event e;
  e.kind = EV_PROGRESS;
  e.step = step;
  e.done = done;
  e.total = total;
  event_emit(e);
}

void event_failure(int status, const std::string& message) {
  run_event e;
  e.kind = EV_FAILURE;
  e.step = event_current_step();
  e.status = status;
  e.text = message;
  // A cause noted before this failure moves into it and is not reused.
  e.cause = pending_cause;
  pending_cause.clear();
  // An earlier held failure is sent first, so only one is held at a time.
  release_failure();
  held_failure = e;
  failure_held = true;
}

void event_note_cause(const std::string& cause) {
  // Example: a failure followed by two reason lines gets the cause "first; second".
  std::string* to = failure_held ? &held_failure.cause : &pending_cause;
  if (!to->empty()) *to += "; ";
  *to += cause;
}

void event_flush() { release_failure(); }

void event_reset() {
  open_steps.clear();
  pending_cause.clear();
  // A held failure is dropped unsent; the listeners stay registered.
  failure_held = false;
}
