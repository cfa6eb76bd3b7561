#include "fake_platform.h"

#include <deque>
#include <memory>

#include "common/file_open.h"
#include "os/os.h"
#include "port/serial_device.h"

struct qd_serial_port {
  bool saved = false;
  bool changed = false;
  uint32_t rate = 0;  // the tool's side of the line; 0 until configured
  uint32_t read_timeout_ms = 0;
};

namespace fake_line {
namespace {

const uint8_t* input = nullptr;
size_t input_size = 0;
size_t input_pos = 0;
std::unique_ptr<orvex_sim::ModuleModel> module;  // null: raw answers
std::deque<uint8_t> arrived;                     // module answers not read yet
int open_ports = 0;
bool unrestored_close = false;
std::vector<uint8_t> sent_back;

// The smallest flash the tool sizes (1 Mbit): a fresh module per run then
// costs a third of what the default 8 Mbit flash does.
constexpr uint32_t MODULE_FLASH_ID = 0x001140EF;

// Virtual time: it passes only when the tool sleeps, waits for a byte in
// vain or puts bytes on the wire, so a run never really waits.
uint64_t clock_us = 0;

double now_s() { return static_cast<double>(clock_us) / 1e6; }

void wire_time(size_t bytes, uint32_t rate) {
  if (rate != 0) clock_us += bytes * SERIAL_BITS_PER_BYTE * 1000000u / rate;
}

void begin(const uint8_t* data, size_t size) {
  input = data;
  input_size = size;
  input_pos = 0;
  arrived.clear();
  open_ports = 0;
  unrestored_close = false;
  sent_back.clear();
  clock_us = 0;
}

// Moves the module's answers due by now to the tool's side of the line.
void collect() {
  module->advance(now_s());
  for (uint8_t b : module->take_output(now_s())) arrived.push_back(b);
}

bool next_answer(uint8_t* byte) {
  if (!module) {
    if (input_pos >= input_size) return false;
    *byte = input[input_pos++];
    return true;
  }
  if (arrived.empty()) collect();
  if (arrived.empty()) return false;
  *byte = arrived.front();
  arrived.pop_front();
  return true;
}

}  // namespace

void start_raw(const uint8_t* data, size_t size) {
  begin(data, size);
  module.reset();
}

orvex_sim::ModuleModel& start_module() {
  begin(nullptr, 0);
  orvex_sim::SimConfig cfg;
  cfg.jedec_id = MODULE_FLASH_ID;
  module = std::make_unique<orvex_sim::ModuleModel>(cfg);
  return *module;
}

bool port_left_open() { return open_ports != 0; }
bool closed_unrestored() { return unrestored_close; }
const std::vector<uint8_t>& answered() { return sent_back; }

}  // namespace fake_line

using namespace fake_line;

static const char* const FUZZ_PORT_NAME = "Fuzz Bridge (COM9)";
static const char* const FUZZ_PORT_IDENTITY = "fuzz-com9";
constexpr uint8_t FUZZ_PORT_NUMBER = 9;

int qd_serial_list(qd_serial_visit_fn visit, void* ctx) {
  qd_serial_device device;
  device.identity = FUZZ_PORT_IDENTITY;
  device.friendly_name = FUZZ_PORT_NAME;
  device.has_number = qd_port_name_number(FUZZ_PORT_NAME, &device.number);
  visit(&device, ctx);
  return 0;
}

bool qd_serial_find(uint8_t number, qd_serial_device* device) {
  if (number != FUZZ_PORT_NUMBER) return false;
  device->identity = FUZZ_PORT_IDENTITY;
  device->friendly_name = FUZZ_PORT_NAME;
  device->has_number = true;
  device->number = number;
  return true;
}

qd_serial_port* qd_serial_open(const qd_serial_device* device) {
  if (!device || device->identity != FUZZ_PORT_IDENTITY) return nullptr;
  ++open_ports;
  if (module) module->port_opened();
  return new qd_serial_port;
}

bool qd_serial_save_settings(qd_serial_port* port) {
  port->saved = true;
  return true;
}

bool qd_serial_configure(qd_serial_port* port, const qd_serial_line* line) {
  port->changed = true;
  port->rate = line->baud_rate;
  port->read_timeout_ms = line->read_timeout_ms;
  // The input is emptied: module answers already in are dropped.
  if (module) {
    collect();
    arrived.clear();
  }
  return true;
}

int qd_serial_read_byte(qd_serial_port* port, uint8_t* byte) {
  if (!next_answer(byte)) {
    clock_us += uint64_t{port->read_timeout_ms} * 1000u;
    return 0;  // silence: the time-out
  }
  wire_time(1, port->rate);
  sent_back.push_back(*byte);
  return 1;
}

bool qd_serial_write_all(qd_serial_port* port, const uint8_t* data, size_t size) {
  if (module) {
    // Bytes at a rate the module does not run at reach it as garbage.
    module->receive(data, size, now_s(), port->rate);
    module->advance(now_s());
  }
  wire_time(size, port->rate);
  return true;
}

bool qd_serial_set_rate(qd_serial_port* port, uint32_t baud_rate) {
  port->rate = baud_rate;
  return true;
}

void qd_serial_restore_settings(qd_serial_port* port) {
  if (port && port->saved) port->changed = false;
}

bool qd_serial_close(qd_serial_port* port) {
  if (!port) return true;
  if (port->changed) unrestored_close = true;
  --open_ports;
  if (module) {
    // Answers still on their way are lost with the port.
    arrived.clear();
    module->port_closed();
  }
  delete port;
  return true;
}

// Time passes only on the virtual clock.
void qd_sleep(uint32_t ms) { clock_us += uint64_t{ms} * 1000u; }
uint32_t qd_tick_ms() { return static_cast<uint32_t>(clock_us / 1000u); }
void qd_pause() {}
void qd_set_interrupt_handler(bool) {}
void qd_set_interrupt_release(qd_interrupt_release_fn) {}
void qd_set_interrupt_hook(qd_interrupt_hook_fn) {}
void qd_set_interrupt_message(const char*) {}
void qd_check_interrupt() {}
int qd_serial_last_error() { return 0; }
bool qd_serial_gone(const qd_serial_port*) { return false; }
std::string qd_serial_error_text(int, const std::string& identity) { return "fuzz line " + identity; }
std::string qd_serial_list_origin() { return ""; }
bool qd_serial_error_is_busy(int) { return false; }
void qd_serial_device_from_path(const char* path, qd_serial_device* device) {
  *device = qd_serial_device{};
  device->identity = path;
}
bool qd_stdout_is_terminal() { return false; }
bool qd_stderr_is_terminal() { return false; }
void qd_set_interrupt_unwind(qd_interrupt_unwind_fn) {}
void qd_prepare_process() {}

// Files as the C library opens them: the harnesses use plain files only.
int8_t qd_file_open_regular(const char* path, bool update, std::FILE** file) {
  *file = std::fopen(path, update ? "rb+" : "rb");
  return *file ? QD_FILE_OPENED : QD_FILE_CANNOT_OPEN;
}
