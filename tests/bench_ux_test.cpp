// The tool on the bench, end to end against simulated modules: help and
// version touch nothing, -list_ports opens nothing, -device uses the named
// device alone, a failure with a known cause says it on standard error (and
// a success says nothing there), -trace decodes the exchanges, and a
// terminal gets lines that overwrite each other cleanly.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/usage.h"
#include "orvex_sim/simulator.h"
#include "programmer/programmer.h"
#include "support/test_support.h"

namespace {

namespace sim = orvex_sim;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string BANNER = std::string(44, '*') + "\n\r\r*  >Programmer for ORVEX310 SPI Flash<     *\n\r\r";

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A firmware tree with the tool's working folder three levels down, and
// simulated modules published in a port folder of their own.
struct Bench {
  tsup::TempDir root;
  tsup::TempDir ports;
  std::string cwd;
  std::vector<std::unique_ptr<sim::Simulator>> modules;

  Bench() { cwd = sim::write_demo_workspace(root.path()); }

  sim::Simulator& add(const std::string& name, sim::PeerKind kind = sim::PeerKind::bridge, bool publish = true,
                      const std::function<void(sim::SimConfig&)>& tune = {}) {
    sim::SimConfig cfg;
    cfg.kind = kind;
    cfg.friendly_name = name;
    if (publish) cfg.port_dir = ports.path();
    if (tune) tune(cfg);
    modules.push_back(std::make_unique<sim::Simulator>(cfg));
    tsup::start_peer(*modules.back());
    return *modules.back();
  }
  std::string link(const std::string& name) const { return ports.file(name); }

  tsup::RunResult run(const std::vector<std::string>& args, const std::string& dir = "",
                      const std::vector<std::string>& prefix = {}) const {
    std::vector<std::string> argv = prefix;
    argv.push_back(ORVEX_FLASH_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    tsup::RunOptions opts;
    opts.cwd = dir.empty() ? cwd : dir;
    opts.env = {"ORVEX_PORT_DIR=" + ports.path()};
    tsup::RunResult r = tsup::run_process(argv, opts);
    for (const auto& m : modules) m->wait_idle();
    return r;
  }
};

// Nothing reached the module and nobody opened its port.
void expect_untouched(const sim::Simulator& module, const std::string& what) {
  sim::Stats st = module.stats();
  EXPECT_EQ(st.port_opens, 0u) << what;
  EXPECT_EQ(st.bytes_in + st.ignored_bytes + st.sync_bytes, 0u) << what;
}

bool flash_holds(const sim::Simulator& module, const Bytes& image) {
  Bytes flash = module.flash();
  return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
}

TEST(Usage, HelpAndVersionTouchNothing) {
  Bench bench;
  const sim::Simulator& module = bench.add("Board Bridge (COM9)");
  const std::regex version(R"(orvex_flash [0-9]+\.[0-9]+\.[0-9]+( \([0-9a-z.-]+\))?\n)");
  const std::vector<std::vector<std::string>> calls = {
      {"-h"}, {"-help"}, {"--help"}, {"/?"}, {"-port", "9", "--help", "-no_wait"}, {"-version"}, {"--version"}};
  for (const auto& args : calls) {
    SCOPED_TRACE(args.size() > 1 ? args[2] : args[0]);
    // Run from a folder without the firmware tree: no file is looked for.
    tsup::RunResult r = bench.run(args, bench.ports.path());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    const std::string& asked = args.size() > 1 ? args[2] : args[0];
    if (asked.find("version") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(r.out, version)) << r.out;
    } else {
      EXPECT_EQ(r.out, USAGE_TEXT);
    }
  }
  expect_untouched(module, "help and version");
  // Only the whole argument asks: the usage names every option.
  for (const char* option : {"-port N", "-fw_path PATH", "-no_wait", "-verify", "-verify_only", "-backup PATH",
                             "-read_flash PATH", "-retry N", "-baud N|auto", "-partial_erase", "-list_ports",
                             "-device PATH", "-trace", "-log FILE", "-gang LIST"})
    EXPECT_NE(std::string(USAGE_TEXT).find("  " + std::string(option) + " "), std::string::npos) << option;
}

TEST(ListPorts, NamesEveryPortAndOpensNone) {
  Bench bench;
  const sim::Simulator& bridge = bench.add("Board Bridge (COM9)");
  const sim::Simulator& debugger = bench.add("KAVO Virtual COM Port (COM12)");
  // Listed in byte order of the names; a name without "(COM" is no port.
  fs::create_symlink("/dev/null", bench.link("not a port"));
  tsup::RunResult r = bench.run({"-list_ports", "-port", "9"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(starts_with(r.out, BANNER)) << r.out;
  const std::string want = "Serial ports (numbers from the names in ORVEX_PORT_DIR=" + bench.ports.path() + "):\n" +
                           "  COM9   Board Bridge (COM9)  " + bench.link("Board Bridge (COM9)") + " -> " +
                           bridge.tty_path() + "\n" + "  COM12  KAVO Virtual COM Port (COM12)  " +
                           bench.link("KAVO Virtual COM Port (COM12)") + " -> " + debugger.tty_path() +
                           "  (debugger port)\n";
  EXPECT_EQ(r.out.substr(std::min(r.out.size(), r.out.find("Serial ports"))), want);
  expect_untouched(bridge, "bridge");
  expect_untouched(debugger, "debugger port");

  tsup::TempDir empty;
  tsup::RunOptions opts;
  opts.env = {"ORVEX_PORT_DIR=" + empty.path()};
  r = tsup::run_process({ORVEX_FLASH_BIN, "-list_ports"}, opts);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("):\n  none\n"), std::string::npos) << r.out;
}

TEST(Device, FlashesTheNamedDeviceAlone) {
  Bench bench;
  const sim::Simulator& listed = bench.add("Board Bridge (COM9)");
  const sim::Simulator& named = bench.add("unlisted", sim::PeerKind::bridge, false);
  const Bytes image = tsup::read_file(bench.root.file("firmware/m2m_aio.bin"));

  tsup::RunResult r = bench.run({"-device", named.tty_path(), "-no_wait"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("Detecting ports"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Image downloaded successfully."), std::string::npos) << r.out;
  EXPECT_TRUE(flash_holds(named, image));
  expect_untouched(listed, "the listed port");

  // With -port as well, -device wins and says so.
  r = bench.run({"-port", "9", "--device", named.tty_path(), "-no_wait"});
  EXPECT_EQ(r.exit_status, 0);
  const std::string line = "-device " + named.tty_path() + " is used, -port 9 is ignored\n\r>>Init Programmer\n\r";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  expect_untouched(listed, "the listed port, with -port");

  // No value: refused before any port is opened.
  r = bench.run({"-no_wait", "-device"});
  EXPECT_EQ(r.exit_status, 244);
  const std::string refusal =
      "\n\r\r(ERR)-device needs a value (accepted: a serial device path such as /dev/ttyUSB0, or COM9)\n\r";
  EXPECT_TRUE(r.out.size() > refusal.size() && r.out.substr(r.out.size() - refusal.size()) == refusal) << r.out;
  expect_untouched(listed, "refused -device");
  EXPECT_EQ(named.stats().port_opens, 2u);
}

// Each failure with a known cause gives its one line on standard error.
TEST(Reasons, OneLinePerCause) {
  Bench bench;
  sim::Simulator& bridge = bench.add("Board Bridge (COM9)");
  bench.add("A Silent Port (COM4)", sim::PeerKind::silent);
  const std::string bridge_name = "COM9 (" + bench.link("Board Bridge (COM9)") + ")";
  const std::string silent_name = "COM4 (" + bench.link("A Silent Port (COM4)") + ")";

  // The silent port given with -port; then found by detection (the bridge
  // held by another program, so that nothing answers).
  tsup::RunResult r = bench.run({"-port", "4", "-no_wait"});
  EXPECT_EQ(r.exit_status, 244);
  EXPECT_EQ(r.err, "orvex_flash: no answer from the module on " + silent_name + " at 115200 baud\n");

  {
    int holder = open(bridge.tty_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::string busy = "busy: another program holds " + bench.link("Board Bridge (COM9)") + " (pid " +
                             std::to_string(getpid()) + ", ";
    r = bench.run({"-port", "9", "-no_wait"});
    EXPECT_EQ(r.exit_status, 250);
    EXPECT_TRUE(starts_with(r.err, "orvex_flash: cannot open " + bridge_name + ": " + busy)) << r.err;
    r = bench.run({"-no_wait"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_TRUE(starts_with(r.err, "orvex_flash: no module answered on " + silent_name + " at 115200 baud; " +
                                       bridge_name + " did not open: " + busy))
        << r.err;
    close(holder);
  }

  // An ordinary user who may not use the port: told to join the group that
  // owns it.
  chmod(bridge.tty_path().c_str(), 0600);
  struct stat node {};
  ASSERT_EQ(stat(bridge.tty_path().c_str(), &node), 0);
  const group* owner = node.st_gid != 0 ? getgrgid(node.st_gid) : nullptr;
  const std::string group_name = owner ? owner->gr_name : "dialout";
  r = bench.run({"-port", "9", "-no_wait"}, "",
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.exit_status, 250);
  EXPECT_TRUE(starts_with(r.err, "orvex_flash: cannot open " + bridge_name +
                                     ": permission denied: add yourself to the " + group_name + " group"))
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  // Run from the firmware tree's root instead of three levels below it.
  r = bench.run({"-port", "9", "-no_wait"}, bench.root.path());
  EXPECT_EQ(r.exit_status, 244);
  const std::string tree_parent = fs::path(bench.root.path()).parent_path().parent_path().parent_path().string();
  EXPECT_EQ(r.err, "orvex_flash: the programmer firmware file " +
                       (fs::path(tree_parent) / "programmer_firmware/release/programmer_firmware.bin").string() +
                       ": no such file (paths are taken from the working folder " + bench.root.path() + ")\n");

  // A port number nobody has, and then a success: nothing on standard error.
  r = bench.run({"-port", "7", "-no_wait"});
  EXPECT_EQ(r.err,
            "orvex_flash: cannot open COM7: no such port: COM7 is not among the listed ports "
            "(orvex_flash -list_ports lists them)\n");
  r = bench.run({"-port", "9", "-no_wait"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(r.err, "");
}

// "t=<seconds> " masked.
std::string mask_times(const std::string& s) {
  static const std::regex t(R"(t=[0-9]+\.[0-9]{6} )");
  return std::regex_replace(s, t, "t=# ");
}

// A silent named port's trace after 115200 and 500000: one sync per other
// rate the tool offers.
std::string offered_syncs() {
  std::string lines;
  for (uint32_t rate : PROG_OFFERED_RATES) lines += "t=# rate=" + std::to_string(rate) + " -> sync 12 <- answer=none\n";
  return lines;
}

TEST(Trace, DecodesEachExchange) {
  struct Short {
    const char* name;
    sim::PeerKind kind;
    std::vector<std::string> args;
    std::function<void(sim::SimConfig&)> tune;
    std::string trace;
  };
  const std::string reg = " -> read_reg addr=0x00001000 len=0 value=0x00000000 <- ";
  const std::string rev = " -> read_reg addr=0x000013F4 len=0 value=0x00000000 <- ";
  const std::vector<Short> cases = {
      {"bridge, chip refused",
       sim::PeerKind::bridge,
       {"-port", "5"},
       [](sim::SimConfig& c) { c.chip_id = 0x101000; },
       "t=# rate=115200" + reg + "ack=AC answer=00 10 10 00\nt=# rate=115200" + rev + "ack=AC answer=00 00 00 01\n"},
      {"built-in UART found, chip refused",
       sim::PeerKind::builtin_uart,
       {},
       [](sim::SimConfig& c) { c.chip_id = 0x101000; },
       "t=# rate=115200 -> sync 12 <- answer=5A\nt=# rate=115200" + reg + "answer=00 10 10 00\nt=# rate=115200" + rev +
           "answer=00 00 00 01\n"},
      {"wrong acknowledgement",
       sim::PeerKind::bridge,
       {"-port", "5"},
       [](sim::SimConfig& c) { c.faults.wrong_ack_at_frame = 1; },
       "t=# rate=115200" + reg + "ack=EE\n"},
      {"silent port",
       sim::PeerKind::silent,
       {"-port", "5"},
       {},
       // No answer to the first frame: the sync byte at every rate the tool
       // offers, in case a killed run left the module fast.
       "t=# rate=115200" + reg +
           "ack=none\nt=# rate=115200 -> sync 12 <- answer=none\nt=# rate=500000 -> sync 12 <- answer=none\n" +
           offered_syncs() + "orvex_flash: no answer from the module on COM5 (<link>) at 115200 baud\n"},
  };
  for (const Short& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.add("Port (COM5)", c.kind, true, c.tune);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-trace", "-no_wait"});
    tsup::RunResult r = bench.run(args);
    std::string want = std::regex_replace(c.trace, std::regex("<link>"), bench.link("Port (COM5)"));
    EXPECT_EQ(mask_times(r.err), want);
  }

  // A whole download: one line per frame and sync byte the module saw, in
  // time order, the rate moving to 500000 after its command.
  Bench bench;
  const sim::Simulator& module = bench.add("Port (COM5)");
  tsup::RunResult r = bench.run({"-trace", "-no_wait"});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  sim::Stats st = module.stats();
  static const std::regex line(
      R"(t=([0-9]+\.[0-9]{6}) rate=(115200|500000) -> ((sync 12 <- answer=5B)|((read_reg|write_reg|read_block|write_block|set_rate) addr=0x[0-9A-F]{8} len=[0-9]+ value=[0-9A-Fx]+( data=[0-9]+)? <- ack=AC( answer=.*| data_ack=AC)?)))");
  size_t lines = 0, at = 0;
  double last = 0;
  std::string rate = "115200";
  while (at < r.err.size()) {
    size_t end = r.err.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string text = r.err.substr(at, end - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_GE(std::stod(m[1]), last) << text;
    last = std::stod(m[1]);
    EXPECT_EQ(m[2], rate) << text;
    if (text.find("set_rate") != std::string::npos)
      rate = text.find("value=500000") != std::string::npos ? "500000" : "115200";
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, st.frames + st.sync_bytes);
}

// The tool with standard output (and, when asked, standard error) on a
// pseudo-terminal; returns what the terminal received.
std::string run_on_terminal(const Bench& bench, const std::vector<std::string>& args, bool stderr_too,
                            std::string* err_pipe_text) {
  tsup::PtyPair pty;
  std::vector<std::string> argv = {ORVEX_FLASH_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string env_text = "ORVEX_PORT_DIR=" + bench.ports.path();
  char* envp[] = {env_text.data(), nullptr};
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return "";
  int null_in = open("/dev/null", O_RDONLY);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(bench.cwd.c_str()) != 0) _exit(126);
    dup2(null_in, 0);
    dup2(pty.slave(), 1);
    dup2(stderr_too ? pty.slave() : err_pipe[1], 2);
    execve(cargv[0], cargv.data(), envp);
    _exit(127);
  }
  close(null_in);
  close(err_pipe[1]);
  std::string seen;
  for (;;) {
    pollfd p[2] = {{pty.master(), POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    poll(p, 2, 100);
    char buf[4096];
    ssize_t n;
    while ((n = read(pty.master(), buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
    if (p[1].revents & POLLIN) {
      n = read(err_pipe[0], buf, sizeof buf);
      if (n > 0) err_pipe_text->append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pty.master(), buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
  while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) err_pipe_text->append(buf, static_cast<size_t>(n));
  close(err_pipe[0]);
  return seen;
}

TEST(Terminal, LinesOverwriteCleanlyAndTheEraseCounts) {
  Bench bench;
  // Wire timing: the erase of the whole flash takes over two seconds.
  bench.add("Port (COM5)", sim::PeerKind::bridge, true, [](sim::SimConfig& c) { c.timing = true; });
  const std::string erase = "\x1b[K";
  std::string err;
  std::string seen = run_on_terminal(bench, {"-port", "5", "-no_wait"}, true, &err);
  // The erase comes where new text goes over an old line, never after a
  // line's own text.
  EXPECT_NE(seen.find("\r" + erase + ">Complete Percentage = 100%."), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\r\r" + erase + "Done\t\t\t\t\t\t\r\n#Programming"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\r" + erase + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find(">Start erasing...\n\r\rErasing... 0 s" + erase), std::string::npos) << seen;
  size_t two = seen.find("\rErasing... 2 s" + erase);
  ASSERT_NE(two, std::string::npos) << seen;
  EXPECT_EQ(seen.find("\r" + erase + "Done\n\r", two), seen.find("\r" + erase, two + 1)) << seen;

  // Standard error elsewhere: no counter, nothing on it.
  seen = run_on_terminal(bench, {"-port", "5", "-no_wait"}, false, &err);
  EXPECT_EQ(seen.find("Erasing..."), std::string::npos);
  EXPECT_NE(seen.find("\r" + erase + "Done\t"), std::string::npos);
  EXPECT_EQ(err, "");
}

}  // namespace
