// The simulated module without a line: bytes in, bytes out, each with a
// time. It holds the peer's frame handling (serial bridge or built-in UART),
// the chip's address space, the SPI flash controller, the programmer
// firmware's mailbox, the flash, the faults and the statistics. No threads,
// no file descriptors (except the optional flash file): a test or a fuzz
// harness drives it directly; the Simulator puts it behind a pseudo-terminal.
//
// Times are seconds on any clock that never goes back; the model only
// compares and adds them. With SimConfig::timing off every answer is due at
// once; with it on, bytes take 10 bits at the line rate, each turnaround the
// latency, and the flash its busy time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvex_sim/config.h"
#include "orvex_sim/decode.h"
#include "orvex_sim/images.h"

namespace orvex_sim {

// Bytes the module puts on the line, due once their last byte has left.
struct LineOutput {
  std::vector<uint8_t> bytes;  // may be empty (a byte dropped by a fault, or a rate change alone)
  double due = 0;
  // Non-zero: the module's side of the line runs at this rate once these
  // bytes are out (a transport on a real line switches its port then).
  uint32_t rate_after = 0;
};

class ModuleModel {
 public:
  // Powers the module on: registers, flash (from the file or the demo
  // content), the line at its start rate (or as a killed run left it).
  explicit ModuleModel(SimConfig cfg);
  ~ModuleModel();
  ModuleModel(ModuleModel&&) noexcept;
  ModuleModel& operator=(ModuleModel&&) noexcept;

  // ---- the line ----
  // Bytes the tool sent, arriving at `now` while the tool's side ran at
  // tool_rate. Bytes at a rate other than the module's are garbage to it:
  // counted as ignored and never handled. 0: the rate is unknown (garbage).
  void receive(const uint8_t* data, size_t n, double now, uint32_t tool_rate);
  // Carries out everything due by `now`: received bytes, the programmer's
  // state changes, unfinished frames timing out. Returns the next time
  // something falls due, 0 when nothing is pending.
  double advance(double now);
  // The first answer due by `now`, or nullptr. consume() takes n of its
  // bytes off; once it is empty it is gone (its rate_after already taken).
  const LineOutput* next_output(double now);
  void consume(size_t n);
  // Everything due by `now`, in one piece (tests and harnesses).
  std::vector<uint8_t> take_output(double now);
  // receive(), advance(now) and take_output(now) in one step.
  std::vector<uint8_t> exchange(const std::vector<uint8_t>& in, double now, uint32_t tool_rate);

  // The port was opened / closed by someone. When its last user closes it,
  // answers still in flight are lost.
  void port_opened();
  void port_closed();
  // True once a hang-up fault ended the line; nothing is taken or sent after.
  bool hung_up() const;

  // ---- what the module holds ----
  const SimConfig& config() const;
  const std::vector<uint8_t>& flash() const;
  // Puts bytes into the flash as they are (tests preload it); saved to the flash file.
  void set_flash(uint32_t offset, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> memory(uint32_t addr, size_t len) const;
  uint32_t reg(uint32_t addr) const;  // 32-bit little-endian word of chip memory
  uint32_t line_rate() const;         // the module side's current line rate
  bool programmer_running() const;
  // The floor is brought up to date on each call.
  Stats stats() const;
  // Nothing received and unhandled, nothing to send, no programmer state
  // change pending, no unfinished frame.
  bool idle() const;
  // A line for the trace (the transport's own events).
  void trace(const std::string& line) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace orvex_sim
