// The simulated module's line at any rate: rates read exactly from the
// pseudo-terminal, a module started as a killed run left it, and the
// orvex_sim switches with the statistics they report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <thread>

#include "orvex_sim/simulator.h"
#include "support/sim_tool_side.h"
#include "support/test_support.h"

using namespace simtest;
using orvex_sim::PeerKind;
using orvex_sim::SimConfig;
using orvex_sim::Simulator;

namespace {

// Each entry differs from the rate before it, starting from 115200, so every pass changes the
// rate. Each change is sent and acknowledged at the old rate. Until the tool follows, a byte sent
// at the old rate draws no answer. A register read then confirms the line works at the new rate.
TEST(SimLineRates, BridgeFollowsEveryRateTheToolSetsExactly) {
  SimConfig cfg;
  // The default maximum is 3000000, and the model test shows a higher rate is refused with 0xEE,
  // so this is raised for the 4000000 step to pass.
  cfg.bridge_max_rate = 4000000;
  Simulator sim(cfg);
  sim.start();
  ToolSide tool(sim.tty_path());
  uint32_t at = 115200;
  for (uint32_t rate : {921600u, 2000000u, 3000000u, 4000000u, 115200u}) {
    SCOPED_TRACE(rate);
    tool.send(frame(5, 0, 0, rate));
    ASSERT_EQ(tool.recv(1), Bytes{0xAC});
    // Waiting until the simulator is idle makes sure the acknowledged change has been applied
    // before line_rate is read.
    ASSERT_TRUE(sim.wait_idle());
    EXPECT_EQ(sim.line_rate(), rate);
    // Still at the old rate: garbage to the bridge.
    if (at != rate) {
      // The simulator is already at the new rate, so this byte is noise to the bridge; it is
      // counted in ignored_bytes and draws no answer.
      tool.send({0x12});
      EXPECT_TRUE(tool.extra(80).empty());
    }
    tool.set_rate(rate);
    at = rate;
    EXPECT_EQ(tool.read_reg(0x1000), 0x1002A0u);
  }
  // Five rates in the list, each differing from the one before it, give five lost sync bytes.
  EXPECT_EQ(sim.stats().ignored_bytes, 5u);  // one sync byte per change
  EXPECT_EQ(sim.stats().malformed_frames, 0u);
}

// For each peer kind, the pseudo-terminal, the line and the chip all begin where a run stopped at
// 500000 would have left them. Only the built-in UART has its programmer already running.
TEST(SimLineRates, ModuleStartedAsAKilledRunLeftItAnswersOnlyAtTheFastRate) {
  for (PeerKind kind : {PeerKind::bridge, PeerKind::builtin_uart}) {
    const bool bridge = kind == PeerKind::bridge;
    SCOPED_TRACE(bridge ? "bridge" : "built-in UART");
    SimConfig cfg;
    cfg.kind = kind;
    cfg.start_left_fast = true;
    Simulator sim(cfg);
    sim.start();
    {
      // The port's own settings are where the killed run left them.
      int fd = open(sim.tty_path().c_str(), O_RDWR | O_NOCTTY);
      ASSERT_GE(fd, 0);
      termios t{};
      ASSERT_EQ(tcgetattr(fd, &t), 0);
      // The speed is read from the port itself, before any tool sets it, so it shows the start
      // state that start_left_fast gives.
      EXPECT_EQ(cfgetospeed(&t), speed_t{B500000});
      close(fd);
    }
    ToolSide tool(sim.tty_path(), bridge);
    tool.send({0x12});
    // The tool has not yet moved to 500000, so this byte draws no answer.
    EXPECT_TRUE(tool.extra(80).empty());
    tool.set_rate(500000);
    tool.send({0x12});
    EXPECT_EQ(tool.recv(1), Bytes{static_cast<uint8_t>(bridge ? 0x5B : 0x5A)});
    // The state register reads 9 when a programmer runs, as in the programmer tests; the bridge
    // has none running and reads 0.
    EXPECT_EQ(tool.read_reg(0x108C), bridge ? 0u : 9u);
    EXPECT_EQ(sim.programmer_running(), !bridge);
  }
}

// orvex_sim in the background; its statistics file is read after SIGTERM.
std::string run_sim_until_done(std::vector<std::string> args, const std::function<void(const std::string&)>& use) {
  int out[2];
  if (pipe(out) != 0) return "";
  // The child's standard output becomes the pipe, so the first line the simulator prints is read
  // by the parent.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    std::string bin = ORVEX_SIM_BIN;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // This is reached only if execv fails; the parent then reads EOF, never calls use, and gets
    // "127".
    _exit(127);
  }
  // The parent must close its copy of the write end, or the read below would never see EOF if the
  // child exits without a newline.
  close(out[1]);
  std::string ready;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') ready += c;
  close(out[0]);
  const std::string key = "ready tty=";
  // The path runs from the key to the next space, so "ready tty=X Y" gives "X". With no space,
  // find returns npos and substr takes the rest of the line. Any other first line skips use but
  // still stops the child.
  if (ready.rfind(key, 0) == 0) use(ready.substr(key.size(), ready.find(' ', key.size()) - key.size()));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code of "0" after SIGTERM means the simulator stopped cleanly and wrote its
  // statistics.
  return WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal";
}

TEST(SimProgramSwitches, LeftFastMaximumRateAndTheCountsInTheReport) {
  tsup::TempDir dir;
  const std::string stats = dir.file("stats.txt");
  std::string exit = run_sim_until_done({"--start-left-fast", "--bridge-max-rate", "1000000", "--stats", stats},
                                        [](const std::string& tty) {
                                          { ToolSide unused(tty); }
                                          // The empty open just above counts too, so the report
                                          // shows two port opens.
                                          ToolSide tool(tty);
                                          // The module was started left fast, so the tool must be
                                          // at 500000 before anything is answered.
                                          tool.set_rate(500000);
                                          const std::string text = "OK.\n\r";
                                          // These five console bytes arrive at the module's own
                                          // rate, so they are counted as stray bytes rather than
                                          // ignored ones.
                                          tool.send(Bytes(text.begin(), text.end()));
                                          // 2000000 is above the 1000000 maximum, so the change is
                                          // refused.
                                          tool.send(frame(5, 0, 0, 2000000));
                                          EXPECT_EQ(tool.recv(1), Bytes{0xEE});
                                          tool.send(frame(5, 0, 0, 115200));
                                          EXPECT_EQ(tool.recv(1), Bytes{0xAC});
                                          // Let the closes be seen before the module stops.
                                          std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                        });
  EXPECT_EQ(exit, "0");
  // A leading newline, with one at the end of each searched line, makes every match a whole line.
  // So "stray_bytes 5" cannot match inside "stray_bytes 50" or at the end of a longer key.
  std::string report = "\n";
  for (uint8_t b : tsup::read_file(stats)) report += static_cast<char>(b);
  for (const char* line : {"\nstray_bytes 5\n", "\nrate_changes 1\n", "\nrefused_rate_changes 1\n", "\nport_opens 2\n"})
    EXPECT_NE(report.find(line), std::string::npos) << line << report;
}

}  // namespace
