// A module left at 500000 baud by a run that never reached its shutdown (a
// serial bridge at 500000 or at that run's -baud rate, or a chip whose
// programmer runs with its built-in UART at 500000): the next run finds it,
// puts it back and writes the image, with the output of a healthy run. The
// real orvex_flash runs against simulated modules on pseudo-terminals.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "orvex_sim/simulator.h"
#include "programmer/programmer.h"
#include "support/e2e_fixtures.h"
#include "support/test_support.h"

namespace {

namespace sim = orvex_sim;
using Bytes = std::vector<uint8_t>;
using tsup::Child;
using tsup::RunResult;
using tsup::SUCCESS;

constexpr const char* NOTE = "module found at 500000 baud, put back to 115200\n";
constexpr uint32_t FLASH_1MBIT = 0x001140EF;  // 131072 bytes: a short erase

// The times of a run are the only numbers that differ between runs.
std::string mask_times(const std::string& out) {
  static const std::regex seconds("[0-9. ]+ sec");
  return std::regex_replace(out, seconds, "# sec");
}

// The tool's files three levels above its working folder, and ports.
struct Tree : tsup::FirmwareTree {
  explicit Tree(size_t image_size) : tsup::FirmwareTree(tsup::make_image(image_size, 4242)) {}

  std::unique_ptr<sim::Simulator> module(sim::SimConfig cfg, const char* name = "Board Bridge (COM9)") const {
    cfg.port_dir = ports.path();
    cfg.friendly_name = name;
    auto m = std::make_unique<sim::Simulator>(cfg);
    tsup::start_peer(*m);
    return m;
  }

  tsup::RunOptions options(const std::string& port_dir = "") const {
    tsup::RunOptions opts;
    opts.cwd = cwd;
    opts.env = {"ORVEX_PORT_DIR=" + (port_dir.empty() ? ports.path() : port_dir)};
    return opts;
  }

  RunResult run(const std::vector<std::string>& args, const std::string& port_dir = "") const {
    std::vector<std::string> argv = {ORVEX_FLASH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return tsup::run_process(argv, options(port_dir));
  }

  // The flash holds the image from offset 0 and is erased past it.
  bool holds_image(const sim::Simulator& m) const {
    Bytes flash = m.flash();
    Bytes want(flash.size(), 0xFF);
    std::copy(image.begin(), image.end(), want.begin());
    return flash == want;
  }
};

const std::vector<std::string> BY_DETECTION = {"-no_wait"};
const std::vector<std::string> BY_PORT = {"-port", "9", "-no_wait"};

// ---------------------------------------------------------------------------
// A module found not answering at 115200: by detection's probe and by the
// first command frame of a port given with -port. The run's stdout is a
// healthy run's, byte for byte.

enum class By { detection, port, device };

struct FoundCase {
  const char* name;
  sim::PeerKind kind;
  By by;
  uint32_t left_at;  // the rate a killed run left the module at; 0: the first frame is lost instead
  const char* baud;  // a -baud value for both runs, or none
  const char* err;
};

// The arguments of a run against `m`, the way the case names its port.
std::vector<std::string> found_args(const FoundCase& c, const sim::Simulator& m) {
  std::vector<std::string> args;
  if (c.by == By::port) args = {"-port", "9"};
  if (c.by == By::device) args = {"-device", m.tty_path()};
  if (c.baud) args.insert(args.end(), {"-baud", c.baud});
  args.push_back("-no_wait");
  return args;
}

class FoundElsewhere : public testing::TestWithParam<FoundCase> {};

TEST_P(FoundElsewhere, PutBackAndWrittenAsAHealthyRun) {
  const FoundCase& c = GetParam();
  Tree tree(40000);

  // A port given by number or device is taken for a serial bridge's, so a
  // healthy built-in UART given so fails at its chip id read; past the
  // bring-up the output never names the peer, so a healthy bridge's run
  // stands for it.
  sim::SimConfig healthy_cfg;
  healthy_cfg.kind = c.by != By::detection ? sim::PeerKind::bridge : c.kind;
  std::string healthy_out;
  {
    auto healthy = tree.module(healthy_cfg);
    RunResult r = tree.run(found_args(c, *healthy));
    ASSERT_EQ(r.exit_status, 0) << r.out;
    healthy_out = mask_times(r.out);
  }

  sim::SimConfig cfg;
  cfg.kind = c.kind;
  cfg.start_left_fast = c.left_at != 0;
  if (c.left_at != 0) cfg.left_fast_rate = c.left_at;
  // The third byte of the first frame is its checksum: the frame is dropped.
  if (c.left_at == 0) cfg.faults.corrupt_received_byte_at = 3;
  auto module = tree.module(cfg);
  const termios before = tsup::give_unusual_settings(module->tty_path(), false);
  RunResult r = tree.run(found_args(c, *module));
  module->wait_idle();

  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(mask_times(r.out), healthy_out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(tree.holds_image(*module)) << "flash does not hold the image";
  EXPECT_EQ(module->line_rate(), 115200u) << "module not left in its starting state";
  EXPECT_TRUE(tsup::same_settings(tsup::tty_settings(module->tty_path()), before)) << "port settings not restored";
  sim::Stats st = module->stats();
  EXPECT_EQ(st.stray_bytes, 0u);
  EXPECT_EQ(st.malformed_frames, c.left_at != 0 ? 0u : 1u);
}

constexpr const char* NOTE_2M = "module found at 2000000 baud, put back to 115200\n";
constexpr const char* NOTE_3M = "module found at 3000000 baud, put back to 115200\n";

INSTANTIATE_TEST_SUITE_P(
    Modules, FoundElsewhere,
    testing::Values(
        FoundCase{"bridge_left_fast_by_detection", sim::PeerKind::bridge, By::detection, 500000, nullptr, NOTE},
        FoundCase{"bridge_left_fast_by_port", sim::PeerKind::bridge, By::port, 500000, nullptr, NOTE},
        FoundCase{"bridge_left_fast_by_device", sim::PeerKind::bridge, By::device, 500000, nullptr, NOTE},
        FoundCase{"builtin_uart_left_fast_by_detection", sim::PeerKind::builtin_uart, By::detection, 500000, nullptr,
                  NOTE},
        FoundCase{"builtin_uart_left_fast_by_port", sim::PeerKind::builtin_uart, By::port, 500000, nullptr, NOTE},
        FoundCase{"bridge_lost_first_frame_by_port", sim::PeerKind::bridge, By::port, 0, nullptr, ""},
        // A killed -baud run leaves the bridge at its rate: the same command again finds it.
        FoundCase{"bridge_left_at_baud_by_detection", sim::PeerKind::bridge, By::detection, 2000000, "2000000",
                  NOTE_2M},
        FoundCase{"bridge_left_at_baud_by_port", sim::PeerKind::bridge, By::port, 2000000, "2000000", NOTE_2M},
        FoundCase{"bridge_left_fast_with_baud_by_device", sim::PeerKind::bridge, By::device, 500000, "2000000", NOTE},
        // A port named by the user tries every rate -baud usually takes: any
        // re-run finds the bridge a killed -baud run left.
        FoundCase{"bridge_left_at_baud_by_port_without_it", sim::PeerKind::bridge, By::port, 2000000, nullptr, NOTE_2M},
        FoundCase{"bridge_left_at_baud_by_device_without_it", sim::PeerKind::bridge, By::device, 3000000, nullptr,
                  NOTE_3M},
        FoundCase{"bridge_left_at_baud_by_port_with_another", sim::PeerKind::bridge, By::port, 2000000, "3000000",
                  NOTE_2M}),
    [](const testing::TestParamInfo<FoundCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// A run killed (SIGKILL: no shutdown at all) at a point of the download, then
// a re-run against the same module, not restarted: it writes the image.

enum class KillAt { upload, rate_change, erase, window_3 };

struct KillCase {
  const char* name;
  sim::PeerKind kind;
  KillAt at;
  bool rerun_by_port;
  bool left_fast;  // the kill leaves the module at 500000
};

class KilledRun : public testing::TestWithParam<KillCase> {};

// Waits for the module's side of the line to run at `rate`.
bool wait_for_rate(const sim::Simulator& m, uint32_t rate, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (m.line_rate() != rate) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST_P(KilledRun, ReRunWritesTheImage) {
  const KillCase& c = GetParam();
  // 100000 bytes: four 32 KiB windows.
  Tree tree(100000);
  sim::SimConfig cfg;
  cfg.kind = c.kind;
  cfg.timing = true;  // a run of seconds, to land in its parts
  cfg.jedec_id = FLASH_1MBIT;
  auto module = tree.module(cfg);

  std::vector<std::string> argv = {ORVEX_FLASH_BIN};
  argv.insert(argv.end(), BY_DETECTION.begin(), BY_DETECTION.end());
  Child first(argv, tree.options());
  switch (c.at) {
    case KillAt::upload: ASSERT_TRUE(first.wait_for_output("Chip id 1502a0\n", 30000)) << first.out(); break;
    case KillAt::rate_change: ASSERT_TRUE(wait_for_rate(*module, 500000, 30000)); break;
    case KillAt::erase: ASSERT_TRUE(first.wait_for_output(">Start erasing...\n", 30000)) << first.out(); break;
    case KillAt::window_3:
      ASSERT_TRUE(first.wait_for_output(">Complete Percentage = 50%.", 30000)) << first.out();
      break;
  }
  first.send_signal(SIGKILL);
  RunResult killed = first.finish(10000);
  ASSERT_EQ(killed.term_signal, SIGKILL);
  module->wait_idle();
  ASSERT_EQ(module->line_rate(), c.left_fast ? 500000u : 115200u) << "the kill did not land where intended";
  ASSERT_FALSE(tree.holds_image(*module));

  // Nobody re-runs within a quarter of a second: a frame the kill cut short
  // is given up by the module meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RunResult r = tree.run(c.rerun_by_port ? BY_PORT : BY_DETECTION);
  module->wait_idle();
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_NE(r.out.find(SUCCESS), std::string::npos) << r.out;
  EXPECT_EQ(r.err, c.left_fast ? NOTE : "");
  EXPECT_TRUE(tree.holds_image(*module)) << "flash does not hold the image";
  EXPECT_EQ(module->line_rate(), 115200u);
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledRun,
    testing::Values(KillCase{"bridge_at_upload", sim::PeerKind::bridge, KillAt::upload, true, false},
                    KillCase{"bridge_after_rate_change", sim::PeerKind::bridge, KillAt::rate_change, false, true},
                    KillCase{"bridge_in_erase", sim::PeerKind::bridge, KillAt::erase, true, true},
                    KillCase{"bridge_in_window_3", sim::PeerKind::bridge, KillAt::window_3, false, true},
                    KillCase{"uart_at_upload", sim::PeerKind::builtin_uart, KillAt::upload, false, false},
                    KillCase{"uart_after_rate_change", sim::PeerKind::builtin_uart, KillAt::rate_change, true, true},
                    KillCase{"uart_in_erase", sim::PeerKind::builtin_uart, KillAt::erase, false, true},
                    KillCase{"uart_in_window_3", sim::PeerKind::builtin_uart, KillAt::window_3, true, true}),
    [](const testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Silent ports: the probe at 500000 costs each at most one more time-out, and
// all a silent port ever receives from detection is the sync byte, once at
// each rate.

TEST(SilentPorts, CostAtMostTwoProbeTimeOutsAndSeeOnlyTheSyncByte) {
  Tree tree(4000);
  auto module = tree.module({});
  tsup::TempDir crowded;
  std::filesystem::create_symlink(module->tty_path(), crowded.file("Board Bridge (COM9)"));
  const int SILENT = 3;
  std::vector<std::unique_ptr<tsup::PtyPair>> silent;
  for (int i = 0; i < SILENT; ++i) {
    silent.push_back(std::make_unique<tsup::PtyPair>());
    std::filesystem::create_symlink(silent.back()->slave_path(),
                                    crowded.file("Silent Port (COM" + std::to_string(2 + i) + ")"));
  }

  RunResult alone = tree.run(BY_DETECTION);
  ASSERT_EQ(alone.exit_status, 0) << alone.out;
  RunResult r = tree.run(BY_DETECTION, crowded.path());
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(r.err, "");

  for (int i = 0; i < SILENT; ++i) EXPECT_EQ(silent[i]->drain(), Bytes({0x12, 0x12})) << "silent port " << i;
  // Per silent port: two 100 ms time-outs and the 100 ms pause of its close,
  // with generous slack; time kept off the processor by other load left out.
  double extra = (r.seconds - r.cpu_wait_seconds) - (alone.seconds - alone.cpu_wait_seconds);
  std::printf("%d silent ports added %.3f s\n", SILENT, extra);
  EXPECT_LT(extra / SILENT, 0.3 + 0.15) << "extra seconds " << extra;
}

// A port given with -port that says nothing: the first frame, then the sync
// byte at 115200, at 500000 and at each other rate -baud usually takes, and
// today's failure lines.
TEST(SilentPorts, GivenPortThatSaysNothingFailsAsBefore) {
  Tree tree(4000);
  tsup::PtyPair line;
  std::filesystem::create_symlink(line.slave_path(), tree.ports.file("Silent Port (COM9)"));
  RunResult r = tree.run(BY_PORT);
  EXPECT_EQ(r.exit_status, 244);
  EXPECT_EQ(r.out.substr(r.out.find(">>Init Programmer")),
            ">>Init Programmer\n\r>>(ERR):Invalid chip ID = 0x00000000\n\r>>(ERR):Connect ORV3100 Dx Fail\n\r"
            "(ERR)Failed To intilize programmer\n\r");
  EXPECT_EQ(r.err, "orvex_flash: no answer from the module on COM9 (" + tree.ports.file("Silent Port (COM9)") +
                       ") at 115200 baud\n");
  const Bytes chip_id_read = {0xA5, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  Bytes want = chip_id_read;
  want.insert(want.end(), 2 + std::size(PROG_OFFERED_RATES), 0x12);
  EXPECT_EQ(line.drain(), want);
}

}  // namespace
