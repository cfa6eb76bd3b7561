// The module model driven directly, without a line or a thread: both peers
// at either rate (and as a killed run leaves them), the bridge's maximum
// rate, wire timing at any rate, read-path faults, erase timing per sector
// and console text counted as stray bytes.
#include <gtest/gtest.h>

#include <string>

#include "orvex_sim/module_model.h"
#include "support/sim_tool_side.h"

using namespace simtest;
using orvex_sim::ModuleModel;
using orvex_sim::PeerKind;
using orvex_sim::SimConfig;

namespace {

constexpr uint32_t SLOW = 115200, FAST = 500000;
constexpr uint32_t STATE = 0x108C;

SimConfig config(PeerKind kind, bool left_fast = false) {
  SimConfig c;
  c.kind = kind;
  c.start_left_fast = left_fast;
  return c;
}

Bytes u32_be(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// A built-in UART's flows (no acknowledgements), untimed.
struct Uart {
  ModuleModel& m;
  uint32_t rate;
  Bytes write_block(uint32_t addr, const Bytes& data) {
    Bytes all = frame(3, static_cast<uint16_t>(data.size()), addr, 0);
    all.insert(all.end(), data.begin(), data.end());
    return m.exchange(all, 0, rate);
  }
  Bytes write_reg(uint32_t addr, uint32_t v) { return m.exchange(frame(1, 0, addr, v), 0, rate); }
  Bytes read_reg(uint32_t addr) { return m.exchange(frame(0, 0, addr, 0), 0, rate); }
  Bytes read_block(uint32_t addr, uint16_t n) { return m.exchange(frame(2, n, addr, 0), 0, rate); }
  // One programmer command through the mailbox; returns the state it ends in.
  Bytes command(uint32_t code, uint32_t count, uint32_t flash_addr, const Bytes& data = {}) {
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < data.size(); ++i) sum ^= data[i];
    Bytes blk;
    for (uint32_t v : {code, uint32_t{sum}, count, code == 8 ? 0u : 0xE0014u, flash_addr}) le32(blk, v);
    write_block(0xE0000, blk);
    if (!data.empty()) write_block(0xE0014, data);
    write_reg(STATE, code);
    return read_reg(STATE);
  }
};

// Both peers answer the sync byte at the rate they run at and nowhere else,
// and each way out of a killed run's state works at the fast rate.
TEST(SimModelRates, PeersAnswerOnlyAtTheirCurrentRate) {
  struct Case {
    const char* name;
    PeerKind kind;
    bool left_fast;
    Bytes at_slow, at_fast;
  };
  const Case cases[] = {
      {"bridge", PeerKind::bridge, false, {0x5B}, {}},
      {"bridge left fast", PeerKind::bridge, true, {}, {0x5B}},
      {"built-in UART", PeerKind::builtin_uart, false, {0x5A}, {}},
      {"built-in UART left fast", PeerKind::builtin_uart, true, {}, {0x5A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleModel m(config(c.kind, c.left_fast));
    EXPECT_EQ(m.line_rate(), c.left_fast ? FAST : SLOW);
    EXPECT_EQ(m.exchange({0x12}, 0, SLOW), c.at_slow);
    EXPECT_EQ(m.exchange({0x12}, 0, FAST), c.at_fast);
    // A whole frame at the wrong rate is garbage and leaves no half frame behind.
    const uint32_t wrong = c.left_fast ? SLOW : FAST, right = c.left_fast ? FAST : SLOW;
    EXPECT_TRUE(m.exchange(frame(0, 0, 0x1000, 0), 0, wrong).empty());
    Bytes id = u32_be(0x1002A0);
    if (c.kind == PeerKind::bridge) id.insert(id.begin(), 0xAC);
    EXPECT_EQ(m.exchange(frame(0, 0, 0x1000, 0), 0, right), id);
    EXPECT_EQ(m.stats().ignored_bytes, 1u + 13u);
    EXPECT_EQ(m.stats().malformed_frames, 0u);
    EXPECT_EQ(m.programmer_running(), c.left_fast && c.kind == PeerKind::builtin_uart);
  }
}

TEST(SimModelRates, KilledRunStateIsLeftTheWayTheShutdownWould) {
  // Bridge: the rate command back to 115200, sent at 500000.
  ModuleModel bridge(config(PeerKind::bridge, true));
  EXPECT_EQ(bridge.exchange(frame(5, 0, 0, SLOW), 0, FAST), Bytes{0xAC});
  EXPECT_EQ(bridge.line_rate(), SLOW);
  EXPECT_EQ(bridge.exchange({0x12}, 0, SLOW), Bytes{0x5B});

  // Built-in UART: its frames are served at 500000 while the programmer runs
  // (state ready, a read command works); a chip reset brings it back to 115200.
  ModuleModel chip(config(PeerKind::builtin_uart, true));
  Uart uart{chip, FAST};
  EXPECT_EQ(uart.read_reg(STATE), u32_be(9));
  EXPECT_EQ(uart.command(7, 16, 0), u32_be(9));
  EXPECT_EQ(uart.write_reg(0x1400, 0), Bytes{});
  EXPECT_FALSE(chip.programmer_running());
  EXPECT_EQ(chip.line_rate(), SLOW);
  EXPECT_EQ(chip.exchange({0x12}, 0, SLOW), Bytes{0x5A});
  EXPECT_EQ(chip.stats().programmer_starts, 0u) << "the killed run's start is not this run's";
}

TEST(SimModelRates, BridgeRefusesRatesAboveItsMaximum) {
  struct Case {
    uint32_t max, rate;
    bool accepted;
  };
  const Case cases[] = {
      {3000000, 921600, true},   {3000000, 2000000, true},  {3000000, 3000000, true},
      {3000000, 3000001, false}, {3000000, 4000000, false}, {1000000, 2000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max) + " / " + std::to_string(c.rate));
    SimConfig cfg = config(PeerKind::bridge);
    if (c.max != 3000000) cfg.bridge_max_rate = c.max;
    EXPECT_EQ(cfg.bridge_max_rate, c.max);
    ModuleModel m(cfg);
    EXPECT_EQ(m.exchange(frame(5, 0, 0, c.rate), 0, SLOW), Bytes{static_cast<uint8_t>(c.accepted ? 0xAC : 0xEE)});
    const uint32_t now_at = c.accepted ? c.rate : SLOW;
    EXPECT_EQ(m.line_rate(), now_at);
    EXPECT_EQ(m.exchange({0x12}, 0, now_at), Bytes{0x5B});
    EXPECT_EQ(m.stats().rate_changes, c.accepted ? 1u : 0u);
    EXPECT_EQ(m.stats().refused_rate_changes, c.accepted ? 0u : 1u);
  }
}

// Runs the model until `until`, following the times it asks to be woken at.
void run_until(ModuleModel& m, double until) {
  for (double t = m.advance(0); t != 0 && t <= until;) {
    double next = m.advance(t);
    if (next <= t) break;
    t = next;
  }
}

TEST(SimModelTiming, ABytePairTakesTwentyBitsAndTwoTurnaroundsAtAnyRate) {
  for (uint32_t rate : {115200u, 921600u, 2000000u, 3000000u, 4000000u}) {
    SCOPED_TRACE(rate);
    SimConfig cfg = config(PeerKind::bridge);
    cfg.timing = true;
    cfg.latency_ms = 1.0;
    cfg.bridge_max_rate = 4000000;
    ModuleModel m(cfg);
    if (rate != SLOW) {
      m.receive(frame(5, 0, 0, rate).data(), 13, 0, SLOW);
      run_until(m, 1.0);
      ASSERT_EQ(m.take_output(1.0), Bytes{0xAC});
    }
    const double wire_before = m.stats().wire_s;
    // The sync byte goes in after the line turned round (an answer went out
    // last), and its answer comes back after another turnaround.
    const double t0 = 2.0, bit10 = 10.0 / rate;
    const double due = t0 + (rate != SLOW ? 0.001 : 0) + bit10 + 0.001 + bit10;
    m.receive(Bytes{0x12}.data(), 1, t0, rate);
    run_until(m, t0 + 1.0);
    EXPECT_EQ(m.next_output(due - 1e-7), nullptr);
    EXPECT_EQ(m.take_output(due + 1e-7), Bytes{0x5B});
    EXPECT_NEAR(m.stats().wire_s - wire_before, 2 * bit10, 1e-12);
  }
}

TEST(SimModelFaults, CorruptedReadDataReachesTheTool) {
  SimConfig cfg = config(PeerKind::bridge);
  cfg.faults.corrupt_read_data_at = 6;  // data bytes only, counted across reads
  ModuleModel m(cfg);
  const Bytes data = {0x10, 0x20, 0x30, 0x40};
  Bytes wr = frame(3, 4, 0xE0014, 0);
  ASSERT_EQ(m.exchange(wr, 0, SLOW), Bytes{0xAC});
  ASSERT_EQ(m.exchange(data, 0, SLOW), Bytes{0xAC});
  EXPECT_EQ(m.exchange(frame(2, 4, 0xE0014, 0), 0, SLOW), (Bytes{0xAC, 0x10, 0x20, 0x30, 0x40}));
  EXPECT_EQ(m.exchange(frame(2, 4, 0xE0014, 0), 0, SLOW), (Bytes{0xAC, 0x10, 0xDF, 0x30, 0x40}));
  EXPECT_EQ(m.exchange(frame(2, 4, 0xE0014, 0), 0, SLOW), (Bytes{0xAC, 0x10, 0x20, 0x30, 0x40}));
  EXPECT_EQ(m.memory(0xE0014, 4), data) << "only the answer is hit, not the chip's memory";
}

TEST(SimModelFaults, WeakCellLeavesTheLastByteOfAWindowInvertedBehindASuccess) {
  SimConfig cfg = config(PeerKind::builtin_uart, true);
  cfg.faults.corrupt_flash_write_at = 2;
  ModuleModel m(cfg);
  Uart uart{m, FAST};
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(uart.command(6, 8, 0x0000, data), u32_be(9));
  EXPECT_EQ(uart.command(6, 8, 0x8000, data), u32_be(9)) << "the programmer reports success";
  const Bytes& f = m.flash();
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), data);
  Bytes hit = data;
  hit[7] = static_cast<uint8_t>(~hit[7]);
  EXPECT_EQ(Bytes(f.begin() + 0x8000, f.begin() + 0x8008), hit);
  // A read-back shows it.
  EXPECT_EQ(uart.command(7, 8, 0x8000), u32_be(9));
  EXPECT_EQ(uart.read_block(0xE0014, 8), hit);
}

// An erase of any run of 4 KiB sectors takes its share of the 64 KiB time
// and touches nothing around it.
TEST(SimModelFlash, PartialEraseIsPerSectorAndTimedProRata) {
  struct Case {
    uint32_t start, length;
    double busy_s;
  };
  const Case cases[] = {
      {0x3000, 0x1000, 0.150 * 4096 / 65536},
      {0x7000, 0x3000, 0.150 * 12288 / 65536},
      {0x00000, 0x100000, 0.150 * 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ModuleModel m(config(PeerKind::builtin_uart, true));
    m.set_flash(0, Bytes(0x100000, 0x00));
    Uart uart{m, FAST};
    EXPECT_EQ(uart.command(8, c.length, c.start), u32_be(9));
    EXPECT_NEAR(m.stats().flash_busy_s, c.busy_s, 1e-12);
    const Bytes& f = m.flash();
    for (uint32_t a = 0; a < f.size(); a += 0x800) {
      const bool inside = a >= c.start && a < c.start + c.length;
      ASSERT_EQ(f[a], inside ? 0xFF : 0x00) << std::hex << a;
    }
  }
}

TEST(SimModelStats, ConsoleTextDownTheLineIsStrayAndUnanswered) {
  const std::string text = "Chip id 1502a0\n\r>Waiting for chip permission...\n\r";
  const Bytes bytes(text.begin(), text.end());
  ModuleModel m(config(PeerKind::bridge));
  EXPECT_TRUE(m.exchange(bytes, 0, SLOW).empty());
  EXPECT_EQ(m.stats().stray_bytes, bytes.size());
  // At a rate the module does not run at, the same text is line noise, not stray.
  EXPECT_TRUE(m.exchange(bytes, 0, FAST).empty());
  EXPECT_EQ(m.stats().stray_bytes, bytes.size());
  EXPECT_EQ(m.stats().ignored_bytes, bytes.size());
  EXPECT_EQ(m.exchange(frame(0, 0, 0x13F4, 0), 0, SLOW), (Bytes{0xAC, 0, 0, 0, 1}));
  EXPECT_EQ(m.stats().frames, 1u);
}

}  // namespace
