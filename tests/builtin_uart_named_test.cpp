// The chip's built-in UART on a port the user names (-port, -device, or a
// board of a -gang): its first frame comes back without an acknowledgement,
// the synchronisation then tells the peer kind, and the run goes on as with
// a built-in UART found by detection. A peer that answers neither way still
// fails, with the reason on standard error. The real orvex_flash against
// simulated modules and a scripted peer on pseudo-terminals.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "orvex_sim/simulator.h"
#include "support/e2e_fixtures.h"
#include "support/scripted_peer.h"
#include "support/test_support.h"

namespace {

namespace sim = orvex_sim;
using Bytes = std::vector<uint8_t>;

std::string mask_times(const std::string& out) {
  static const std::regex seconds("[0-9. ]+ sec");
  return std::regex_replace(out, seconds, "# sec");
}

// A firmware tree and simulated modules published as COM<n>.
struct Line : tsup::FirmwareTree {
  std::vector<std::unique_ptr<sim::Simulator>> modules;

  Line() : tsup::FirmwareTree(tsup::make_image(70000, 77)) {}

  sim::Simulator& add(sim::PeerKind kind, int com, const sim::Faults& faults = {}) {
    sim::SimConfig cfg = module_config(kind);
    cfg.friendly_name = std::string(kind == sim::PeerKind::bridge ? "Board Bridge" : "Chip UART") + " (COM" +
                        std::to_string(com) + ")";
    cfg.faults = faults;
    modules.push_back(std::make_unique<sim::Simulator>(cfg));
    tsup::start_peer(*modules.back());
    return *modules.back();
  }
  tsup::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), ORVEX_FLASH_BIN);
    args.push_back("-no_wait");
    tsup::RunResult r = tsup::run_process(args, run_options());
    for (auto& m : modules) m->wait_idle();
    return r;
  }
  bool holds_image(const sim::Simulator& m) const {
    Bytes f = m.flash();
    return std::equal(image.begin(), image.end(), f.begin());
  }
};

enum class Named { port, device };

std::vector<std::string> naming(Named by, const sim::Simulator& m) {
  if (by == Named::port) return {"-port", "9"};
  return {"-device", m.tty_path()};
}

class BuiltinNamed : public testing::TestWithParam<Named> {};

TEST_P(BuiltinNamed, WrittenAsIfFoundByDetection) {
  // Past the bring-up the output never names the peer: a healthy bridge's
  // run named the same way is what the user sees.
  std::string bridge_out;
  {
    Line line;
    sim::Simulator& bridge = line.add(sim::PeerKind::bridge, 9);
    tsup::RunResult r = line.run(naming(GetParam(), bridge));
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    bridge_out = mask_times(r.out);
  }
  Line line;
  sim::Simulator& uart = line.add(sim::PeerKind::builtin_uart, 9);
  tsup::TempDir logs;
  std::vector<std::string> args = naming(GetParam(), uart);
  args.insert(args.end(), {"-log", logs.file("run.jsonl")});
  tsup::RunResult r = line.run(args);

  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(mask_times(r.out), bridge_out);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(line.holds_image(uart));
  // No acknowledgement awaited after the one synchronisation, no rate
  // command ever, a chip reset at the end.
  sim::Stats st = uart.stats();
  EXPECT_EQ(st.sync_bytes, 1u);
  EXPECT_EQ(st.rate_changes, 0u);
  EXPECT_EQ(st.chip_resets, 1u);
  EXPECT_EQ(st.malformed_frames, 0u);
  EXPECT_EQ(st.stray_bytes, 0u);
  EXPECT_FALSE(uart.programmer_running());
  EXPECT_EQ(uart.line_rate(), 115200u);
  std::vector<uint8_t> log = tsup::read_file(logs.file("run.jsonl"));
  EXPECT_NE(std::string(log.begin(), log.end()).find("\"peer\":\"builtin_uart\""), std::string::npos);

  // -baud needs a serial bridge: refused once the peer is known, before the
  // programmer firmware reaches the chip.
  args = naming(GetParam(), uart);
  args.insert(args.end(), {"-baud", "921600"});
  r = line.run(args);
  EXPECT_EQ(r.exit_status, 244);
  EXPECT_TRUE(tsup::ends_with(r.out,
                              "\r(ERR)-baud 921600 needs a serial bridge: the chip's built-in UART runs at "
                              "500000 baud\n\r(ERR)Failed To intilize programmer\n\r"))
      << r.out;
  EXPECT_EQ(uart.stats().programmer_starts, 1u);
}

INSTANTIATE_TEST_SUITE_P(By, BuiltinNamed, testing::Values(Named::port, Named::device),
                         [](const testing::TestParamInfo<Named>& i) {
                           return std::string(i.param == Named::port ? "port" : "device");
                         });

TEST(BuiltinNamedGang, TwoBoardsOnTheirUarts) {
  Line line;
  sim::Simulator& a = line.add(sim::PeerKind::builtin_uart, 1);
  sim::Simulator& b = line.add(sim::PeerKind::builtin_uart, 2);
  tsup::RunResult r = line.run({"-gang", "1,2"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  for (const sim::Simulator* m : {&a, &b}) {
    EXPECT_TRUE(line.holds_image(*m));
    EXPECT_EQ(m->stats().chip_resets, 1u);
    EXPECT_EQ(m->stats().rate_changes, 0u);
  }
}

// The chip id read as the tool sends it to a port taken for a serial bridge.
const Bytes CHIP_ID_FRAME = {0xA5, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST(BuiltinNamedNeither, FailsAsBeforeWithTheReason) {
  tsup::FirmwareTree tree(tsup::make_image(4000, 5));
  const std::string failure = "\r>>(ERR):Invalid chip ID = 0x00000000\n\r>>(ERR):Connect ORV3100 Dx Fail\n\r";
  {
    // Something that answers the frame with bytes of its own and the
    // synchronisation with neither answer.
    tsup::PtyPair pty;
    tsup::ScriptedPeer peer(pty, {{13, {0x00, 0x01, 0x02, 0x03}}, {1, {0x00}}});
    tsup::RunResult r = tsup::run_process({ORVEX_FLASH_BIN, "-device", pty.slave_path(), "-no_wait"});
    Bytes received = peer.finish();
    EXPECT_EQ(r.exit_status, 244);
    EXPECT_NE(r.out.find(failure), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "orvex_flash: the chip id read on " + pty.slave_path() +
                         " was not acknowledged, and the peer answers neither as a serial bridge nor as a built-in "
                         "UART\n");
    Bytes sent = CHIP_ID_FRAME;
    sent.push_back(0x12);
    EXPECT_EQ(received, sent);
  }
  {
    // A serial bridge that refuses the first frame (one wrong byte, nothing
    // after it) fails there as before: nothing more goes down the line.
    sim::Faults faults;
    faults.wrong_ack_at_frame = 1;
    sim::SimConfig cfg = tree.module_config(sim::PeerKind::bridge);
    cfg.faults = faults;
    sim::Simulator bridge(cfg);
    tsup::start_peer(bridge);
    tsup::RunResult r = tsup::run_process({ORVEX_FLASH_BIN, "-port", "9", "-no_wait"}, tree.run_options());
    bridge.wait_idle();
    EXPECT_EQ(r.exit_status, 244);
    EXPECT_NE(r.out.find(failure), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(bridge.stats().frames, 1u);
    EXPECT_EQ(bridge.stats().sync_bytes, 0u);
  }
}

}  // namespace
