// What a person sees on a terminal: the real orvex_flash in a window of a
// real terminal emulator (tmux) against a simulated module with wire timing,
// the screen read while it works and after it ends: the counter with its
// rate and time left, and every line the run wrote still there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "orvex_sim/simulator.h"
#include "support/e2e_fixtures.h"
#include "support/test_support.h"

namespace {

namespace sim = orvex_sim;

bool tmux_found() { return tsup::run_process({"tmux", "-V"}).exit_status == 0; }

// One tmux server of the test's own, 100 columns wide, running one command
// in one window; the window stays after the command ended, for the last look.
class Screen {
 public:
  Screen(const std::string& cwd, const std::string& command)
      : socket_("orvex-screen-" + std::to_string(getpid()) + "-" + std::to_string(++count_)) {
    tmux({"new-session", "-d", "-x", "100", "-y", "60", "-c", cwd, command + "; echo \"EXIT=$?\"; sleep 600"});
  }
  ~Screen() { tmux({"kill-server"}); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The window's lines as shown, trailing blanks dropped.
  std::vector<std::string> lines() {
    std::istringstream in(tmux({"capture-pane", "-p"}).out);
    std::vector<std::string> shown;
    for (std::string line; std::getline(in, line);) {
      line.erase(line.find_last_not_of(' ') + 1);
      shown.push_back(line);
    }
    while (!shown.empty() && shown.back().empty()) shown.pop_back();
    return shown;
  }
  // Samples the screen every 50 ms until `seen` holds for it; the lines of
  // that sample, or empty after timeout_ms.
  template <class Pred>
  std::vector<std::string> wait_for(Pred seen, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      std::vector<std::string> shown = lines();
      if (seen(shown)) return shown;
      usleep(50 * 1000);
    }
    return {};
  }

 private:
  tsup::RunResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return tsup::run_process(args);
  }
  static inline int count_ = 0;
  std::string socket_;
};

// The first line at or after `from` that starts with `prefix`; -1 if none.
int line_starting(const std::vector<std::string>& shown, const std::string& prefix, int from = 0) {
  for (int i = from; i < static_cast<int>(shown.size()); ++i)
    if (shown[i].rfind(prefix, 0) == 0) return i;
  return -1;
}

// What the window shows, for a failure message.
std::string text_of(const std::vector<std::string>& shown) {
  std::string t;
  for (const std::string& l : shown) t += l + "\n";
  return t;
}

const std::string PERCENT = ">Complete Percentage = ";

// The percentage counter is on screen right under the line that began the
// phase, and it is the phase's last line so far.
bool counting(const std::vector<std::string>& shown, const std::string& phase) {
  int start = line_starting(shown, phase);
  return start >= 0 && start + 2 == static_cast<int>(shown.size()) && shown[start + 1].rfind(PERCENT, 0) == 0;
}

bool ended(const std::vector<std::string>& shown) { return line_starting(shown, "EXIT=") >= 0; }

// A firmware tree with a three-window image and a bridge with wire timing
// published as COM9; the tool run on the terminal from the tree's working
// folder.
struct TerminalRun : tsup::FirmwareTree {
  std::unique_ptr<sim::Simulator> module;
  std::unique_ptr<Screen> screen;

  explicit TerminalRun(const sim::Faults& faults = {}) : tsup::FirmwareTree(tsup::make_image(3 * tsup::WINDOW, 21)) {
    sim::SimConfig cfg = module_config(sim::PeerKind::bridge);
    cfg.timing = true;
    cfg.faults = faults;
    module = std::make_unique<sim::Simulator>(cfg);
    tsup::start_peer(*module);
  }
  void start(const std::string& options) {
    screen = std::make_unique<Screen>(
        cwd, "ORVEX_PORT_DIR='" + ports.path() + "' '" + ORVEX_FLASH_BIN + "' -port 9 -no_wait " + options);
  }
};

class TerminalScreen : public testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_found()) GTEST_SKIP() << "tmux is not installed (Debian package tmux)";
  }
};

TEST_F(TerminalScreen, WritingShowsTheCounterAndEveryLineStays) {
  TerminalRun run;
  run.start("");
  std::vector<std::string> during = run.screen->wait_for(
      [](const auto& s) { return counting(s, ">Start programming.."); }, 30000);
  ASSERT_FALSE(during.empty()) << text_of(run.screen->lines());
  // The counter also tells the bytes per second and the time left: the
  // module's line (500000 baud, 10 bits a byte) carries under 49 KiB/s.
  std::smatch m;
  static const std::regex counter(R"(>Complete Percentage = (33|66|100)%\.  ([0-9]+\.[0-9]) KiB/s, ([0-9]+) s left)");
  ASSERT_TRUE(std::regex_match(during.back(), m, counter)) << during.back();
  EXPECT_GT(std::stod(m[2]), 1.0) << during.back();
  EXPECT_LT(std::stod(m[2]), 49.0) << during.back();
  EXPECT_LE(std::stoi(m[3]), 30) << during.back();

  std::vector<std::string> shown = run.screen->wait_for(ended, 30000);
  ASSERT_FALSE(shown.empty()) << text_of(run.screen->lines());
  // Every line the run wrote is still there, in order; the counter gave way
  // to "Done".
  const std::vector<std::string> expected = {"(WARN)Default PATH for image file will be used.",
                                             "Firmware image file has been opened:",
                                             std::string("        \"") + tsup::IMAGE_REL + "\"",
                                             "Flash ID 1440ef",
                                             "(APP)(INFO)Flash Size 8 Mb",
                                             ">Start erasing...",
                                             "Done",
                                             "#Erase time = ",
                                             ">Start programming..",
                                             "Done",
                                             "#Programming time =",
                                             "Image downloaded successfully.",
                                             ">>This task finished after ",
                                             "EXIT=0"};
  std::vector<std::string> written;
  for (int i = line_starting(shown, expected[0]); i >= 0 && i < static_cast<int>(shown.size()); ++i)
    if (!shown[i].empty()) written.push_back(shown[i]);
  ASSERT_EQ(written.size(), expected.size()) << text_of(shown);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(written[i].rfind(expected[i], 0), 0u) << "line " << i << ":\n" << text_of(shown);
  EXPECT_EQ(line_starting(shown, PERCENT), -1) << text_of(shown);
}

TEST_F(TerminalScreen, FailedWriteKeepsTheCounterAndTheError) {
  // A data byte of the second window damaged on its way: the module refuses
  // that window.
  sim::Faults faults;
  faults.corrupt_data_byte_at = 4100 + tsup::WINDOW + 2000;
  TerminalRun run(faults);
  run.start("");
  ASSERT_FALSE(run.screen->wait_for([](const auto& s) { return counting(s, ">Start programming.."); }, 30000).empty())
      << text_of(run.screen->lines());

  std::vector<std::string> shown = run.screen->wait_for(ended, 30000);
  ASSERT_FALSE(shown.empty()) << text_of(run.screen->lines());
  int start = line_starting(shown, ">Start programming..");
  ASSERT_GE(start, 0) << text_of(shown);
  // How far it got stays in view, the error under it.
  EXPECT_EQ(line_starting(shown, PERCENT + "33%.", start), start + 1) << text_of(shown);
  EXPECT_GT(line_starting(shown, "[ERR]Error Writing Image", start), start + 1) << text_of(shown);
  EXPECT_EQ(line_starting(shown, "Image downloaded successfully."), -1) << text_of(shown);
  EXPECT_GE(line_starting(shown, "EXIT=244"), 0) << text_of(shown);
}

TEST_F(TerminalScreen, VerifyShowsItsCounterAndTheSuccessLine) {
  TerminalRun run;
  run.start("-verify");
  ASSERT_FALSE(run.screen->wait_for([](const auto& s) { return counting(s, ">Start verifying.."); }, 40000).empty())
      << text_of(run.screen->lines());

  std::vector<std::string> shown = run.screen->wait_for(ended, 30000);
  ASSERT_FALSE(shown.empty()) << text_of(run.screen->lines());
  int verifying = line_starting(shown, ">Start verifying..");
  ASSERT_GE(verifying, 0) << text_of(shown);
  EXPECT_EQ(line_starting(shown, "Done", verifying), verifying + 1) << text_of(shown);
  EXPECT_EQ(line_starting(shown, "#Verify time =", verifying), verifying + 2) << text_of(shown);
  EXPECT_GT(line_starting(shown, "Image downloaded successfully.", verifying), verifying + 2) << text_of(shown);
  EXPECT_GE(line_starting(shown, "EXIT=0"), 0) << text_of(shown);
}

}  // namespace
