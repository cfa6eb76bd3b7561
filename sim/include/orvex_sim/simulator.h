// The simulated ORVEX310 module: a serial peer (serial bridge, built-in UART
// or nothing) on a pseudo-terminal, the chip's registers and memory, the SPI
// flash behind its controller, and the programmer firmware that serves the
// flash commands. Runs on its own thread; tests link it as orvex_sim_lib.
// The module itself is the ModuleModel (module_model.h); this is its line.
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

class Simulator {
 public:
  explicit Simulator(SimConfig cfg);
  ~Simulator();  // stops, removes the published link
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Creates the line and starts the module's thread; throws std::runtime_error on failure.
  void start();
  void stop();

  std::string tty_path() const;   // the pty slave (or the attached tty)
  std::string port_path() const;  // the published link, empty when not published

  // A fixed adapter with or without a board in its socket: absent, the
  // module ignores every byte and sends nothing while the port stays;
  // present again, it is a board just powered on (line at 115200, chip
  // reset, programmer stopped, statistics from zero) with the flash it had,
  // or the one set_flash() gave it meanwhile.
  void set_present(bool present);
  bool present() const;

  std::vector<uint8_t> flash() const;
  // Puts bytes into the flash as they are (a test's preload); allowed before start().
  void set_flash(uint32_t offset, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> memory(uint32_t addr, size_t len) const;
  uint32_t reg(uint32_t addr) const;  // 32-bit little-endian word of chip memory
  uint32_t line_rate() const;         // the module side's current line rate
  bool programmer_running() const;
  Stats stats() const;

  // Waits until the module thread has handled everything received so far
  // (tests use it before looking at state). False on timeout.
  bool wait_idle(int timeout_ms = 1000) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex_sim
