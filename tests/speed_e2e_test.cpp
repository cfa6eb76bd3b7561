// A faster line (-baud) and the erase of only the sectors an image covers
// (-partial_erase): the real orvex_flash against simulated modules on
// pseudo-terminals, stdout compared byte for byte, the rate frames and the
// programmer commands from the simulator's trace, the flash afterwards; and
// the scan of the two options in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "app/cli.h"
#include "common/status.h"
#include "image/flash_job.h"
#include "orvex_sim/decode.h"
#include "orvex_sim/simulator.h"
#include "support/e2e_fixtures.h"
#include "support/json_reader.h"
#include "support/test_support.h"

namespace {

namespace sim = orvex_sim;
using Bytes = std::vector<uint8_t>;

using tsup::FLASH_BYTES;
using tsup::make_image;
using tsup::WINDOW;
constexpr size_t SECTOR = 0x1000;

// Expected stdout, built from the tool's message texts.
struct Out {
  std::string t;
  Out& msg(const std::string& s) { return t += s + "\r", *this; }
  Out& add(const std::string& lines) { return t += lines, *this; }
  Out& banner() { return add(tsup::banner_lines()); }
  // Up to the rate change: the bring-up of the one module.
  Out& bring_up(sim::PeerKind kind) { return add(tsup::bring_up_lines(kind)); }
  // The bring-up and the version report, of an erased or the demo flash.
  Out& start(sim::PeerKind kind, bool erased_flash) { return bring_up(kind).add(tsup::version_lines(erased_flash)); }
  Out& opened() { return add(tsup::opened_lines()).flash_id(); }
  Out& flash_id() { return add(tsup::flash_id_lines()); }
  Out& erase() { return add(tsup::erase_lines()); }
  Out& windows(const std::string& what, size_t n) {
    msg(">Start " + what + "..\n");
    size_t total = (n + WINDOW - 1) / WINDOW;
    for (size_t w = 0; w < total; ++w)
      msg("\r>Complete Percentage = " + std::to_string((w + 1) * 100 / total) + "%.\r");
    return msg("\rDone\t\t\t\t\t\t");
  }
  Out& program(size_t n) { return windows("programming", n).msg("\n#Programming time =# sec\n\r"); }
  Out& verify(size_t n) { return windows("verifying", n).msg("\n#Verify time =# sec\n\r"); }
  Out& compare(size_t n) { return windows("comparing", n).msg("\n#Compare time =# sec\n\r"); }
  Out& success() { return msg("\nImage downloaded successfully.\r\n").finished(); }
  Out& finished() { return add(tsup::finished_lines()); }
};

// Times and the source lines of driver error lines vary.
std::string normalise(const std::string& out) {
  static const std::regex task(R"(after +[0-9]+\.[0-9]+ sec)");
  static const std::regex times(R"([0-9]+\.[0-9]+ sec)");
  return std::regex_replace(std::regex_replace(tsup::mask_log_lines(out), task, "after # sec"), times, "# sec");
}

// A firmware tree, the image, and one simulated module published as COM9,
// its trace kept.
struct Rig : tsup::FirmwareTree {
  sim::PeerKind kind;
  std::unique_ptr<sim::Simulator> module;
  std::vector<std::string> trace;
  std::mutex trace_mu;

  Rig(sim::PeerKind k, const Bytes& image_bytes, const Bytes* flash = nullptr, const sim::Faults& faults = {},
      uint32_t bridge_max_rate = 0)
      : tsup::FirmwareTree(image_bytes), kind(k) {
    sim::SimConfig cfg = module_config(kind, flash);
    cfg.faults = faults;
    if (bridge_max_rate != 0) cfg.bridge_max_rate = bridge_max_rate;
    cfg.trace = true;
    cfg.trace_sink = [this](const std::string& l) {
      std::lock_guard<std::mutex> lk(trace_mu);
      trace.push_back(l);
    };
    module = std::make_unique<sim::Simulator>(cfg);
    module->start();
  }

  tsup::RunResult run(std::vector<std::string> args) {
    {
      std::lock_guard<std::mutex> lk(trace_mu);
      trace.clear();
    }
    std::vector<std::string> argv = {ORVEX_FLASH_BIN};
    if (kind == sim::PeerKind::bridge) argv.insert(argv.end(), {"-port", "9"});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("-no_wait");
    tsup::RunResult r = tsup::run_process(argv, run_options());
    module->wait_idle();
    return r;
  }
  std::vector<std::string> lines_with(const std::string& what) {
    std::lock_guard<std::mutex> lk(trace_mu);
    std::vector<std::string> found;
    for (const auto& l : trace)
      if (l.find(what) != std::string::npos) found.push_back(l);
    return found;
  }
  // The rate frames received, each as the trace shows it.
  std::vector<std::string> rate_frames() { return lines_with("set line rate"); }
  // How many bytes the module sent up to the acknowledgement of the rate
  // change to `rate`, from the trace.
  uint64_t sent_through_rate_change(uint32_t rate) {
    std::lock_guard<std::mutex> lk(trace_mu);
    uint64_t sent = 0;
    bool after = false;
    for (const auto& l : trace) {
      if (l.rfind("-> ", 0) == 0) {
        sent += (l.size() - 3 + 1) / 3;
        if (after) return sent;
      }
      if (l.find("set line rate " + std::to_string(rate)) != std::string::npos) after = true;
    }
    return 0;
  }
};

// The rate frame as the trace shows it, built here from the frame layout.
std::string rate_frame_line(uint32_t rate) {
  uint8_t f[13] = {0xA5,
                   5,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   static_cast<uint8_t>(rate),
                   static_cast<uint8_t>(rate >> 8),
                   static_cast<uint8_t>(rate >> 16),
                   static_cast<uint8_t>(rate >> 24)};
  f[2] = sim::frame_checksum(f);
  std::string s = "<-";
  char b[4];
  for (uint8_t v : f) {
    std::snprintf(b, sizeof b, " %02X", v);
    s += b;
  }
  return s + "  set line rate " + std::to_string(rate);
}

// The flash a whole-flash download leaves.
Bytes flashed(const Bytes& image) {
  Bytes f(FLASH_BYTES, 0xFF);
  std::copy(image.begin(), image.end(), f.begin());
  return f;
}

void expect_run(const tsup::RunResult& r, const Out& o, int exit_status) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(normalise(r.out), o.t);
  EXPECT_EQ(r.exit_status, exit_status);
}

// ---------------------------------------------------------------------------
// -baud

TEST(Baud, DownloadThroughTheBridgeAtEachRate) {
  const Bytes image = make_image(70000, 7);
  for (uint32_t rate : {921600u, 2000000u, 3000000u}) {
    SCOPED_TRACE(rate);
    Rig rig(sim::PeerKind::bridge, image);
    tsup::RunResult r = rig.run({"-baud", std::to_string(rate), "-verify"});
    Out o;
    o.start(sim::PeerKind::bridge, true).opened().erase().program(70000).verify(70000).success();
    expect_run(r, o, 0);
    EXPECT_TRUE(rig.module->flash() == flashed(image));
    EXPECT_EQ(rig.rate_frames(), (std::vector<std::string>{rate_frame_line(rate), rate_frame_line(115200)}));
    EXPECT_EQ(rig.module->line_rate(), 115200u) << "the bridge is not back at 115200";
    EXPECT_EQ(rig.module->stats().ignored_bytes, 0u) << "bytes sent at a rate the bridge was not at";
  }
}

TEST(Baud, RateAboveTheBridgesMaximum) {
  const Bytes image = make_image(40000, 8);
  Rig rig(sim::PeerKind::bridge, image);
  tsup::RunResult r = rig.run({"-baud", "4000000"});
  Out o;
  o.bring_up(sim::PeerKind::bridge).msg(">Waiting for chip permission...\n");
  o.msg("(APP)(ERR)[qd_uart_reconfigure][#]write error\n");
  o.msg("(ERR)The bridge refused 4000000 baud: try a lower -baud\n").msg("(ERR)Failed To intilize programmer\n");
  expect_run(r, o, 250);
  EXPECT_EQ(rig.module->stats().refused_rate_changes, 1u);
  EXPECT_EQ(rig.module->line_rate(), 115200u);
  EXPECT_TRUE(rig.module->flash() == Bytes(FLASH_BYTES, 0xFF));

  tsup::RunResult again = rig.run({"-baud", "3000000"});
  EXPECT_EQ(again.exit_status, 0) << again.out;
  EXPECT_TRUE(rig.module->flash() == flashed(image));
  EXPECT_EQ(rig.module->line_rate(), 115200u);
}

// The first read at the new rate is what proves the line: a garbled answer
// ends the bring-up with a hint, and the bridge is set back to 115200.
TEST(Baud, ModuleThatDoesNotAnswerAtTheNewRate) {
  const Bytes image = make_image(40000, 9);
  uint64_t through = 0;
  {
    Rig clean(sim::PeerKind::bridge, image);
    ASSERT_EQ(clean.run({"-baud", "2000000"}).exit_status, 0);
    through = clean.sent_through_rate_change(2000000);
    ASSERT_GT(through, 0u);
  }
  sim::Faults f;
  f.corrupt_byte_at = through + 1;  // the acknowledgement of the first state read
  Rig rig(sim::PeerKind::bridge, image, nullptr, f);
  tsup::RunResult r = rig.run({"-baud", "2000000"});
  Out o;
  o.bring_up(sim::PeerKind::bridge).msg(">Waiting for chip permission...\n");
  o.msg("(ERR)The module did not answer at 2000000 baud: try a lower -baud\n");
  o.msg("(ERR)Failed To intilize programmer\n");
  expect_run(r, o, 250);
  EXPECT_EQ(rig.rate_frames(), (std::vector<std::string>{rate_frame_line(2000000), rate_frame_line(115200)}));
  EXPECT_EQ(rig.module->line_rate(), 115200u);

  tsup::RunResult again = rig.run({});
  EXPECT_EQ(again.exit_status, 0) << again.out;
  EXPECT_TRUE(rig.module->flash() == flashed(image));
}

// A bridge that takes the rate but whose answers are then lost: the set-back
// goes out once, not again from the unwinding at a rate the bridge may have
// left already; the run ends with the hint and the port's failure.
TEST(Baud, AnswersLostAtTheNewRateSetBackSentOnce) {
  const Bytes image = make_image(40000, 11);
  uint64_t frames_through = 0;
  {
    Rig clean(sim::PeerKind::bridge, image);
    ASSERT_EQ(clean.run({"-baud", "2000000"}).exit_status, 0);
    std::lock_guard<std::mutex> lk(clean.trace_mu);
    for (const auto& l : clean.trace) {
      if (l.rfind("<- A5 ", 0) == 0) ++frames_through;
      if (l.find("set line rate 2000000") != std::string::npos) break;
    }
  }
  sim::Faults f;
  f.silent_after_frames = frames_through;
  Rig rig(sim::PeerKind::bridge, image, nullptr, f);
  tsup::RunResult r = rig.run({"-baud", "2000000"});
  EXPECT_EQ(r.exit_status, 250) << r.out;
  EXPECT_NE(r.out.find("(ERR)The module did not answer at 2000000 baud: try a lower -baud\n"), std::string::npos)
      << r.out;
  // One set-back, whose acknowledgement is lost too: one line of its own.
  size_t set_backs = 0;
  for (size_t at = r.out.find("[qd_uart_reconfigure]"); at != std::string::npos;
       at = r.out.find("[qd_uart_reconfigure]", at + 1))
    ++set_backs;
  EXPECT_EQ(set_backs, 1u) << r.out;
}

// The built-in UART's rate after the bring-up is the programmer firmware's.
TEST(Baud, BuiltInUartTakesOnlyItsOwnRate) {
  const Bytes image = make_image(40000, 10);
  Rig rig(sim::PeerKind::builtin_uart, image);
  tsup::RunResult r = rig.run({"-baud", "921600"});
  Out o;
  o.banner().msg(">>Init Programmer\n");
  o.t += "Detecting ports...\n";
  o.msg("(APP)(INFO)Built-in ORVEX310 UART Found\n");
  o.t += "Avail port COM9\n1 of ports found\n";
  o.msg("(ERR)-baud 921600 needs a serial bridge: the chip's built-in UART runs at 500000 baud\n");
  o.msg("(ERR)Failed To intilize programmer\n");
  expect_run(r, o, 244);
  EXPECT_EQ(rig.module->stats().frames, 0u) << "something reached the chip";
  EXPECT_EQ(rig.module->stats().programmer_starts, 0u);

  tsup::RunResult same = rig.run({"-baud", "500000"});
  EXPECT_EQ(same.exit_status, 0) << same.out;
  EXPECT_TRUE(rig.module->flash() == flashed(image));
}

// ---------------------------------------------------------------------------
// -baud auto

std::vector<std::string> rate_frame_lines(std::initializer_list<uint32_t> rates) {
  std::vector<std::string> lines;
  for (uint32_t r : rates) lines.push_back(rate_frame_line(r));
  return lines;
}

std::vector<std::string> step_down_lines(const std::string& err) {
  std::vector<std::string> found;
  for (const std::string& l : tsup::lines_of(err))
    if (l.rfind("-baud auto: ", 0) == 0) found.push_back(l);
  return found;
}

// Each case: the ladder's frames, the lines on stderr, the rate the run used;
// stdout is a plain run's whatever the ladder went through, and the log
// holds the rate and the steps down.
TEST(BaudAuto, TakesTheFastestRateTheBridgeAndLineCarry) {
  const Bytes image = make_image(70000, 31);
  sim::Faults lossy;
  lossy.line_max_rate = 2000000;
  const struct {
    const char* name;
    sim::Faults faults;
    uint32_t bridge_max;
    std::vector<std::string> frames;
    std::vector<std::string> notes;
    uint32_t rate;
  } cases[] = {
      {"the top rate", {}, 0, rate_frame_lines({3000000, 115200}), {}, 3000000},
      {"two rates refused",
       {},
       1000000,
       rate_frame_lines({3000000, 2000000, 1000000, 115200}),
       {"-baud auto: 3000000 baud refused by the bridge, trying 2000000",
        "-baud auto: 2000000 baud refused by the bridge, trying 1000000"},
       1000000},
      {"answers lost at the top rate",
       lossy,
       0,
       rate_frame_lines({3000000, 115200, 2000000, 115200}),
       {"-baud auto: 3000000 baud not carried by the line, trying 2000000"},
       2000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(sim::PeerKind::bridge, image, nullptr, c.faults, c.bridge_max);
    tsup::TempDir logs;
    const std::string log = logs.file("runs.jsonl");
    tsup::RunResult r = rig.run({"-baud", "auto", "-verify", "-log", log});
    Out o;
    o.start(sim::PeerKind::bridge, true).opened().erase().program(70000).verify(70000).success();
    expect_run(r, o, 0);
    EXPECT_EQ(step_down_lines(r.err), c.notes) << r.err;
    EXPECT_EQ(rig.rate_frames(), c.frames);
    EXPECT_TRUE(rig.module->flash() == flashed(image));
    EXPECT_EQ(rig.module->line_rate(), 115200u) << "the bridge is not back at 115200";
    std::vector<tsup::Json> recs = tsup::read_log(log);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["line_rate"].num(), c.rate);
    EXPECT_EQ(recs[0]["rate_steps_down"].num(), static_cast<double>(c.notes.size()));

    // The next run finds the module as a run without -baud expects it.
    tsup::RunResult again = rig.run({});
    EXPECT_EQ(again.exit_status, 0) << again.out;
  }
}

// The built-in UART runs at the programmer firmware's rate: auto is that
// rate, with nothing tried.
TEST(BaudAuto, BuiltInUartRunsAtItsOwnRate) {
  const Bytes image = make_image(40000, 32);
  Rig rig(sim::PeerKind::builtin_uart, image);
  tsup::RunResult r = rig.run({"-baud", "auto"});
  Out o;
  o.start(sim::PeerKind::builtin_uart, true).opened().erase().program(40000).success();
  expect_run(r, o, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(rig.module->flash() == flashed(image));
}

// A line that stops carrying the rate in the middle of the write: with
// -retry, two windows failing in a row move the run one rate down and it
// ends with the image written; without -retry the run fails as any other.
TEST(BaudAuto, StepsDownInTheMiddleOfARun) {
  const Bytes image = make_image(6 * WINDOW, 33);
  uint64_t frames = 0;
  {
    Rig clean(sim::PeerKind::bridge, image);
    ASSERT_EQ(clean.run({"-baud", "auto"}).exit_status, 0);
    frames = clean.module->stats().frames;
  }
  sim::Faults f;
  f.line_max_rate = 2000000;
  f.line_max_rate_from_frame = frames / 2;
  Rig rig(sim::PeerKind::bridge, image, nullptr, f);
  tsup::TempDir logs;
  const std::string log = logs.file("runs.jsonl");
  tsup::RunResult r = rig.run({"-baud", "auto", "-retry", "3", "-verify", "-log", log});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(step_down_lines(r.err),
            (std::vector<std::string>{"-baud auto: 3000000 baud failing in two windows in a row, trying 2000000"}))
      << r.err;
  EXPECT_TRUE(rig.module->flash() == flashed(image));
  EXPECT_EQ(rig.module->line_rate(), 115200u);
  std::vector<tsup::Json> recs = tsup::read_log(log);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["line_rate"].num(), 2000000);
  EXPECT_EQ(recs[0]["rate_steps_down"].num(), 1);

  Rig plain(sim::PeerKind::bridge, image, nullptr, f);
  tsup::RunResult failed = plain.run({"-baud", "auto"});
  EXPECT_NE(failed.exit_status, 0);
  EXPECT_EQ(step_down_lines(failed.err), std::vector<std::string>{}) << failed.err;
}

// ---------------------------------------------------------------------------
// -partial_erase

// A padded image: window 1 entirely blank, the rest data; over the old
// content of the demo flash (a working image and a rollback image).
TEST(PartialErase, ErasesTheImagesSectorsAndSkipsBlankWindows) {
  Bytes image = make_image(70000, 11);
  std::fill(image.begin() + WINDOW, image.begin() + 2 * WINDOW, 0xFF);
  const Bytes old = sim::demo_flash();
  const size_t covered = (image.size() + SECTOR - 1) / SECTOR * SECTOR;
  for (auto kind : {sim::PeerKind::bridge, sim::PeerKind::builtin_uart}) {
    SCOPED_TRACE(kind == sim::PeerKind::bridge ? "bridge" : "built-in UART");
    Rig rig(kind, image, &old);
    tsup::RunResult r = rig.run({"-partial_erase", "-verify"});
    Out o;
    o.start(kind, false).opened().erase().program(70000).verify(70000).success();
    expect_run(r, o, 0);
    char erase[96];
    std::snprintf(erase, sizeof erase, "   command 8: count %zu, buffer 0x00000000, flash 0x00000000, checksum 0x00",
                  covered);
    EXPECT_EQ(rig.lines_with("   command 8:"), std::vector<std::string>{erase});
    std::vector<std::string> writes = rig.lines_with("   command 6:");
    ASSERT_EQ(writes.size(), 2u) << "the blank window was written";
    EXPECT_NE(writes[0].find("flash 0x00000000"), std::string::npos);
    EXPECT_NE(writes[1].find("flash 0x00010000"), std::string::npos);
    Bytes want = old;
    std::copy(image.begin(), image.end(), want.begin());
    std::fill(want.begin() + static_cast<long>(image.size()), want.begin() + static_cast<long>(covered), 0xFF);
    EXPECT_TRUE(rig.module->flash() == want) << "the rest of the flash lost its old content";
  }
}

// An empty image covers no sector: nothing is erased, and the write refuses
// it as the whole-flash path does.
TEST(PartialErase, EmptyImageLeavesTheFlashAlone) {
  const Bytes old = sim::demo_flash();
  Rig rig(sim::PeerKind::bridge, {}, &old);
  tsup::RunResult r = rig.run({"-partial_erase"});
  Out o;
  o.start(sim::PeerKind::bridge, false).opened().msg(">Start programming..\n").msg("Data size = 0");
  o.msg(">\r\n[ERR]Error Writing Image\r\n").finished();
  expect_run(r, o, 244);
  EXPECT_TRUE(rig.lines_with("   command 8:").empty());
  EXPECT_TRUE(rig.module->flash() == old);
}

// ---------------------------------------------------------------------------
// -skip_unchanged

// What a -partial_erase download of image leaves on a flash that held old:
// the image's sectors erased, the image written.
Bytes partially_flashed(const Bytes& old, const Bytes& image) {
  Bytes f = old;
  const size_t covered = (image.size() + SECTOR - 1) / SECTOR * SECTOR;
  std::fill(f.begin(), f.begin() + static_cast<long>(covered), 0xFF);
  std::copy(image.begin(), image.end(), f.begin());
  return f;
}

uint32_t at(const std::vector<uint32_t>& per_sector, size_t s) { return s < per_sector.size() ? per_sector[s] : 0; }

bool blank_sector(const Bytes& b, size_t s) {
  return std::all_of(b.begin() + static_cast<long>(s * SECTOR), b.begin() + static_cast<long>((s + 1) * SECTOR),
                     [](uint8_t v) { return v == 0xFF; });
}
bool same_sector(const Bytes& a, const Bytes& b, size_t s) {
  return std::equal(a.begin() + static_cast<long>(s * SECTOR), a.begin() + static_cast<long>((s + 1) * SECTOR),
                    b.begin() + static_cast<long>(s * SECTOR));
}

// Every case leaves the flash a -partial_erase download leaves, and the
// module's own counts show that an unchanged sector was never erased or
// written, that nothing past the image was, and that every write went onto
// a sector erased in this run or blank before it.
TEST(SkipUnchanged, SameFlashAsAPartialEraseWriteTouchingOnlyWhatDiffers) {
  Bytes a = make_image(70000, 21);
  std::fill(a.begin() + 3 * SECTOR, a.begin() + 4 * SECTOR, 0xFF);  // a blank sector of the image
  const Bytes demo = sim::demo_flash();
  const Bytes has_a = partially_flashed(demo, a);
  Bytes one_sector = a, last_window = a;
  one_sector[5 * SECTOR + 77] ^= 0x5A;
  last_window[69999] ^= 0x01;
  const struct {
    const char* name;
    Bytes old;
    Bytes image;
    size_t differing;
    size_t erase_runs;
  } cases[] = {
      {"the same image", has_a, a, 0, 0},
      {"one sector changed", has_a, one_sector, 1, 1},
      {"the last partial window changed", has_a, last_window, 1, 1},
      {"a blank flash", Bytes(FLASH_BYTES, 0xFF), a, 17, 0},
      {"a different image", partially_flashed(demo, make_image(70000, 22)), a, 18, 1},
  };
  const size_t sectors = (a.size() + SECTOR - 1) / SECTOR;
  for (auto kind : {sim::PeerKind::bridge, sim::PeerKind::builtin_uart}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind == sim::PeerKind::bridge ? "bridge, " : "built-in UART, ") + c.name);
      Rig rig(kind, c.image, &c.old);
      tsup::RunResult r = rig.run({"-skip_unchanged"});
      EXPECT_EQ(r.exit_status, 0) << r.out;
      Out o;
      o.compare(sectors * SECTOR);
      o.msg(std::to_string(c.differing) + " of " + std::to_string(sectors) + " sectors differ\n");
      for (size_t e = 0; e < c.erase_runs; e++) o.erase();
      o.program(c.image.size()).success();
      const size_t from = r.out.find(">Start comparing..");
      ASSERT_NE(from, std::string::npos) << r.out;
      EXPECT_EQ(normalise(r.out.substr(from)), o.t);

      const Bytes want = partially_flashed(c.old, c.image);
      EXPECT_TRUE(rig.module->flash() == want);
      const sim::Stats st = rig.module->stats();
      for (size_t s = 0; s < FLASH_BYTES / SECTOR; s++) {
        SCOPED_TRACE("sector " + std::to_string(s));
        if (s >= sectors || same_sector(c.old, want, s)) {
          EXPECT_EQ(at(st.sector_erases, s), 0u);
          EXPECT_EQ(at(st.sector_writes, s), 0u);
          continue;
        }
        EXPECT_EQ(at(st.sector_erases, s), blank_sector(c.old, s) ? 0u : 1u);
        EXPECT_EQ(at(st.sector_writes, s), blank_sector(want, s) ? 0u : 1u);
      }
    }
  }
}

// With -verify only the windows that were written are read again: the
// others were read by the comparison and nothing touched them since.
TEST(SkipUnchanged, VerifyReadsBackOnlyTheWindowsWritten) {
  const Bytes a = make_image(70000, 23);
  Bytes b = a;
  b[WINDOW + 5] ^= 0xFF;
  const Bytes old = partially_flashed(sim::demo_flash(), a);
  Rig rig(sim::PeerKind::bridge, b, &old);
  tsup::RunResult r = rig.run({"-skip_unchanged", "-verify"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  Out o;
  o.compare(18 * SECTOR).msg("1 of 18 sectors differ\n").erase().program(b.size()).verify(b.size());
  o.success();
  const size_t from = r.out.find(">Start comparing..");
  ASSERT_NE(from, std::string::npos) << r.out;
  EXPECT_EQ(normalise(r.out.substr(from)), o.t);
  // The version report reads the flash too: a run without the comparison
  // tells how often.
  size_t report_reads = 0;
  {
    Rig plain(sim::PeerKind::bridge, b, &old);
    ASSERT_EQ(plain.run({"-partial_erase"}).exit_status, 0);
    report_reads = plain.lines_with("   command 7:").size();
  }
  std::vector<std::string> reads = rig.lines_with("   command 7:");
  ASSERT_EQ(reads.size(), report_reads + 4) << "three windows compared, one read back";
  const char* const from_flash[] = {"flash 0x00000000", "flash 0x00008000", "flash 0x00010000", "flash 0x00008000"};
  for (size_t i = 0; i < 4; i++) EXPECT_NE(reads[report_reads + i].find(from_flash[i]), std::string::npos);
  EXPECT_TRUE(rig.module->flash() == partially_flashed(old, b));
}

// ---------------------------------------------------------------------------
// -times: where the time went

// The time line's figures, from "orvex_flash: T ms: step N ms, ...; E
// exchanges, S bytes sent, R received[, B baud]".
struct TimeLine {
  uint64_t total_ms = 0, exchanges = 0, sent = 0, received = 0, baud = 0;
  std::vector<std::pair<std::string, uint64_t>> steps;
};
bool parse_time_line(const std::string& err, TimeLine* t) {
  static const std::regex line(
      R"(orvex_flash: ([0-9]+) ms:((?: [a-z-]+ [0-9]+ ms,?)*); ([0-9]+) exchanges, ([0-9]+) bytes sent, ([0-9]+) received(?:, ([0-9]+) baud)?\n)");
  std::smatch m;
  if (!std::regex_match(err, m, line)) return false;
  t->total_ms = std::stoull(m[1]);
  t->exchanges = std::stoull(m[3]);
  t->sent = std::stoull(m[4]);
  t->received = std::stoull(m[5]);
  t->baud = m[6].matched ? std::stoull(m[6]) : 0;
  static const std::regex step(R"(([a-z-]+) ([0-9]+) ms)");
  const std::string steps = m[2];
  for (std::sregex_iterator it(steps.begin(), steps.end(), step), end; it != end; ++it)
    t->steps.emplace_back((*it)[1], std::stoull((*it)[2]));
  return true;
}

// The line on standard error and the record hold the module's own count of
// the traffic; standard output is the run without the option.
TEST(Times, OneStderrLineWithTheModulesOwnCounts) {
  const Bytes image = make_image(70000, 12);
  for (auto kind : {sim::PeerKind::bridge, sim::PeerKind::builtin_uart}) {
    SCOPED_TRACE(kind == sim::PeerKind::bridge ? "bridge" : "built-in UART");
    Rig rig(kind, image);
    tsup::TempDir logs;
    const std::string log = logs.file("runs.jsonl");
    tsup::RunResult r = rig.run({"-times", "-verify", "-log", log});
    Out o;
    o.start(kind, true).opened().erase().program(70000).verify(70000).success();
    expect_run(r, o, 0);
    TimeLine t;
    ASSERT_TRUE(parse_time_line(r.err, &t)) << r.err;
    const sim::Stats s = rig.module->stats();
    EXPECT_EQ(t.sent, s.bytes_in + s.ignored_bytes + s.stray_bytes);
    EXPECT_EQ(t.received, s.bytes_out);
    EXPECT_EQ(t.exchanges, s.frames + s.malformed_frames + s.sync_bytes);
    EXPECT_EQ(t.baud, 500000u);
    std::vector<std::string> names;
    uint64_t sum = 0;
    for (const auto& [name, ms] : t.steps) names.push_back(name), sum += ms;
    EXPECT_EQ(names, (std::vector<std::string>{"bring-up", "versions", "erase", "write", "verify", "shutdown"}));
    EXPECT_LE(sum, t.total_ms);

    std::vector<tsup::Json> recs = tsup::read_log(log);
    ASSERT_EQ(recs.size(), 1u);
    const tsup::Json& rec = recs[0];
    EXPECT_EQ(rec["exchanges"].num(), static_cast<double>(t.exchanges));
    EXPECT_EQ(rec["bytes_sent"].num(), static_cast<double>(t.sent));
    EXPECT_EQ(rec["bytes_received"].num(), static_cast<double>(t.received));
    EXPECT_EQ(rec["line_rate"].num(), 500000);
    EXPECT_NEAR(rec["step_s"]["write"].num(), static_cast<double>(t.steps[3].second) / 1000.0, 0.0005);
  }
}

// A failed run has its line too, after its reason lines.
TEST(Times, FailedRunEndsWithTheLine) {
  Rig rig(sim::PeerKind::bridge, make_image(40000, 13));
  tsup::RunResult r = rig.run({"-times", "-baud", "4000000"});
  EXPECT_EQ(r.exit_status, 250) << r.out;
  EXPECT_EQ(r.out.find("ms:"), std::string::npos) << "the line reached standard output";
  const size_t last = r.err.rfind("orvex_flash: ");
  ASSERT_NE(last, std::string::npos) << r.err;
  TimeLine t;
  ASSERT_TRUE(parse_time_line(r.err.substr(last), &t)) << r.err;
  ASSERT_EQ(t.steps.size(), 2u) << r.err;
  EXPECT_EQ(t.steps[0].first, "bring-up");
  EXPECT_EQ(t.steps[1].first, "shutdown") << "the way back after the failed bring-up";
  EXPECT_EQ(t.baud, 115200u);
  EXPECT_EQ(t.received, rig.module->stats().bytes_out);
}

// ---------------------------------------------------------------------------
}  // namespace
