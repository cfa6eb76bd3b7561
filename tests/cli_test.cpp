// The entry point: argument scan, banner, the task slot, the closing pause
// and the exit status.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/cli.h"
#include "common/status.h"
#include "support/test_support.h"

namespace {

// Each line ends in \n\r\r, and the tests compare captured output byte for byte, so changing the
// framing or the line endings fails every test that starts with BANNER.
const std::string BANNER =
    "********************************************\n\r\r"
    "*  >Programmer for ORVEX310 SPI Flash<     *\n\r\r"
    "*  orvex_flash - serial flash programmer   *\n\r\r"
    "********************************************\n\r\r";
// Printed after the task only when -no_wait is absent; the binary test looks for it as the very
// end of standard output.
const std::string PAUSE = "Press any key to continue . . . \n";

// argv as the program gets it, with the program name first.
struct Argv {
  // The program name comes first, as argv[0]; ptrs point into the strings held by store, so store
  // must not grow after construction, and the closing nullptr makes argv[argc] null.
  explicit Argv(const std::vector<std::string>& args) : store{"orvex_flash"} {
    store.insert(store.end(), args.begin(), args.end());
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(store.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> store;
  std::vector<char*> ptrs;
};

TEST(Banner, FourFramedLines) {
  testing::internal::CaptureStdout();
  print_banner();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), BANNER);
}

// Globals, because app_main takes a plain function that cannot capture: the task records the port
// it was handed and returns whatever status the test set beforehand.
uint8_t seen_port;
int8_t task_status;
int8_t recording_task(uint8_t port) {
  seen_port = port;
  std::fputs("task\n", stdout);
  return task_status;
}

TEST(AppMain, RunsTheTaskAndReturnsItsStatusSignExtended) {
  for (int8_t status : {QD_OK, QD_ERR_SYNC, QD_ERR_PORT, QD_ERR_FAIL}) {
    SCOPED_TRACE(static_cast<int>(status));
    task_status = status;
    seen_port = 0;
    // -port 12 must reach the task as 12, and -no_wait leaves out the pause, so the output is just
    // the banner and the task line.
    Argv a({"-port", "12", "-no_wait"});
    testing::internal::CaptureStdout();
    int rc = app_main(a.argc(), a.argv(), recording_task);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), BANNER + "task\n");
    EXPECT_EQ(rc, status);
    EXPECT_EQ(seen_port, 12);
  }
}

// For input xyz the pause consumes only the x, so the next getc gives y; with empty or closed
// standard input it returns at once, under 500 ms, and the next read gives EOF. The task returns
// QD_ERR_PORT, which comes back as -6.
TEST(AppMain, PauseTakesOneByteAndNeverWaitsOnEndOfInput) {
  struct Case {
    const char* name;
    std::string input;
    bool closed;
    int next;  // what standard input gives after the pause
  };
  const Case cases[] = {
      {"bytes", "xyz", false, 'y'},
      {"end of input", "", false, EOF},
      {"closed", "", true, EOF},
  };
  task_status = QD_ERR_PORT;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = c.closed ? std::make_unique<tsup::StdinFrom>(-1) : std::make_unique<tsup::StdinFrom>(c.input);
    Argv a({});
    testing::internal::CaptureStdout();
    tsup::Stopwatch watch;
    int rc = app_main(a.argc(), a.argv(), recording_task);
    const double took_ms = watch.ms();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), BANNER + "task\n" + PAUSE);
    EXPECT_EQ(rc, -6);
    EXPECT_LT(took_ms, 500);
    EXPECT_EQ(std::getc(stdin), c.next);
  }
}

TEST(AppMain, PauseOnTerminalWaitsForOneFreshKeyAndRestoresTerminal) {
  tsup::PtyPair tty;
  termios cooked = tsup::tty_settings(tty.slave());
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  tsup::set_tty_settings(tty.slave(), cooked);
  // Read back after setting, so the final comparison uses the flags the pty actually kept.
  cooked = tsup::tty_settings(tty.slave());
  tsup::StdinFrom in(tty.slave());
  tty.send({'a'});  // typed before the pause: does not count
  usleep(20000);
  std::thread typist([&] {
    tsup::become_peer();  // a keyboard: on time whatever the load
    usleep(150000);
    tty.send({'k'});  // one key, no Enter
  });
  task_status = QD_OK;
  Argv a({});
  testing::internal::CaptureStdout();
  tsup::Stopwatch watch;
  int rc = app_main(a.argc(), a.argv(), recording_task);
  const double wall_ms = watch.wall_ms(), took_ms = watch.ms();
  typist.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), BANNER + "task\n" + PAUSE);
  EXPECT_EQ(rc, 0);
  // The key comes 150 ms after the thread starts, so a pause that took the earlier a, or did not
  // wait, would end well under 120 ms.
  EXPECT_GE(wall_ms, 120);
  EXPECT_LT(took_ms, 3000);
  // An empty difference means every terminal setting the pause changed has been put back.
  EXPECT_EQ(tsup::settings_difference(tsup::tty_settings(tty.slave()), cooked), "");
}

// The port directory is empty, so opening COM5 fails in qd_uart_init and the task status is -6.
// The 20 s timeout turns a pause that blocks on standard input into a failure instead of a hang.
TEST(Binary, ExitStatusIsTheTaskStatusSignExtended) {
  tsup::TempDir no_ports;
  struct Case {
    std::vector<std::string> args;
    bool pause;
  };
  const Case cases[] = {
      {{"-no_wait", "-port", "5"}, false}, {{"-port", "5"}, true},  // no standard input: the pause must not hang
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{ORVEX_FLASH_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    tsup::RunOptions opts;
    opts.env = {"ORVEX_PORT_DIR=" + no_ports.path()};
    opts.timeout_ms = 20000;
    tsup::RunResult r = tsup::run_process(argv, opts);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 250);  // -6 as the shell sees it
    EXPECT_EQ(r.out.rfind(BANNER, 0), 0u);
    EXPECT_NE(r.out.find("(APP)(ERR)[qd_uart_init]["), std::string::npos);
    // The pause counts only if PAUSE is the last thing on standard output.
    bool paused = r.out.size() >= PAUSE.size() && r.out.compare(r.out.size() - PAUSE.size(), PAUSE.size(), PAUSE) == 0;
    EXPECT_EQ(paused, c.pause);
  }
}

}  // namespace
