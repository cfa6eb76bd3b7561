// -station: boards put in and taken out of two slots on a schedule, of both
// kinds (a board with its own USB cable is a port that comes and goes; a
// fixed adapter keeps its port and a module answers or not), against the
// real orvex_flash; its options' refusals; Ctrl-C once and twice.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/run_config.h"
#include "image/image_file.h"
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
using tsup::read_log;

constexpr uint32_t GOOD_CHIP = 0x1002A0;
constexpr uint32_t REFUSED_CHIP = 0x101000;

// A firmware tree with a small image, a folder the boards' ports appear
// in, and the station's log.
struct Line {
  tsup::TempDir root;
  tsup::TempDir ports;
  tsup::TempDir logs;
  std::string cwd;
  Bytes image;

  explicit Line(size_t image_size = 40000) : image(tsup::make_image(image_size, 31)) {
    cwd = sim::write_demo_workspace(root.path());
    tsup::write_file(root.file("firmware/m2m_aio.bin"), image);
  }
  sim::SimConfig board(int com, uint32_t chip = GOOD_CHIP, bool timing = false) const {
    sim::SimConfig cfg;
    cfg.port_dir = ports.path();
    cfg.friendly_name = "Board Bridge (COM" + std::to_string(com) + ")";
    cfg.chip_id = chip;
    cfg.timing = timing;
    cfg.flash_content = sim::FlashContent::demo;
    return cfg;
  }
  std::unique_ptr<sim::Simulator> plug(const sim::SimConfig& cfg) const {
    auto s = std::make_unique<sim::Simulator>(cfg);
    tsup::start_peer(*s);
    return s;
  }
  tsup::RunOptions options() const {
    tsup::RunOptions o;
    o.cwd = cwd;
    o.env = {"ORVEX_PORT_DIR=" + ports.path()};
    return o;
  }
  std::string log() const { return logs.file("l.jsonl"); }
  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), ORVEX_FLASH_BIN);
    args.insert(args.end(), {"-log", log(), "-no_wait"});
    return args;
  }
  std::vector<Json> records() const { return fs::exists(log()) ? read_log(log()) : std::vector<Json>{}; }
  // Waits until the log holds n records.
  bool wait_records(size_t n, int timeout_ms = 30000) const {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (records().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until a board's events file holds text.
  bool wait_events(const std::string& board, const std::string& text, int timeout_ms = 30000) const {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
      if (file_text(logs.file("l." + board + ".events.jsonl")).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool holds_image(const sim::Simulator& s) const {
    Bytes f = s.flash();
    return std::equal(image.begin(), image.end(), f.begin());
  }
};

uint32_t erases_of_first_sector(const sim::Simulator& s) {
  sim::Stats st = s.stats();
  return st.sector_erases.empty() ? 0 : st.sector_erases[0];
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// COM1 takes boards with their own cable, COM2 is a fixed adapter. Five
// boards: two good ones, one with a chip id the tool refuses, one good on
// the adapter again, one pulled out while it is written.
TEST(Station, BoardAfterBoardInTwoSlots) {
  Line line;
  auto adapter = line.plug(line.board(2));
  auto cable = line.plug(line.board(1));
  tsup::Child station(line.argv({"-station", "1,2", "-station_count", "5"}), line.options());

  // Boards 1 and 2; both stay in their sockets a while and are not flashed
  // again, also when another program holds the adapter's port meanwhile.
  ASSERT_TRUE(line.wait_records(2)) << station.out();
  {
    int held = open(adapter->tty_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    pause_ms(1500);
    close(held);
  }
  pause_ms(1000);
  EXPECT_EQ(line.records().size(), 2u);
  EXPECT_EQ(erases_of_first_sector(*adapter), 1u);
  EXPECT_EQ(erases_of_first_sector(*cable), 1u);
  EXPECT_TRUE(line.holds_image(*adapter));
  EXPECT_TRUE(line.holds_image(*cable));

  // Out; in: a refused chip on COM1, a fresh board (blank flash) on the adapter.
  cable->stop();
  adapter->set_present(false);
  pause_ms(1600);
  adapter->set_flash(0, Bytes(tsup::FLASH_BYTES, 0xFF));
  adapter->set_present(true);
  cable = line.plug(line.board(1, REFUSED_CHIP));
  ASSERT_TRUE(line.wait_records(4)) << station.out();
  EXPECT_TRUE(line.holds_image(*adapter));

  // Out; in: a board on COM1 pulled out while it is written.
  cable->stop();
  pause_ms(1000);
  cable = line.plug(line.board(1, GOOD_CHIP, true));
  ASSERT_TRUE(station.wait_for_output("COM1: #5", 30000)) << station.out();
  ASSERT_TRUE(line.wait_events("COM1.5", "\"step\":\"write\",\"done\"")) << station.out();
  cable->stop();

  tsup::RunResult r = station.finish(30000);
  EXPECT_EQ(r.exit_status, 244) << r.out;  // the refused chip's -12, the first failure
  EXPECT_NE(r.out.find("Station: 5 boards, 3 passed, 2 failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("First-pass yield 60.0%"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1  >>(ERR):Invalid chip ID = 0x00151000"), std::string::npos) << r.out;
  // Seen in order: the staying boards were told to come out, then gone.
  EXPECT_NE(r.out.find("COM2: #"), std::string::npos);
  EXPECT_NE(r.out.find(", remove the board"), std::string::npos) << r.out;

  std::vector<Json> recs = line.records();
  ASSERT_EQ(recs.size(), 5u);
  std::set<double> seqs;
  std::map<std::string, std::vector<std::string>> results;  // by slot, in the order of the boards
  std::map<double, const Json*> by_seq;
  for (const Json& rec : recs) {
    ASSERT_FALSE(rec["station"].is_null());
    seqs.insert(rec["station"]["seq"].num());
    by_seq[rec["station"]["seq"].num()] = &rec;
  }
  EXPECT_EQ(seqs, (std::set<double>{1, 2, 3, 4, 5}));
  for (const auto& [seq, rec] : by_seq) results[(*rec)["station"]["slot"].str()].push_back((*rec)["result"].str());
  EXPECT_EQ(results["COM1"], (std::vector<std::string>{"success", "failure", "failure"}));
  EXPECT_EQ(results["COM2"], (std::vector<std::string>{"success", "success"}));
  // Each board's console output and events in files of its own.
  for (const auto& [seq, rec] : by_seq) {
    std::string name = "l." + (*rec)["station"]["slot"].str() + "." + std::to_string(static_cast<int>(seq));
    EXPECT_TRUE(fs::exists(line.logs.file(name + ".out"))) << name;
    EXPECT_TRUE(fs::exists(line.logs.file(name + ".events.jsonl"))) << name;
  }
}

// -station any: the ports there at the start are left alone, a port that
// appears is a slot. With -json, the station's events and each board's,
// tagged with its slot and number.
TEST(Station, AnyTakesThePortsThatAppear) {
  Line line;
  auto there_before = line.plug(line.board(3));
  tsup::Child station(line.argv({"-station", "any", "-station_count", "1", "-json"}), line.options());
  pause_ms(800);
  auto appeared = line.plug(line.board(4));
  tsup::RunResult r = station.finish(30000);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_TRUE(line.holds_image(*appeared));
  EXPECT_EQ(there_before->stats().sync_bytes, 0u);  // never even probed
  EXPECT_FALSE(line.holds_image(*there_before));

  std::vector<std::string> kinds;
  bool tagged_board_event = false;
  for (const std::string& l : tsup::lines_of(r.out)) {
    std::optional<Json> parsed = tsup::JsonParser(l).parse_all();
    ASSERT_TRUE(parsed.has_value()) << l;
    const Json& e = *parsed;
    kinds.push_back(e["event"].str());
    if (e["event"].str() == "step_begin") {
      EXPECT_EQ(e["slot"].str(), appeared->port_path());
      EXPECT_EQ(e["seq"].num(), 1);
      tagged_board_event = true;
    }
    if (e["event"].str() == "board_done") {
      EXPECT_EQ(e["result"].str(), "pass");
      EXPECT_EQ(e["slot"].str(), appeared->port_path());
    }
    if (e["event"].str() == "station_end") {
      EXPECT_EQ(e["passed"].num(), 1);
      EXPECT_EQ(e["failed"].num(), 0);
      EXPECT_EQ(e["first_pass_yield"].num(), 1);
    }
  }
  EXPECT_TRUE(tagged_board_event) << r.out;
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), "run_begin");
  EXPECT_EQ(kinds[1], "board_present");
  EXPECT_EQ(kinds[kinds.size() - 2], "station_end");
  EXPECT_EQ(kinds.back(), "run_end");
}

// Ctrl-C once: no new board, the ones in flight finish, the summary and
// their statuses. Twice: they stop through their own interruption path,
// modules put back and ports restored, and the station ends with 130.
TEST(Station, CtrlCOnceFinishesTwiceInterrupts) {
  for (int presses : {1, 2}) {
    SCOPED_TRACE(presses);
    Line line(0x40000);
    std::vector<std::unique_ptr<sim::Simulator>> boards;
    std::vector<termios> before;
    for (int com : {1, 2}) {
      boards.push_back(line.plug(line.board(com, GOOD_CHIP, true)));
      before.push_back(tsup::give_unusual_settings(boards.back()->tty_path(), false));
    }
    tsup::Child station(line.argv({"-station", "1,2"}), line.options());
    for (const char* slot : {"COM1.1", "COM2.2"}) ASSERT_TRUE(line.wait_events(slot, "\"step\":\"write\",\"done\""));
    for (int i = 0; i < presses; i++) {
      station.send_signal(SIGINT);
      pause_ms(100);
    }
    tsup::RunResult r = station.finish(60000);
    std::vector<Json> recs = line.records();
    ASSERT_EQ(recs.size(), 2u) << r.out;
    for (size_t i = 0; i < boards.size(); i++) {
      boards[i]->wait_idle();
      EXPECT_EQ(boards[i]->line_rate(), 115200u);
      termios after = tsup::tty_settings(boards[i]->tty_path());
      EXPECT_TRUE(tsup::same_settings(after, before[i])) << tsup::settings_difference(after, before[i]);
    }
    if (presses == 1) {
      EXPECT_EQ(r.exit_status, 0) << r.out;
      EXPECT_NE(r.out.find("Station: 2 boards, 2 passed, 0 failed"), std::string::npos) << r.out;
      for (const Json& rec : recs) EXPECT_EQ(rec["result"].str(), "success");
      for (auto& b : boards) EXPECT_TRUE(line.holds_image(*b));
    } else {
      EXPECT_EQ(r.exit_status, 130) << r.out;
      EXPECT_NE(r.out.find("Station: 2 boards, 0 passed, 2 failed"), std::string::npos) << r.out;
      for (const Json& rec : recs) EXPECT_EQ(rec["result"].str(), "interrupted");
    }
  }
}

// Refused before any port is opened, through the option table's rules.
TEST(Station, Refusals) {
  Line line;
  const std::string list = " (accepted: COM numbers 1 to 255 or device paths, comma-separated, each once; or any)\n";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-station", "1", "-gang", "2"}, "(ERR)-station cannot be used with -gang\n"},
      {{"-station", "1", "-read_flash", "f"}, "(ERR)-read_flash cannot be used with -station\n"},
      {{"-verify_only", "-station", "1"}, "(ERR)-verify_only cannot be used with -station\n"},
      {{"-station", "any", "-list_ports"}, "(ERR)-list_ports cannot be used with -station\n"},
      {{"-station", "1", "-device", "/dev/ttyS0"}, "(ERR)-station cannot be used with -device\n"},
      {{"-station", "1", "-port", "3"}, "(ERR)-station cannot be used with -port\n"},
      {{"-station", "1", "-station_slot", "x"}, "(ERR)-station cannot be used with -station_slot\n"},
      {{"-station_count", "3"}, "(ERR)-station_count needs -station\n"},
      {{"-station", "1,1"}, "(ERR)Invalid value for -station: \"1,1\"" + list},
      {{"-station", "any,2"}, "(ERR)Invalid value for -station: \"any,2\"" + list},
      {{"-station", "1", "-station_count", "0"},
       "(ERR)Invalid value for -station_count: \"0\" (accepted: 1 to 1000000)\n"},
      {{"-station", "any", "-station_count", "2", "-verify", "-json"}, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-tree", line.root.path()});
    tsup::Argv a(args);
    uint8_t port = 0;
    image_path = DEFAULT_IMAGE_PATH;
    testing::internal::CaptureStderr();
    parse_arguments(a.ptrs.data(), static_cast<int>(a.store.size()), &port);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(run_config_get().refusal, c.line);
  }
  image_path = DEFAULT_IMAGE_PATH;

  // In a run: the refusal, and the board's port never opened.
  auto board = line.plug(line.board(9));
  tsup::RunResult r = tsup::run_process(line.argv({"-station", "9", "-gang", "9"}), line.options());
  EXPECT_EQ(r.exit_status, 244);
  EXPECT_NE(r.out.find("(ERR)-station cannot be used with -gang"), std::string::npos) << r.out;
  board->wait_idle();
  EXPECT_EQ(board->stats().port_opens, 0u);
}

}  // namespace
