// An emulator's trace of the rates its guest asked for, read as it grows.
#include "orvex_sim/rate_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

namespace orvex_sim {
namespace {

constexpr size_t RATES_KEPT = 64;
constexpr char RATE_WORDS[] = "baud rate ";

// A UART samples each bit mid-way, so a byte survives a rate difference of
// a few per cent; 2 % leaves room for the other end's error too.
constexpr double AGREE_FRACTION = 0.02;

// Neighbouring standard rates lie at most 1.6 times apart (576000 and
// 921600): a rate shown higher than that above the one asked is not its
// rounding.
constexpr double SHOWN_MAX_FACTOR = 1.6;

}  // namespace

RateTrace::RateTrace(std::string path) : path_(std::move(path)) {}

RateTrace::~RateTrace() {
  if (fd_ >= 0) close(fd_);
}

void RateTrace::feed(const std::string& text) {
  partial_ += text;
  size_t start = 0;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = partial_.substr(start, nl - start);
    const size_t at = line.rfind(RATE_WORDS);
    if (at == std::string::npos) continue;
    const char* digits = line.c_str() + at + sizeof RATE_WORDS - 1;
    char* end = nullptr;
    const unsigned long rate = std::strtoul(digits, &end, 10);
    if (end == digits || rate == 0 || rate > UINT32_MAX) continue;
    rates_.push_back(static_cast<uint32_t>(rate));
    if (rates_.size() > RATES_KEPT) rates_.erase(rates_.begin());
  }
  partial_.erase(0, start);
}

uint32_t RateTrace::asked_rate(uint32_t pty_rate) {
  if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) feed(std::string(buf, static_cast<size_t>(n)));
  }
  for (auto it = rates_.rbegin(); it != rates_.rend(); ++it)
    if (rate_shown_as(*it, pty_rate)) return *it;
  return pty_rate;
}

bool rate_shown_as(uint32_t asked, uint32_t shown) {
  const uint64_t a = asked, s = shown;
  return s * 11 >= a * 10 && static_cast<double>(s) <= static_cast<double>(a) * SHOWN_MAX_FACTOR;
}

bool rates_agree(uint32_t a, uint32_t b) {
  const double x = a, y = b;
  return x == y || (y > 0 && std::abs(x - y) <= y * AGREE_FRACTION);
}

}  // namespace orvex_sim
