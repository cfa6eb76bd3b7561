// The run's facts, as they happen, to whoever listens: the run log, the
// -json output, a gang's view of its boards. Every layer reports here beside
// its console lines; nothing reads the console text back.
#pragma once
#include <cstdint>
#include <string>

enum event_kind : uint8_t {
  EV_RUN_BEGIN,  // text: the run configuration as a JSON object
  EV_PORT,       // value: COM number (0: none), text: identity, name: friendly name, peer
  EV_RATE,       // value: the line rate now in force on the port
  EV_RECOVERED,  // value: the rate the module was found at, put back to 115200
  EV_STEP_BEGIN,
  EV_STEP_END,        // ms: the step's milliseconds, status
  EV_PROGRESS,        // done, total: bytes of the step
  EV_REPAIR,          // address: the window read or written again
  EV_MISMATCH,        // address: first differing offset, count: bytes that differ
  EV_FAILURE,         // status, text: the message as printed, cause: the system's reason
  EV_RUN_END,         // status: the exit status
  EV_CHIP,            // value: the chip id read (also one refused)
  EV_FLASH,           // value: the flash id, size: its bytes (0: not identified)
  EV_VERSION,         // slot: which record, data: firmware[3] then driver[3], text: date, name: time
  EV_FILE,            // slot: which file, text: path, data/size: its content (during the call only)
  EV_LINE_USE,        // the task's traffic: count: exchanges begun, done: bytes sent, total: bytes received
  EV_RATE_STEP_DOWN,  // -baud auto: value: the rate given up, count: the rate tried next, text: why
  // A station's slots. text: the slot, value: the board's number in the
  // station (board_present, board_done), name: the device.
  EV_BOARD_PRESENT,  // a module answered in the slot: peer
  EV_BOARD_DONE,     // its run ended: status, ms, name: "pass", "fail" or "interrupted", cause: why it failed
  EV_BOARD_REMOVED,  // the slot is empty again
  EV_STATION_END,    // done: passed, total: failed, ms: the station's time, count: mean ms, value: slowest ms
  EV_KIND_COUNT
};

enum run_step : uint8_t {
  STEP_NONE,
  STEP_DETECT,
  STEP_BRING_UP,
  STEP_VERSION_REPORT,
  STEP_BACKUP,
  STEP_ERASE,
  STEP_WRITE,
  STEP_VERIFY,
  STEP_READ_FLASH,
  STEP_SHUTDOWN,
  STEP_COMPARE,  // -skip_unchanged: the flash read and compared before the erase
  STEP_COUNT
};

// Which version record: the input firmware file, the flash's working image,
// its rollback image.
enum version_slot : uint8_t { VERSION_INPUT, VERSION_WORKING, VERSION_ROLLBACK, VERSION_COUNT };
// Which file of the run.
enum file_slot : uint8_t { FILE_IMAGE, FILE_BACKUP, FILE_READ_FLASH, FILE_COUNT };

struct run_event {
  event_kind kind = EV_RUN_BEGIN;
  run_step step = STEP_NONE;
  int status = 0;
  uint32_t ms = 0;
  uint64_t done = 0;
  uint64_t total = 0;
  uint32_t address = 0;
  uint32_t count = 0;
  uint32_t value = 0;
  uint32_t size = 0;
  uint8_t peer = 0;  // 1: the chip's built-in UART, 0: a serial bridge
  uint8_t slot = 0;
  std::string text;
  std::string name;
  std::string cause;
  const uint8_t* data = nullptr;
};

const char* event_kind_name(event_kind kind);
const char* run_step_name(run_step step);

typedef void (*event_sink)(const run_event& event, void* context);
// Listeners are called in the order they were added; a sink added twice is
// called once.
void event_add_sink(event_sink sink, void* context);
void event_remove_sink(event_sink sink, void* context);
void event_emit(const run_event& event);

// The step the run is in (STEP_NONE outside any); failures name it.
run_step event_current_step();
void event_step_begin(run_step step);
// Ends the step begun last with its milliseconds and status.
void event_step_end(run_step step, uint32_t ms, int status);
void event_progress(run_step step, uint64_t done, uint64_t total);
// A failure line just printed. It is sent with the next event (or
// event_flush), so that the system's reason printed just after it goes with it.
void event_failure(int status, const std::string& message);
// The system's reason for a failure (a stderr line); given to the failure
// reported next, or to the last one when it came first.
void event_note_cause(const std::string& cause);
// Sends a failure still held back (before the process ends).
void event_flush();
// Forgets the step and a pending cause (the start of a run; tests).
void event_reset();
