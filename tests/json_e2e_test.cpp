// -json end to end, on both peer kinds: every line of standard output one
// JSON object, the events in their order, the progress reaching its total,
// and run_end carrying the exit status. Also a gang passing its boards'
// events on, each naming its board.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvex_sim/simulator.h"
#include "support/child.h"
#include "support/e2e_fixtures.h"
#include "support/json_reader.h"
#include "support/test_support.h"

namespace {

namespace sim = orvex_sim;
using tsup::Json;
using tsup::JsonParser;

// Every event kind a stream may carry; expect_events fails on any other kind, so a new event the
// tool emits has to be added here first.
const std::vector<std::string> KNOWN = {"run_begin", "port",    "rate",     "recovered", "step_begin",    "step_end",
                                        "progress",  "repair",  "mismatch", "failure",   "run_end",       "chip",
                                        "flash",     "version", "file",     "line_use",  "rate_step_down"};

// Every line parsed; the shape every stream has: run_begin with the schema
// first, run_end last with the exit status, times that never go back, each
// step ended as it began, progress that only grows and reaches its total.
std::vector<Json> parse_lines(const std::string& out) {
  std::vector<Json> events;
  for (const std::string& line : tsup::lines_of(out)) {
    // parse_all has to take the whole line as one value; a line that fails is recorded as a test
    // failure and dropped, so the remaining checks still run on the events that did parse.
    std::optional<Json> j = JsonParser(line).parse_all();
    EXPECT_TRUE(j.has_value()) << "not one JSON object: " << line;
    if (j) events.push_back(*j);
  }
  return events;
}

// exit_status as a POSIX shell sees it; run_end has the signed value.
void expect_events(const std::vector<Json>& events, int exit_status) {
  // Returning here keeps front() and back() below from being called on an empty vector.
  if (events.empty()) {
    ADD_FAILURE() << "no events";
    return;
  }
  EXPECT_EQ(events.front()["event"].str(), "run_begin");
  EXPECT_EQ(events.front()["schema"].num(), 1);
  EXPECT_EQ(events.back()["event"].str(), "run_end");
  // run_end carries the signed status, but a shell sees only its low byte: -12 & 0xFF is 244, and
  // 130 stays 130.
  EXPECT_EQ(static_cast<int>(events.back()["status"].num()) & 0xFF, exit_status);
  // Starting at 0 also requires the first event's t_ms to be non-negative.
  double last_t = 0;
  // Used as a stack: a step_end must close the step begun most recently, so steps may nest but
  // never interleave.
  std::vector<std::string> open_steps;
  // The last done value seen for each step; operator[] gives 0 for a step that has no entry yet.
  std::map<std::string, double> done;
  for (const Json& e : events) {
    const std::string& kind = e["event"].str();
    EXPECT_NE(std::find(KNOWN.begin(), KNOWN.end(), kind), KNOWN.end()) << kind;
    EXPECT_GE(e["t_ms"].num(), last_t) << kind;
    last_t = e["t_ms"].num();
    if (kind == "step_begin") open_steps.push_back(e["step"].str());
    if (kind == "step_end") {
      EXPECT_FALSE(open_steps.empty()) << e["step"].str();
      if (!open_steps.empty()) {
        EXPECT_EQ(open_steps.back(), e["step"].str());
        open_steps.pop_back();
      }
    }
    if (kind == "progress") {
      // Strictly greater, so a repeated value fails, and the first progress after a step_begin
      // must be above zero.
      EXPECT_GT(e["done"].num(), done[e["step"].str()]);
      EXPECT_LE(e["done"].num(), e["total"].num());
      done[e["step"].str()] = e["done"].num();
    }
    // Applied after the progress check, so a step begun a second time counts up from zero again.
    if (kind == "step_begin") done[e["step"].str()] = 0;
  }
}

std::vector<Json> expect_stream(const std::string& out, int exit_status) {
  std::vector<Json> events = parse_lines(out);
  expect_events(events, exit_status);
  return events;
}

// Keeps the order of the stream, so [0] is the first event of that kind and back() the last.
std::vector<Json> of_kind(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> out;
  for (const Json& e : events)
    if (e["event"].str() == kind) out.push_back(e);
  return out;
}

// Any progress event of the step with done equal to total is enough; it does not have to be the
// step's last event.
bool progress_reached_total(const std::vector<Json>& events, const std::string& step) {
  for (const Json& e : of_kind(events, "progress"))
    if (e["step"].str() == step && e["done"].num() == e["total"].num()) return true;
  return false;
}

class JsonRun : public testing::TestWithParam<sim::PeerKind> {};

// Three independent runs: each block builds its own tree and module, and both are destroyed at the
// end of the block before the next one starts.
TEST_P(JsonRun, SuccessRefusedChipAndMismatch) {
  const sim::PeerKind kind = GetParam();
  const std::string peer = kind == sim::PeerKind::bridge ? "serial_bridge" : "builtin_uart";
  {
    tsup::FirmwareTree tree(tsup::make_image(70000, 5));
    sim::Simulator module(tree.module_config(kind));
    tsup::start_peer(module);
    tsup::RunResult r = tsup::run_process({ORVEX_FLASH_BIN, "-json", "-verify"}, tree.run_options());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<Json> events = expect_stream(r.out, 0);
    ASSERT_EQ(of_kind(events, "port").size(), 1u);
    EXPECT_EQ(of_kind(events, "port")[0]["peer"].str(), peer);
    EXPECT_EQ(of_kind(events, "port")[0]["port"].num(), 9);
    EXPECT_EQ(of_kind(events, "rate").back()["baud"].num(), 500000);
    EXPECT_TRUE(of_kind(events, "chip")[0]["accepted"].boolean());
    EXPECT_TRUE(progress_reached_total(events, "write"));
    EXPECT_TRUE(progress_reached_total(events, "verify"));
    EXPECT_EQ(of_kind(events, "failure").size(), 0u);
    EXPECT_EQ(events.back()["result"].str(), "success");
    // With -json the human success line must not reach standard output.
    EXPECT_EQ(r.out.find("Image downloaded successfully"), std::string::npos);
    module.wait_idle();
    EXPECT_TRUE(std::equal(tree.image.begin(), tree.image.end(), module.flash().begin()));
  }
  {
    tsup::FirmwareTree tree(tsup::make_image(40000, 6));
    sim::SimConfig cfg = tree.module_config(kind);
    // A chip id that the tool refuses, as the accepted flag checked below confirms.
    cfg.chip_id = 0x101000;
    sim::Simulator module(cfg);
    tsup::start_peer(module);
    tsup::RunResult r = tsup::run_process({ORVEX_FLASH_BIN, "-json", "-no_wait"}, tree.run_options());
    EXPECT_EQ(r.exit_status, 244);
    std::vector<Json> events = expect_stream(r.out, 244);
    EXPECT_FALSE(of_kind(events, "chip")[0]["accepted"].boolean());
    std::vector<Json> failures = of_kind(events, "failure");
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0]["step"].str(), "bring_up");
    // The signed status in the failure event; the shell sees it as 244.
    EXPECT_EQ(failures[0]["status"].num(), -12);
    EXPECT_EQ(failures[0]["message"].str().rfind(">>(ERR):Invalid chip ID = 0x", 0), 0u);
    EXPECT_EQ(events.back()["result"].str(), "failure");
  }
  {
    // A weak cell: the written window reads back one byte off.
    tsup::FirmwareTree tree(tsup::make_image(70000, 7));
    sim::SimConfig cfg = tree.module_config(kind);
    // Windows are 0x8000 bytes, so 2 * 0x8000 - 1 = 65535 below is the last byte of the second
    // window, which the 70000-byte image covers in full.
    cfg.faults.corrupt_flash_write_at = 2;
    sim::Simulator module(cfg);
    tsup::start_peer(module);
    tsup::RunResult r = tsup::run_process({ORVEX_FLASH_BIN, "-json", "-verify"}, tree.run_options());
    EXPECT_EQ(r.exit_status, 244);
    std::vector<Json> events = expect_stream(r.out, 244);
    std::vector<Json> mismatch = of_kind(events, "mismatch");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0]["count"].num(), 1);
    EXPECT_EQ(mismatch[0]["first_offset"].num(), 2 * 0x8000 - 1);
    EXPECT_EQ(of_kind(events, "failure").back()["step"].str(), "verify");
  }
}

TEST_P(JsonRun, AnInterruptionEndsTheStreamWithItsStatus) {
  const sim::PeerKind kind = GetParam();
  // Eight windows with timing on, so the write step is still under way when the signal is sent.
  tsup::FirmwareTree tree(tsup::make_image(0x40000, 8));
  sim::SimConfig cfg = tree.module_config(kind);
  cfg.timing = true;
  sim::Simulator module(cfg);
  tsup::start_peer(module);
  tsup::Child child({ORVEX_FLASH_BIN, "-json"}, tree.run_options());
  // Matches the raw text of the first event naming the write step, before any parsing.
  ASSERT_TRUE(child.wait_for_output("\"step\":\"write\"", 60000)) << child.out();
  child.send_signal(SIGINT);
  tsup::RunResult r = child.finish(60000);
  // 128 + SIGINT (2).
  EXPECT_EQ(r.exit_status, 130);
  std::vector<Json> events = expect_stream(r.out, 130);
  EXPECT_EQ(events.back()["result"].str(), "interrupted");
  // The human interruption line must not appear in the JSON stream either.
  EXPECT_EQ(r.out.find("Download interrupted"), std::string::npos);
  module.wait_idle();
  // Even when interrupted, the tool puts the module back at its starting rate.
  EXPECT_EQ(module.line_rate(), 115200u);
}

INSTANTIATE_TEST_SUITE_P(BothPeers, JsonRun, testing::Values(sim::PeerKind::bridge, sim::PeerKind::builtin_uart),
                         [](const testing::TestParamInfo<sim::PeerKind>& info) {
                           return info.param == sim::PeerKind::bridge ? std::string("Bridge") : std::string("Uart");
                         });

TEST(JsonGang, ThreeBoardsOneFailingEachEventNamed) {
  tsup::FirmwareTree tree(tsup::make_image(40000, 9));
  std::vector<std::unique_ptr<sim::Simulator>> boards;
  for (int com : {1, 2, 3}) {
    sim::SimConfig cfg = tree.module_config(sim::PeerKind::bridge);
    // The gang's events name these boards COM1 to COM3, the same numbers passed in the -gang list.
    cfg.friendly_name = "Board Bridge (COM" + std::to_string(com) + ")";
    // Only the second board gets the refused chip id, so the gang ends with 244 while the other
    // two boards end with 0.
    if (com == 2) cfg.chip_id = 0x101000;
    boards.push_back(std::make_unique<sim::Simulator>(cfg));
    tsup::start_peer(*boards.back());
  }
  tsup::TempDir logs;
  tsup::RunResult r = tsup::run_process({ORVEX_FLASH_BIN, "-json", "-gang", "1,2,3", "-log", logs.file("l.jsonl")},
                                        tree.run_options());
  EXPECT_EQ(r.exit_status, 244) << r.err;
  // The gang's own stream, and each board's within it.
  std::map<std::string, std::vector<Json>> by_board;
  // Events without a board field belong to the gang's own stream and are gathered under the empty
  // key.
  for (const Json& e : parse_lines(r.out)) by_board[e.has("board") ? e["board"].str() : ""].push_back(e);
  // Four keys: the gang's own stream plus one per board; a missing or extra board name fails here.
  ASSERT_EQ(by_board.size(), 4u);
  expect_events(by_board[""], 244);
  for (const char* board : {"COM1", "COM2", "COM3"}) {
    SCOPED_TRACE(board);
    expect_events(by_board[board], std::string(board) == "COM2" ? 244 : 0);
  }
  EXPECT_TRUE(progress_reached_total(by_board["COM1"], "write"));
  // The -log file has to give three entries, as many as there are boards.
  EXPECT_EQ(tsup::read_log(logs.file("l.jsonl")).size(), 3u);
}

}  // namespace
