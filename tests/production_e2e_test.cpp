// The production line's additions: the run record written by -log, -gang
// over several simulated boards, and the pieces underneath (SHA-256, JSON
// text, the option scan). End-to-end cases run the real orvex_flash against
// simulated modules on pseudo-terminals and read the log back with a small
// JSON parser of their own.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/cli.h"
#include "common/sha256.h"
#include "orvex_sim/simulator.h"
#include "support/e2e_fixtures.h"
#include "support/json_reader.h"
#include "support/test_support.h"

namespace {

namespace sim = orvex_sim;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using tsup::file_text;
using tsup::Json;
using tsup::JsonParser;
using tsup::lines_of;
using tsup::read_log;

// The POSIX interruption handler ends the process inside the signal
// handler, where the log cannot be written. Once an interruption unwinds on
// the main thread (and calls app_write_run_log), set this to true: the
// interrupted runs must then each leave their log line.
constexpr bool INTERRUPTION_WRITES_LOG = true;

// ---------------------------------------------------------------------------
// Simulated boards

constexpr size_t IMAGE_SIZE = 40000;

Bytes make_image(size_t n) { return tsup::make_image(n, 77); }

struct BoardSetup {
  explicit BoardSetup(int c, uint32_t id = 0x1002A0) : com(c), chip_id(id) {}
  int com;
  uint32_t chip_id;
  sim::Faults faults;
  bool timing = false;
};

// A firmware tree with the image, and one simulated bridge per board
// published as COM<n>.
struct Bench {
  tsup::TempDir root;
  tsup::TempDir ports;
  std::string cwd;
  Bytes image = make_image(IMAGE_SIZE);
  std::vector<std::unique_ptr<sim::Simulator>> boards;

  explicit Bench(const std::vector<BoardSetup>& setups, size_t image_size = IMAGE_SIZE)
      : image(make_image(image_size)) {
    cwd = sim::write_demo_workspace(root.path());
    tsup::write_file(root.file("firmware/m2m_aio.bin"), image);
    for (const BoardSetup& s : setups) {
      sim::SimConfig cfg;
      cfg.port_dir = ports.path();
      cfg.friendly_name = "Board Bridge (COM" + std::to_string(s.com) + ")";
      cfg.chip_id = s.chip_id;
      cfg.faults = s.faults;
      cfg.timing = s.timing;
      cfg.flash_content = sim::FlashContent::demo;
      boards.push_back(std::make_unique<sim::Simulator>(cfg));
      tsup::start_peer(*boards.back());
    }
  }
  tsup::RunOptions options() const {
    tsup::RunOptions o;
    o.cwd = cwd;
    o.env = {"ORVEX_PORT_DIR=" + ports.path()};
    return o;
  }
  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), ORVEX_FLASH_BIN);
    args.push_back("-no_wait");
    return args;
  }
  tsup::RunResult run(const std::vector<std::string>& args) {
    tsup::RunResult r = tsup::run_process(argv(args), options());
    for (auto& b : boards) b->wait_idle();
    return r;
  }
  bool flashed(size_t i) const {
    Bytes f = boards[i]->flash();
    return std::equal(image.begin(), image.end(), f.begin());
  }
};

std::string sha_of(const Bytes& b) { return sha256_hex(b.data(), b.size()); }

// The fields every record has, whatever the ending.
void expect_common_fields(const Json& r, const std::vector<std::string>& args) {
  EXPECT_EQ(r["schema"].num(), 1);
  EXPECT_EQ(r["tool"].str(), "orvex_flash");
  EXPECT_FALSE(r["version"].str().empty());
  EXPECT_FALSE(r["host"].str().empty());
  const std::string& t = r["started_utc"].str();
  EXPECT_EQ(t.size(), 20u) << t;
  EXPECT_EQ(t.back(), 'Z');
  std::vector<std::string> given;
  for (const Json& a : r["arguments"].arr()) given.push_back(a.str());
  EXPECT_EQ(given, args);
  for (const char* step : {"bring_up", "version_report", "read", "erase", "write", "verify", "shutdown"})
    EXPECT_TRUE(r["step_s"].has(step)) << step;
}

TEST(RunLog, SuccessRefusedChipAndVerifyFailure) {
  // A download with -verify: every field as the module saw it.
  {
    Bench bench({BoardSetup(9)});
    tsup::TempDir logs;
    const std::string log = logs.file("runs.jsonl");
    const Bytes old_flash = bench.boards[0]->flash();
    std::vector<std::string> args = {"-port", "9", "-verify", "-backup", logs.file("old.bin"), "-log", log};
    tsup::RunResult res = bench.run(args);
    ASSERT_EQ(res.exit_status, 0) << res.out;
    EXPECT_EQ(res.err, "");
    std::vector<Json> recs = read_log(log);
    ASSERT_EQ(recs.size(), 1u);
    const Json& r = recs[0];
    args.push_back("-no_wait");
    expect_common_fields(r, args);
    EXPECT_EQ(r["result"].str(), "success");
    EXPECT_EQ(r["status"].num(), 0);
    EXPECT_EQ(r["exit_status"].num(), 0);
    EXPECT_TRUE(r["last_failure"].is_null());
    EXPECT_EQ(r["port"].num(), 9);
    EXPECT_EQ(r["device"].str(), bench.boards[0]->port_path());
    EXPECT_EQ(r["peer"].str(), "serial_bridge");
    EXPECT_EQ(r["chip_id"].str(), "0x1502a0");
    EXPECT_EQ(r["flash_id"].str(), "0x1440ef");
    EXPECT_EQ(r["flash_size"].num(), 1048576);
    EXPECT_EQ(r["input_firmware_version"]["firmware"].str(), "19.6.1");
    EXPECT_EQ(r["working_image_version"]["firmware"].str(), "19.5.2");
    EXPECT_EQ(r["working_image_version"]["build_date"].str(), "Nov 27 2025");
    EXPECT_EQ(r["rollback_image_version"]["min_driver"].str(), "19.2.0");
    EXPECT_EQ(r["image"]["path"].str(), "../../../firmware/m2m_aio.bin");
    EXPECT_EQ(r["image"]["size"].num(), IMAGE_SIZE);
    EXPECT_EQ(r["image"]["sha256"].str(), sha_of(bench.image));
    EXPECT_EQ(r["backup"]["sha256"].str(), sha_of(old_flash));
    EXPECT_EQ(r["backup"]["sha256"].str(), sha_of(tsup::read_file(logs.file("old.bin"))));
    EXPECT_TRUE(r["verified"].boolean());
    EXPECT_EQ(r["windows_retried"].num(), 0);
    for (const char* step : {"bring_up", "version_report", "read", "erase", "write", "verify", "shutdown"})
      EXPECT_GE(r["step_s"][step].num(), 0) << step;
    EXPECT_GE(r["step_s"]["shutdown"].num(), 0.1) << "the close's settling pause";
    EXPECT_TRUE(bench.flashed(0));
  }
  // A chip id the tool refuses: what was read, and nothing further.
  {
    Bench bench({BoardSetup(9, 0x101000)});
    tsup::TempDir logs;
    tsup::RunResult res = bench.run({"-port", "9", "-log", logs.file("l")});
    EXPECT_EQ(res.exit_status, 244);
    std::vector<Json> recs = read_log(logs.file("l"));
    ASSERT_EQ(recs.size(), 1u);
    const Json& r = recs[0];
    EXPECT_EQ(r["result"].str(), "failure");
    EXPECT_EQ(r["status"].num(), -12);
    EXPECT_EQ(r["exit_status"].num(), -12);
    EXPECT_EQ(r["chip_id"].str(), "0x151000");
    EXPECT_TRUE(r["flash_id"].is_null());
    EXPECT_TRUE(r["image"].is_null());
    EXPECT_TRUE(r["step_s"]["erase"].is_null());
    EXPECT_FALSE(r["step_s"]["bring_up"].is_null());
    EXPECT_FALSE(r["verified"].boolean());
    EXPECT_EQ(r["last_failure"].str(), "(ERR)Failed To intilize programmer");
  }
  // Verify finds the weak cell of the second window.
  {
    BoardSetup setup(9);
    setup.faults.corrupt_flash_write_at = 2;
    Bench bench({setup});
    tsup::TempDir logs;
    tsup::RunResult res = bench.run({"-port", "9", "-verify", "-log", logs.file("l")});
    EXPECT_EQ(res.exit_status, 244);
    std::vector<Json> recs = read_log(logs.file("l"));
    ASSERT_EQ(recs.size(), 1u);
    const Json& r = recs[0];
    EXPECT_EQ(r["result"].str(), "failure");
    EXPECT_FALSE(r["verified"].boolean());
    EXPECT_FALSE(r["step_s"]["verify"].is_null());
    const std::string& failure = r["last_failure"].str();
    EXPECT_EQ(failure.rfind("[ERR]Verify failed at offset 0x", 0), 0u) << failure;
    EXPECT_NE(failure.find(": 1 bytes differ"), std::string::npos) << failure;
    EXPECT_EQ(r["image"]["sha256"].str(), sha_of(bench.image));
  }
}

TEST(RunLog, RetriedWindowsAndAnUnwritableLog) {
  BoardSetup setup(9);
  setup.faults.corrupt_flash_write_at = 1;
  Bench bench({setup});
  tsup::TempDir logs;
  tsup::RunResult res = bench.run({"-port", "9", "-verify", "-retry", "2", "-log", logs.file("l")});
  ASSERT_EQ(res.exit_status, 0) << res.out;
  std::vector<Json> recs = read_log(logs.file("l"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["windows_retried"].num(), 1);
  EXPECT_TRUE(recs[0]["verified"].boolean());

  // A log in a folder that is not there: one line on stderr, the run's
  // status and its stdout as without -log.
  tsup::RunResult plain = bench.run({"-port", "9"});
  tsup::RunResult bad = bench.run({"-port", "9", "-log", logs.file("missing/l")});
  EXPECT_EQ(bad.exit_status, 0);
  EXPECT_EQ(bad.err, "-log " + logs.file("missing/l") + ": not written: No such file or directory\n");
  auto strip_times = [](const std::string& s) {
    std::string out;
    for (const std::string& l : lines_of(s)) out += l.find(" sec") == std::string::npos ? l + "\n" : "#\n";
    return out;
  };
  EXPECT_EQ(strip_times(bad.out), strip_times(plain.out));
}

TEST(RunLog, TwoRunsAtOnceGiveTwoWholeLines) {
  Bench bench({BoardSetup(1), BoardSetup(2)});
  tsup::TempDir logs;
  const std::string log = logs.file("shared.jsonl");
  // Long lines (an ignored argument is recorded too) make a torn write
  // likelier to show.
  const std::string filler(6000, 'p');
  tsup::Child a(bench.argv({"-port", "1", "-log", log, "-read_flash", logs.file("a.bin"), filler}), bench.options());
  tsup::Child b(bench.argv({"-port", "2", "-log", log, "-read_flash", logs.file("b.bin"), filler}), bench.options());
  EXPECT_EQ(a.finish(120000).exit_status, 0);
  EXPECT_EQ(b.finish(120000).exit_status, 0);
  std::vector<Json> recs = read_log(log);
  ASSERT_EQ(recs.size(), 2u);
  std::vector<double> ports = {recs[0]["port"].num(), recs[1]["port"].num()};
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<double>{1, 2}));
}

// A full disk cuts a line short: the piece is taken off again, and the stderr
// line says so; the next run's line then stands on its own. A piece nobody
// took off (a run that lost its power mid-write) gets a line end before the
// next line.
TEST(RunLog, ACutLineLeavesNoPieceForTheNextToJoin) {
  Bench bench({BoardSetup(9)});
  tsup::TempDir logs;
  {
    const std::string piece = "{\"schema\":1,\"started_u";
    tsup::write_file(logs.file("cut"), Bytes(piece.begin(), piece.end()));
    ASSERT_EQ(bench.run({"-port", "9", "-log", logs.file("cut")}).exit_status, 0);
    std::vector<std::string> lines = lines_of(file_text(logs.file("cut")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], piece);
    EXPECT_TRUE(JsonParser(lines[1]).parse_all().has_value()) << lines[1];
  }

  const std::string small = logs.file("small");
  fs::create_directory(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string log = small + "/runs.jsonl";
  ASSERT_EQ(bench.run({"-port", "9", "-log", log}).exit_status, 0);
  // Whole lines until the log's last page has less room than a line, then
  // a file that takes every other page.
  const std::string line = file_text(log);
  std::string text = line;
  while (4096 - text.size() % 4096 >= line.size() - 100 || text.size() % 4096 == 0) text += line;
  tsup::write_file(log, Bytes(text.begin(), text.end()));
  size_t room = 4096 - text.size() % 4096;
  size_t pages = (text.size() + 4095) / 4096;
  std::FILE* filler = std::fopen((small + "/filler").c_str(), "wb");
  ASSERT_NE(filler, nullptr);
  std::vector<char> page(4096, 'f');
  while (std::fwrite(page.data(), 1, page.size(), filler) == page.size() && std::fflush(filler) == 0) {
  }
  std::fclose(filler);
  ASSERT_LT(pages, 16u);

  tsup::RunResult cut = bench.run({"-port", "9", "-log", log});
  EXPECT_EQ(cut.exit_status, 0);
  const std::string prefix = "-log " + log + ": not written: only " + std::to_string(room) + " of ";
  EXPECT_EQ(cut.err.substr(0, prefix.size()), prefix) << cut.err;
  EXPECT_TRUE(tsup::ends_with(cut.err, " bytes written, taken off the file again\n")) << cut.err;
  EXPECT_EQ(file_text(log), text) << "a piece of the cut line is left";

  fs::remove(small + "/filler");
  ASSERT_EQ(bench.run({"-port", "9", "-log", log}).exit_status, 0);
  std::vector<Json> recs = read_log(log);
  EXPECT_EQ(recs.size(), text.size() / line.size() + 1);
  umount(small.c_str());
}

TEST(RunLog, InterruptedRun) {
  BoardSetup setup(9);
  setup.timing = true;
  Bench bench({setup});
  tsup::TempDir logs;
  tsup::Child tool(bench.argv({"-port", "9", "-log", logs.file("l")}), bench.options());
  ASSERT_TRUE(tool.wait_for_output(">Start programming..", 60000)) << tool.out();
  tool.send_signal(SIGINT);
  tsup::RunResult r = tool.finish(60000);
  EXPECT_EQ(r.exit_status, 130);
  std::vector<Json> recs = read_log(logs.file("l"));
  if (!INTERRUPTION_WRITES_LOG) {
    EXPECT_TRUE(recs.empty()) << "the log is written now: set INTERRUPTION_WRITES_LOG";
    return;
  }
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["result"].str(), "interrupted");
  EXPECT_EQ(recs[0]["exit_status"].num(), 130);
  EXPECT_EQ(recs[0]["last_failure"].str(), "Download interrupted");
  EXPECT_EQ(recs[0]["chip_id"].str(), "0x1502a0");
  EXPECT_FALSE(recs[0]["step_s"]["shutdown"].is_null());
}

// ---------------------------------------------------------------------------
// -gang

// The summary's row for a port: its words.
std::vector<std::string> summary_row(const std::string& out, const std::string& port) {
  size_t table = out.find("\nPort ");
  if (table == std::string::npos) return {};
  for (const std::string& l : lines_of(out.substr(table + 1))) {
    std::istringstream words(l);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (!w.empty() && w[0] == port) return w;
  }
  return {};
}

TEST(Gang, FourBoardsOneRefused) {
  Bench bench({BoardSetup(1), BoardSetup(2), BoardSetup(3, 0x101000), BoardSetup(4)});
  tsup::TempDir logs;
  const std::string log = logs.file("line.jsonl");
  tsup::RunResult r = bench.run({"-gang", "1,2,3,4", "-verify", "-log", log});
  EXPECT_EQ(r.exit_status, 244) << r.out;
  for (const char* port : {"COM1", "COM2", "COM4"}) {
    std::vector<std::string> row = summary_row(r.out, port);
    ASSERT_GE(row.size(), 6u) << port << "\n" << r.out;
    EXPECT_EQ(row[1], "success");
    EXPECT_EQ(row[4], "1502a0");
    EXPECT_EQ(row[5], "yes");
  }
  std::vector<std::string> faulty = summary_row(r.out, "COM3");
  ASSERT_GE(faulty.size(), 3u) << r.out;
  EXPECT_EQ(faulty[1] + " " + faulty[2], "failed (-12)");
  EXPECT_NE(r.out.find("\nCOM3: >>(ERR):Invalid chip ID = 0x00151000\n"), std::string::npos) << r.out;

  // One line per board in the shared log; each board's output next to it.
  std::vector<Json> recs = read_log(log);
  ASSERT_EQ(recs.size(), 4u);
  std::map<int, std::string> results;
  for (const Json& rec : recs) results[static_cast<int>(rec["port"].num())] = rec["result"].str();
  EXPECT_EQ(results, (std::map<int, std::string>{{1, "success"}, {2, "success"}, {3, "failure"}, {4, "success"}}));
  for (int com : {1, 2, 3, 4}) {
    std::string out = file_text(logs.file("line.COM" + std::to_string(com) + ".out"));
    EXPECT_NE(out.find(">>Init Programmer"), std::string::npos) << com;
  }
  for (size_t i : {0u, 1u, 3u}) EXPECT_TRUE(bench.flashed(i)) << i;

  // Every board left ready: at 115200 with its port settings back, and a
  // second gang over the same boards (the healthy ones) succeeds.
  for (auto& b : bench.boards) EXPECT_EQ(b->line_rate(), 115200u);
  tsup::RunResult again = bench.run({"-gang", "4,2,1", "-log", log});
  EXPECT_EQ(again.exit_status, 0) << again.out;
  EXPECT_EQ(read_log(log).size(), 7u);
}

// -tree: the files found from any working folder.
TEST(Tree, FilesFoundFromAnotherFolder) {
  Bench bench({BoardSetup(9)});
  tsup::RunOptions o = bench.options();
  o.cwd = bench.root.path();
  tsup::RunResult plain = tsup::run_process({ORVEX_FLASH_BIN, "-port", "9", "-no_wait"}, o);
  EXPECT_EQ(plain.exit_status, 244) << "the default tree is three levels up";
  bench.boards[0]->wait_idle();
  for (const std::string& root : {std::string("."), bench.root.path() + "/"}) {
    SCOPED_TRACE(root);
    tsup::RunResult r = tsup::run_process({ORVEX_FLASH_BIN, "-tree", root, "-port", "9", "-no_wait"}, o);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    bench.boards[0]->wait_idle();
    EXPECT_TRUE(bench.flashed(0));
  }
}

// A gang checks the files every board needs once, before any port.
TEST(Gang, MissingFilesEndTheGangBeforeAnyBoard) {
  Bench bench({BoardSetup(1), BoardSetup(2)});
  fs::remove(bench.root.file("programmer_firmware/release/programmer_firmware.bin"));
  tsup::RunResult r = bench.run({"-gang", "1,2"});
  EXPECT_EQ(r.exit_status, 244);
  EXPECT_NE(r.out.find("(ERR)-gang: the programmer firmware file \"../../../programmer_firmware/release/"
                       "programmer_firmware.bin\" does not exist\n"),
            std::string::npos)
      << r.out;
  for (auto& b : bench.boards) EXPECT_EQ(b->stats().frames + b->stats().sync_bytes, 0u) << "a board was reached";
  fs::remove(bench.root.file("firmware/m2m_aio.bin"));
  fs::create_directory(bench.root.file("firmware/m2m_aio.bin"));
  r = bench.run({"-gang", "1,2"});
  EXPECT_NE(r.out.find("(ERR)-gang: the image file \"../../../firmware/m2m_aio.bin\" is not a regular file\n"),
            std::string::npos)
      << r.out;
}

// Per-board files stay apart for every list the gang takes: two device
// paths that would make the same name, and the same port named twice.
TEST(Gang, BoardsNeverShareAFile) {
  Bench bench({BoardSetup(1), BoardSetup(2)});
  tsup::TempDir links;
  fs::create_directories(links.file("a"));
  fs::create_symlink(bench.boards[0]->tty_path(), links.file("a_b"));
  fs::create_symlink(bench.boards[1]->tty_path(), links.file("a/b"));
  tsup::RunResult r = bench.run({"-gang", links.file("a_b") + "," + links.file("a/b"), "-backup", "old.bin"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  std::vector<Bytes> backups;
  for (const auto& e : fs::directory_iterator(bench.cwd))
    if (e.path().filename().string().rfind("old.", 0) == 0) backups.push_back(tsup::read_file(e.path().string()));
  EXPECT_EQ(backups.size(), 2u) << "one backup per board";

  r = bench.run({"-gang", links.file("a_b") + "," + bench.boards[0]->tty_path()});
  EXPECT_EQ(r.exit_status, 244);
  EXPECT_NE(r.out.find("are the same port"), std::string::npos) << r.out;
}

// A board killed from outside never wrote its run_end: the gang says
// killed, writes the board's log line for it, and ends with -12.
TEST(Gang, ABoardKilledOutrightIsRecordedAsKilled) {
  std::vector<BoardSetup> setups = {BoardSetup(1), BoardSetup(2)};
  for (auto& s : setups) s.timing = true;
  Bench bench(setups, 0x40000);
  tsup::TempDir logs;
  tsup::Child gang(bench.argv({"-gang", "1,2", "-log", logs.file("l")}), bench.options());
  ASSERT_TRUE(gang.wait_for_output("COM1: writing", 60000)) << gang.out();
  // The board's process: the one whose events go to this test's
  // l.COM1.events.jsonl (by its whole path: other tests run gangs too).
  const std::string events = logs.file("l.COM1.events.jsonl");
  pid_t board = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmdline = file_text(e.path().string() + "/cmdline");
    if (cmdline.find(events) != std::string::npos && cmdline.find("-gang") == std::string::npos)
      board = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
  }
  ASSERT_GT(board, 0);
  kill(board, SIGKILL);
  tsup::RunResult r = gang.finish(60000);
  EXPECT_EQ(r.exit_status, 244) << r.out;
  std::vector<std::string> row = summary_row(r.out, "COM1");
  ASSERT_GE(row.size(), 3u) << r.out;
  EXPECT_EQ(row[1] + " " + row[2], "killed (137)");
  std::map<std::string, int> results;
  for (const Json& rec : read_log(logs.file("l"))) ++results[rec["result"].str()];
  EXPECT_EQ(results, (std::map<std::string, int>{{"killed", 1}, {"success", 1}}));
}

TEST(Gang, WithoutLogAFolderOfItsOwnAndPerBoardBackups) {
  Bench bench({BoardSetup(5), BoardSetup(6)});
  tsup::RunResult r = bench.run({"-gang", "5,6", "-backup", "old.bin"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(bench.cwd))
    if (e.path().filename().string().rfind("orvex_gang_", 0) == 0) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(read_log((folders[0] / "run_log.jsonl").string()).size(), 2u);
  EXPECT_TRUE(fs::exists(folders[0] / "COM5.out"));
  EXPECT_TRUE(fs::exists(folders[0] / "COM6.out"));
  // Each board its own backup, holding that board's old flash.
  EXPECT_EQ(fs::file_size(fs::path(bench.cwd) / "old.COM5.bin"), 0x100000u);
  EXPECT_EQ(fs::file_size(fs::path(bench.cwd) / "old.COM6.bin"), 0x100000u);
  EXPECT_FALSE(fs::exists(fs::path(bench.cwd) / "old.bin"));
}

TEST(Gang, CtrlCStopsEveryBoardThroughItsOwnPath) {
  std::vector<BoardSetup> setups = {BoardSetup(1), BoardSetup(2), BoardSetup(3)};
  for (auto& s : setups) s.timing = true;
  Bench bench(setups, 0x40000);
  std::vector<termios> before;
  for (auto& b : bench.boards) before.push_back(tsup::give_unusual_settings(b->tty_path(), false));
  tsup::TempDir logs;
  tsup::Child gang(bench.argv({"-gang", "1,2,3", "-log", logs.file("l")}), bench.options());
  // Past the rate change on every board.
  for (const char* port : {"COM1", "COM2", "COM3"})
    ASSERT_TRUE(gang.wait_for_output(std::string(port) + ": writing", 60000)) << gang.out();
  gang.send_signal(SIGINT);
  tsup::RunResult r = gang.finish(60000);
  EXPECT_EQ(r.exit_status, 130) << r.out;
  for (const char* port : {"COM1", "COM2", "COM3"}) {
    std::vector<std::string> row = summary_row(r.out, port);
    ASSERT_GE(row.size(), 3u) << r.out;
    EXPECT_EQ(row[1] + " " + row[2], "interrupted (130)") << port;
    std::string out = file_text(logs.file(std::string("l.") + port + ".out"));
    EXPECT_NE(out.find(">>(ERR):Download interrupted"), std::string::npos) << port;
  }
  for (size_t i = 0; i < bench.boards.size(); ++i) {
    bench.boards[i]->wait_idle();
    termios after = tsup::tty_settings(bench.boards[i]->tty_path());
    EXPECT_TRUE(tsup::same_settings(after, before[i])) << tsup::settings_difference(after, before[i]);
  }
  if (INTERRUPTION_WRITES_LOG) {
    std::vector<Json> recs = read_log(logs.file("l"));
    ASSERT_EQ(recs.size(), 3u);
    for (const Json& rec : recs) EXPECT_EQ(rec["result"].str(), "interrupted");
    // Each board put back at 115200 by its own unwinding: a re-run succeeds.
    tsup::RunResult again = bench.run({"-gang", "1,2,3"});
    EXPECT_EQ(again.exit_status, 0) << again.out;
  }
}

// The gang killed outright (SIGKILL: nothing of it runs again): every board
// ends with it through its own interruption path, its module put back and
// its port restored, rather than carrying on alone.
TEST(Gang, BoardsEndWithAGangKilledOutright) {
  std::vector<BoardSetup> setups = {BoardSetup(1), BoardSetup(2)};
  for (auto& s : setups) s.timing = true;
  Bench bench(setups, 0x40000);
  std::vector<termios> before;
  for (auto& b : bench.boards) before.push_back(tsup::give_unusual_settings(b->tty_path(), false));
  tsup::TempDir logs;
  tsup::Child gang(bench.argv({"-gang", "1,2", "-log", logs.file("l")}), bench.options());
  for (const char* port : {"COM1", "COM2"})
    ASSERT_TRUE(gang.wait_for_output(std::string(port) + ": writing", 60000)) << gang.out();
  gang.send_signal(SIGKILL);
  gang.finish(10000);

  for (size_t i = 0; i < bench.boards.size(); ++i) {
    std::string port = "COM" + std::to_string(i + 1);
    std::string out;
    for (int waited = 0; waited < 60000; waited += 50) {
      out = file_text(logs.file("l." + port + ".out"));
      if (out.find(">>This task finished") != std::string::npos ||
          out.find("Download interrupted") != std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(out.find(">>(ERR):Download interrupted"), std::string::npos) << port << " carried on alone:\n" << out;
    bench.boards[i]->wait_idle();
    EXPECT_EQ(bench.boards[i]->line_rate(), 115200u) << port << ": module not put back";
    termios after = tsup::tty_settings(bench.boards[i]->tty_path());
    EXPECT_TRUE(tsup::same_settings(after, before[i])) << port << ": " << tsup::settings_difference(after, before[i]);
  }
  std::vector<Json> recs = read_log(logs.file("l"));
  ASSERT_EQ(recs.size(), 2u);
  for (const Json& rec : recs) {
    EXPECT_EQ(rec["result"].str(), "interrupted");
    EXPECT_EQ(rec["exit_status"].num(), 143);
  }
}

}  // namespace
