// The module behind an emulated USB serial adapter: the rate the guest's
// driver asked for, read from the emulator's trace, judged in place of the
// pty's rounding of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "orvex_sim/rate_trace.h"
#include "orvex_sim/simulator.h"
#include "support/sim_tool_side.h"
#include "support/test_support.h"

using namespace simtest;
using orvex_sim::RateTrace;

namespace {

std::string traced(uint32_t rate, int addr = 1) {
  return "usb_serial_set_baud dev 0:" + std::to_string(addr) + " baud rate " + std::to_string(rate) + "\n";
}

TEST(SimRateTrace, ThePtysRoundingLeadsBackToTheRateAsked) {
  RateTrace trace("/nonexistent/trace");
  // Two adapters in one trace: the one at 500000 spoke last.
  trace.feed(traced(9600) + traced(115384, 2) + traced(115384) + traced(500000));
  struct Case {
    uint32_t shown, asked;
  } cases[] = {
      {460800, 500000},    // the rounding the pty shows
      {115200, 115384},    // the other adapter, still at the driver's divisor for 115200
      {9600, 9600},        // the open's default
      {2000000, 2000000},  // nothing traced near it: the pty's own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(trace.asked_rate(c.shown), c.asked);
  }
  // A new request of a rate that shows the same way wins.
  trace.feed(traced(460800));
  EXPECT_EQ(trace.asked_rate(460800), 460800u);
}

TEST(SimRateTrace, LinesArriveInPiecesAndTheFileGrows) {
  tsup::TempDir dir;
  const std::string path = dir.path() + "/trace.log";
  RateTrace trace(path);
  EXPECT_EQ(trace.asked_rate(460800), 460800u);  // no file yet
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  const std::string line = traced(500000);
  std::fputs(line.substr(0, 30).c_str(), f);
  std::fflush(f);
  EXPECT_EQ(trace.asked_rate(460800), 460800u);  // half a line says nothing
  std::fputs((line.substr(30) + "other event\n" + traced(1000000).substr(0, 10)).c_str(), f);
  std::fflush(f);
  EXPECT_EQ(trace.asked_rate(460800), 500000u);
  EXPECT_EQ(trace.asked_rate(921600), 921600u);
  std::fputs(traced(1000000).substr(10).c_str(), f);
  std::fclose(f);
  EXPECT_EQ(trace.asked_rate(921600), 1000000u);
}

TEST(SimRateTrace, NearRatesAgreeAsAUartSeesThem) {
  EXPECT_TRUE(orvex_sim::rates_agree(115384, 115200));
  EXPECT_TRUE(orvex_sim::rates_agree(2000000, 2000000));
  EXPECT_FALSE(orvex_sim::rates_agree(460800, 500000));
  EXPECT_FALSE(orvex_sim::rates_agree(0, 115200));
}

// The module at 500000 behind a pty that shows 460800: with the trace it
// answers; the same bytes without the trace's word are garbage to it.
TEST(SimRateTrace, ModuleJudgesTheTracedRate) {
  tsup::TempDir dir;
  const std::string path = dir.path() + "/trace.log";
  for (bool with_trace : {true, false}) {
    SCOPED_TRACE(with_trace ? "traced" : "pty only");
    {
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs((traced(9600) + traced(115384) + (with_trace ? traced(500000) : "")).c_str(), f);
      std::fclose(f);
    }
    orvex_sim::SimConfig cfg;
    cfg.start_left_fast = true;  // a bridge at 500000
    cfg.rate_trace = path;
    orvex_sim::Simulator sim(cfg);
    sim.start();
    ToolSide tool(sim.tty_path());
    int fd = open(sim.tty_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t = tsup::tty_settings(fd);
    cfsetispeed(&t, B460800);
    cfsetospeed(&t, B460800);
    tsup::set_tty_settings(fd, t);
    close(fd);
    tool.send({0x12});
    if (with_trace) {
      EXPECT_EQ(tool.recv(1), Bytes{0x5B});
      EXPECT_EQ(sim.stats().ignored_bytes, 0u);
    } else {
      EXPECT_TRUE(tool.extra(80).empty());
      ASSERT_TRUE(sim.wait_idle());
      EXPECT_EQ(sim.stats().ignored_bytes, 1u);
    }
  }
}

}  // namespace
