// The rates a guest's serial driver asked for, from an emulator's trace.
//
// Behind an emulated USB serial adapter the pty shows the guest's rate only
// as the emulator passes it on: rounded to a standard host rate (500000
// arrives as 460800). The emulator's trace of the adapter's rate requests
// ("... baud rate 500000", one line each) holds the rate the driver
// programmed into the adapter, so the module can judge the rate the tool
// asked for rather than the rounding.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orvex_sim {

class RateTrace {
 public:
  explicit RateTrace(std::string path);
  ~RateTrace();
  RateTrace(const RateTrace&) = delete;
  RateTrace& operator=(const RateTrace&) = delete;

  // The rate asked for that the pty now shows as pty_rate: the newest traced
  // rate that the emulator would pass on as pty_rate; pty_rate itself when
  // there is none. Reads what the trace gained since the last call.
  uint32_t asked_rate(uint32_t pty_rate);

  // Takes lines of trace text, whole or in pieces (what asked_rate reads).
  void feed(const std::string& text);

 private:
  std::string path_;
  int fd_ = -1;
  std::string partial_;
  std::vector<uint32_t> rates_;  // oldest first, the newest few kept
};

// Whether the emulator may have passed `asked` on to the pty as `shown`: it
// rounds 10/11 of the rate up to the next standard rate, so what arrives
// lies between 10/11 of it and the next standard rate above.
bool rate_shown_as(uint32_t asked, uint32_t shown);

// Whether two line rates are close enough for a UART to read the other
// side's bytes: a real adapter's rate divisor leaves 115200 as 115384.
bool rates_agree(uint32_t a, uint32_t b);

}  // namespace orvex_sim
