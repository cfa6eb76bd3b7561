/*
 * Keeps one line per exchange in memory and writes the lines to standard error in large pieces. A
 * frame or sync call starts an exchange, first turning the one before it into a finished line;
 * data, write-failure and read calls then add to the sent or received half of that exchange.
 * Finished lines collect in out until it reaches the flush size or bridge_trace_flush runs, which
 * also finishes the last exchange.
 */
#include "bridge/trace.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "bridge/bridge.h"
#include "common/byte_order.h"
#include "port/port.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Written in pieces of this size or more, so the trace costs few system calls.
constexpr size_t TRACE_FLUSH_AT = 16384;
// Answers longer than this show their length and first bytes.
constexpr uint16_t TRACE_SHOWN_BYTES = 8;

bool enabled = false;
clock_type::time_point start_time;
std::string out;
// Data, failure and read notes are ignored while this is false, as before the first exchange or
// after a flush has closed the last one.
bool pending = false;
std::string sent;      // the exchange being traced: time, rate and what went out
std::string received;  // and what came back

// Two-digit hex with single spaces between bytes, e.g. AC 01; b holds " XX" and its terminator.
void add_hex(std::string* s, const uint8_t* bytes, uint16_t size) {
  char b[4];
  for (uint16_t i = 0; i < size; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    *s += b;
  }
}

// A line reads sent, then " <-", then what came back, e.g. "... -> sync 12 <- answer=5B", or "
// nothing" when no read was noted.
void finish_pending() {
  if (!pending) return;
  pending = false;
  out += sent;
  out += " <-";
  out += received.empty() ? std::string(" nothing") : received;
  out += '\n';
  if (out.size() >= TRACE_FLUSH_AT) bridge_trace_flush();
}

void begin(const char* what) {
  finish_pending();
  pending = true;
  double t = std::chrono::duration<double>(clock_type::now() - start_time).count();
  char head[64];
  std::snprintf(head, sizeof head, "t=%.6f rate=%lu -> ", t, static_cast<unsigned long>(qd_uart_rate()));
  sent = head;
  sent += what;
  received.clear();
}

const char* command_name(uint8_t cmd) {
  switch (cmd) {
    case UART_CMD_READ_REG: return "read_reg";
    case UART_CMD_WRITE_REG: return "write_reg";
    case UART_CMD_READ_BLOCK: return "read_block";
    case UART_CMD_WRITE_BLOCK: return "write_block";
    case UART_CMD_RECONFIGURE: return "set_rate";
    default: return "command";
  }
}

}  // namespace

void bridge_trace_enable(bool on) {
  enabled = on;
  start_time = clock_type::now();
  if (on) out.reserve(2 * TRACE_FLUSH_AT);
}

bool bridge_trace_on() { return enabled; }

// Fields by offset: byte 1 is the command, 3 to 4 the length, 5 to 8 the address and 9 to 12 the
// value, all little-endian.
void bridge_trace_frame(const uint8_t* frame) {
  if (!enabled) return;
  begin(command_name(frame[1]));
  char fields[80];
  // A rate reads best in decimal, every other value in hexadecimal.
  std::snprintf(
      fields, sizeof fields,
      frame[1] == UART_CMD_RECONFIGURE ? " addr=0x%08lX len=%u value=%lu" : " addr=0x%08lX len=%u value=0x%08lX",
      static_cast<unsigned long>(qd_get_le32(frame + 5)), static_cast<unsigned>(frame[3] | frame[4] << 8),
      static_cast<unsigned long>(qd_get_le32(frame + 9)));
  sent += fields;
}

void bridge_trace_sync(uint8_t byte) {
  if (!enabled) return;
  char b[16];
  std::snprintf(b, sizeof b, "sync %02X", byte);
  begin(b);
}

void bridge_trace_data(uint16_t size) {
  if (!enabled || !pending) return;
  sent += " data=" + std::to_string(size);
}

void bridge_trace_write_failed() {
  if (!enabled || !pending) return;
  sent += " (write failed)";
}

// Long answers are cut, e.g. 20 bytes show as "[20] " with the first 8 bytes and " ...".
void bridge_trace_read(trace_part part, const uint8_t* bytes, uint16_t size, bool ok) {
  if (!enabled || !pending) return;
  received += part == trace_part::ack ? " ack=" : part == trace_part::data_ack ? " data_ack=" : " answer=";
  if (!ok) {
    received += "none";
    return;
  }
  if (size > TRACE_SHOWN_BYTES) {
    received += "[" + std::to_string(size) + "] ";
    add_hex(&received, bytes, TRACE_SHOWN_BYTES);
    received += " ...";
  } else {
    add_hex(&received, bytes, size);
  }
}

void bridge_trace_flush() {
  if (!enabled) return;
  finish_pending();
  if (out.empty()) return;
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  out.clear();
}
