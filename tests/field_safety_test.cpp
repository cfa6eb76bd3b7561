// Every way a run can end leaves the module and the port ready for the next
// run: an interruption at any stage, a console whose reader went away, a
// closed standard output, a signal at the closing pause, and a port another
// program holds in exclusive mode. The real orvex_flash against simulated
// modules; each interrupted or broken run is followed by a run against the
// same module, not restarted, which must write the image.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvex_sim/simulator.h"
#include "support/e2e_fixtures.h"
#include "support/test_support.h"

namespace {

namespace sim = orvex_sim;
using Bytes = std::vector<uint8_t>;
using tsup::Child;
using tsup::RunResult;

// A 1 Mbit flash and an image of four windows: short timed runs.
constexpr uint32_t JEDEC_1MBIT = 0x001140EF;
constexpr size_t IMAGE_SIZE = 0x20000;

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 300 ? s.size() - 300 : 0); }

// The tool's files three levels above its working folder, and one module.
struct Rig : tsup::FirmwareTree {
  sim::PeerKind kind;
  std::unique_ptr<sim::Simulator> module;
  termios unusual{};

  Rig(sim::PeerKind peer, bool timing) : tsup::FirmwareTree(tsup::make_image(IMAGE_SIZE, 777)), kind(peer) {
    sim::SimConfig cfg = module_config(peer);
    cfg.jedec_id = JEDEC_1MBIT;
    cfg.timing = timing;
    module = std::make_unique<sim::Simulator>(cfg);
    tsup::start_peer(*module);
    unusual = tsup::give_unusual_settings(module->tty_path(), false);
  }

  // A bridge named on the command line; the built-in UART found by detection.
  std::vector<std::string> args() const {
    if (kind == sim::PeerKind::bridge) return {ORVEX_FLASH_BIN, "-port", "9", "-no_wait"};
    return {ORVEX_FLASH_BIN, "-no_wait"};
  }
  std::unique_ptr<Child> start() const { return std::make_unique<Child>(args(), run_options()); }

  bool port_free() const { return tsup::port_free(module->tty_path()); }

  bool flash_holds_image() const {
    Bytes flash = module->flash();
    return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
  }

  // The module as a fresh one: at 115200, no programmer running.
  void expect_module_ready() const {
    ASSERT_TRUE(module->wait_idle());
    EXPECT_EQ(module->line_rate(), 115200u) << "module left at another rate";
    if (kind == sim::PeerKind::builtin_uart) {
      EXPECT_FALSE(module->programmer_running());
    }
  }

  void expect_port_released() const {
    EXPECT_TRUE(tsup::same_settings(tsup::tty_settings(module->tty_path()), unusual)) << "port settings not restored";
    EXPECT_TRUE(port_free());
  }

  // The next run, against the same module, writes the image.
  void expect_rerun_writes_image() const {
    RunResult again = start()->finish(60000);
    EXPECT_EQ(again.exit_status, 0) << tail(again.out);
    EXPECT_NE(again.out.find(tsup::SUCCESS), std::string::npos);
    ASSERT_TRUE(module->wait_idle());
    EXPECT_TRUE(flash_holds_image()) << "the re-run did not write the image";
  }
};

const char* peer_name(sim::PeerKind k) { return k == sim::PeerKind::bridge ? "bridge" : "uart"; }

// ---------------------------------------------------------------------------
// Interruption: the exchange in flight ends, the shutdown puts the module
// back, the port is restored and released, one line, the signal's status.

enum class Moment { upload, after_rate_change, erase, window_3, shutdown };

struct InterruptCase {
  const char* name;
  Moment moment;
  int sig;
};

// Waits for the moment in the run; false when it never came.
bool reach(Child& tool, const Rig& rig, Moment m) {
  switch (m) {
    case Moment::upload: return tool.wait_for_output("Chip id ", 30000);
    case Moment::after_rate_change: {
      if (!tool.wait_for_output(">Waiting for chip permission...", 30000)) return false;
      // The module side moves first (bridge acknowledged, or programmer started).
      for (int i = 0; i < 3000 && rig.module->line_rate() != 500000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return rig.module->line_rate() == 500000;
    }
    case Moment::erase: return tool.wait_for_output(">Start erasing...", 30000);
    case Moment::window_3: return tool.wait_for_output(">Complete Percentage = 50%.", 30000);
    case Moment::shutdown: return tool.wait_for_output(tsup::SUCCESS, 30000);
  }
  return false;
}

class Interruption : public testing::TestWithParam<std::tuple<InterruptCase, sim::PeerKind>> {};

TEST_P(Interruption, UnwindsThroughTheShutdownAndTheNextRunWrites) {
  const auto& [c, kind] = GetParam();
  Rig rig(kind, true);
  auto tool = rig.start();
  ASSERT_TRUE(reach(*tool, rig, c.moment)) << tool->out();
  const double sent = tsup::now_s(), waited_before = tool->cpu_wait_seconds();
  tool->send_signal(c.sig);
  RunResult r = tool->finish(20000);

  // The exchange in flight and the shutdown: well within a second.
  EXPECT_LT(tsup::now_s() - sent - (r.cpu_wait_seconds - waited_before), 1.5) << "not ended in time";
  EXPECT_EQ(r.exit_status, 128 + c.sig) << tail(r.out);
  EXPECT_TRUE(tsup::ends_with(r.out, tsup::INTERRUPTED)) << tail(r.out);
  // One line says so: no failures of the layers above cascade.
  EXPECT_EQ(count_of(r.out, "ERR"), 1u) << r.out;
  if (c.moment != Moment::shutdown) {
    EXPECT_EQ(r.out.find(tsup::SUCCESS), std::string::npos);
  }
  EXPECT_EQ(r.err, "");
  rig.expect_port_released();
  rig.expect_module_ready();
  EXPECT_EQ(rig.module->stats().stray_bytes, 0u);
  EXPECT_EQ(tsup::read_file(rig.root.file(tsup::IMAGE_FILE)), rig.image) << "image file changed";

  rig.expect_rerun_writes_image();
}

INSTANTIATE_TEST_SUITE_P(Moments, Interruption,
                         testing::Combine(testing::Values(InterruptCase{"upload", Moment::upload, SIGINT},
                                                          InterruptCase{"after_rate_change", Moment::after_rate_change,
                                                                        SIGTERM},
                                                          InterruptCase{"erase", Moment::erase, SIGINT},
                                                          InterruptCase{"window_3", Moment::window_3, SIGTERM},
                                                          InterruptCase{"shutdown", Moment::shutdown, SIGINT}),
                                          testing::Values(sim::PeerKind::bridge, sim::PeerKind::builtin_uart)),
                         [](const testing::TestParamInfo<std::tuple<InterruptCase, sim::PeerKind>>& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + peer_name(std::get<1>(i.param));
                         });

// A second interruption does not wait for the unwinding: the port goes back
// at once, one line, the status of the one taken first (two sent together
// may be taken in either order).
TEST(Interruption, SecondOneReleasesThePortAtOnce) {
  Rig rig(sim::PeerKind::bridge, true);
  auto tool = rig.start();
  ASSERT_TRUE(tool->wait_for_output(">Start erasing...", 30000)) << tool->out();
  tool->send_signal(SIGTERM);
  tool->send_signal(SIGINT);
  RunResult r = tool->finish(20000);
  EXPECT_TRUE(r.exit_status == 143 || r.exit_status == 130) << r.exit_status;
  EXPECT_TRUE(tsup::ends_with(r.out, tsup::INTERRUPTED)) << tail(r.out);
  EXPECT_EQ(count_of(r.out, "ERR"), 1u) << r.out;
  rig.expect_port_released();
}

// ---------------------------------------------------------------------------
// A console whose reader went away (`| grep -m1 ...`, `| head`): the task
// runs to its end with its shutdown, and its own status is the exit status.

struct PipeCase {
  const char* name;
  const char* landmark;
  sim::PeerKind kind;
};

class BrokenPipe : public testing::TestWithParam<PipeCase> {};

TEST_P(BrokenPipe, TaskRunsToItsEnd) {
  const PipeCase& c = GetParam();
  Rig rig(c.kind, true);
  auto tool = rig.start();
  ASSERT_TRUE(tool->wait_for_output(c.landmark, 30000)) << tool->out();
  tool->close_stdout();
  RunResult r = tool->finish(60000);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(rig.module->wait_idle());
  EXPECT_TRUE(rig.flash_holds_image()) << "the task stopped halfway";
  EXPECT_EQ(rig.module->stats().stray_bytes, 0u);
  rig.expect_port_released();
  rig.expect_module_ready();
  rig.expect_rerun_writes_image();
}

INSTANTIATE_TEST_SUITE_P(Moments, BrokenPipe,
                         testing::Values(PipeCase{"chip_id_bridge", "Chip id ", sim::PeerKind::bridge},
                                         PipeCase{"chip_id_uart", "Chip id ", sim::PeerKind::builtin_uart},
                                         PipeCase{"mid_download_bridge", "Erase time", sim::PeerKind::bridge},
                                         PipeCase{"mid_download_uart", "Erase time", sim::PeerKind::builtin_uart}),
                         [](const testing::TestParamInfo<PipeCase>& i) { return std::string(i.param.name); });

// Standard input, output and error closed: no port takes their descriptors,
// so no console text goes down the line.
TEST(ClosedConsole, NothingButTheProtocolReachesTheLine) {
  Rig rig(sim::PeerKind::bridge, false);
  std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" \"$@\" <&- >&- 2>&-; echo $?"};
  for (const std::string& a : rig.args()) argv.push_back(a);
  RunResult r = tsup::run_process(argv, rig.run_options());
  EXPECT_EQ(r.out, "0\n");
  ASSERT_TRUE(rig.module->wait_idle());
  EXPECT_EQ(rig.module->stats().stray_bytes, 0u);
  EXPECT_TRUE(rig.flash_holds_image());
  rig.expect_port_released();
  rig.expect_module_ready();
}

// ---------------------------------------------------------------------------
// A signal while the closing pause holds the terminal raw: the terminal goes
// back before the process ends.

TEST(ClosingPause, SignalRestoresTheTerminal) {
  Rig rig(sim::PeerKind::bridge, false);
  tsup::PtyPair terminal;
  termios cooked = tsup::tty_settings(terminal.slave());
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  tsup::set_tty_settings(terminal.slave(), cooked);
  cooked = tsup::tty_settings(terminal.slave());

  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" -port 9 < \"$1\"", ORVEX_FLASH_BIN,
                                   terminal.slave_path()};
  Child tool(argv, rig.run_options());
  ASSERT_TRUE(tool.wait_for_output("Press any key to continue . . . ", 60000)) << tool.out();
  // The prompt comes just before the terminal is made raw.
  for (int i = 0; i < 2000 && (tsup::tty_settings(terminal.slave()).c_lflag & ICANON); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(tsup::tty_settings(terminal.slave()).c_lflag & ICANON) << "the pause did not take the terminal";
  tool.send_signal(SIGTERM);
  RunResult r = tool.finish(10000);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(tsup::settings_difference(cooked, tsup::tty_settings(terminal.slave())), "");
}

// ---------------------------------------------------------------------------
// Exclusive mode another holder set on the port stays set; the tool clears
// only what it set.

TEST(ExclusiveMode, AnotherHoldersModeStaysSet) {
  Rig rig(sim::PeerKind::bridge, false);
  int holder = open(rig.module->tty_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
  if (geteuid() != 0) {
    ioctl(holder, TIOCNXCL);
    close(holder);
    GTEST_SKIP() << "only a privileged run opens a port held exclusive";
  }
  RunResult r = rig.start()->finish(60000);
  EXPECT_EQ(r.exit_status, 0) << tail(r.out);
  int on = 0;
  EXPECT_EQ(ioctl(holder, TIOCGEXCL, &on), 0);
  EXPECT_EQ(on, 1) << "the tool cleared another holder's exclusive mode";
  ioctl(holder, TIOCNXCL);
  close(holder);

  // Set by the tool itself: cleared at its close.
  r = rig.start()->finish(60000);
  EXPECT_EQ(r.exit_status, 0);
  int fd = open(rig.module->tty_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  on = 1;
  EXPECT_EQ(ioctl(fd, TIOCGEXCL, &on), 0);
  EXPECT_EQ(on, 0);
  close(fd);
}

}  // namespace
