#include "campaign/campaign.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "support/e2e_fixtures.h"
#include "support/test_support.h"

namespace campaign {

namespace sim = orvex_sim;
using Bytes = std::vector<uint8_t>;

namespace {

using tsup::IMAGE_FILE;
using tsup::INPUT_FILE;
using tsup::PROGRAMMER_FILE;
using tsup::WINDOW;
// Beyond twice a clean run's time: the longest wait the tool may make, a
// programmer command that never ends (10001 polls with 1 ms sleeps and an
// exchange each), with room for a loaded machine.
constexpr double FAULT_ALLOWANCE_S = 20.0;
// After a hang-up every exchange fails at once: only the fixed pauses remain.
constexpr double HANGUP_ALLOWANCE_S = 2.0;
// A waiting tool sleeps in poll; one that spins burns a whole core.
constexpr double MAX_CPU_SHARE = 0.8;
constexpr double CPU_CHECK_MIN_WALL_S = 1.0;

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

Bytes make_image(size_t n, uint64_t seed) {
  Bytes b(n);
  uint64_t s = seed;
  for (auto& v : b) v = static_cast<uint8_t>(splitmix(s) >> 56);
  return b;
}

struct FileState {
  Bytes bytes;
  timespec mtime{};
};

FileState file_state(const std::string& path) {
  FileState f;
  f.bytes = tsup::read_file(path);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) f.mtime = st.st_mtim;
  return f;
}

bool same_file(const FileState& a, const FileState& b) {
  return a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

size_t payload_size() { return sim::programmer_firmware_file().size() - 12; }

const char* peer_name(sim::PeerKind k) {
  switch (k) {
    case sim::PeerKind::bridge: return "bridge";
    case sim::PeerKind::builtin_uart: return "uart";
    case sim::PeerKind::silent: return "silent";
  }
  return "?";
}

// One run of the tool against one simulated module.
struct Bench : tsup::FirmwareTree {
  std::unique_ptr<sim::Simulator> module;

  Bench(const RunSpec& plan) : tsup::FirmwareTree(make_image(plan.image_size, 0x5EED0000u + plan.image_size)) {
    sim::SimConfig cfg = module_config(plan.peer);
    cfg.flash_content = sim::FlashContent::demo;
    if (plan.trace_sink) {
      cfg.trace = true;
      cfg.trace_sink = plan.trace_sink;
    }
    sim::Faults& f = cfg.faults;
    switch (plan.fault) {
      case Fault::none: break;
      case Fault::wrong_ack: f.wrong_ack_at_frame = plan.n; break;
      case Fault::wrong_ack_rate: f.wrong_ack_at_rate_change = true; break;
      case Fault::silent_after: f.silent_after_frames = plan.n; break;
      case Fault::corrupt_sent: f.corrupt_byte_at = plan.n; break;
      case Fault::drop_sent: f.drop_byte_at = plan.n; break;
      case Fault::hangup: f.hangup_after_bytes = plan.n; break;
      case Fault::command_fails:
        f.fail_command = plan.command;
        f.fail_state = plan.state;
        break;
      case Fault::never_ready: f.programmer_never_ready = true; break;
      case Fault::no_flash: cfg.jedec_id = 0xFFFFFFFF; break;
      case Fault::corrupt_data: f.corrupt_data_byte_at = plan.n; break;
      // A read-out writes no window: its window ends are those of the data
      // coming back.
      case Fault::corrupt_window_end:
        if (plan.mode == Mode::read_flash) f.corrupt_read_data_at = plan.n;
        else f.corrupt_data_byte_at = plan.n;
        break;
      case Fault::corrupt_received:
      case Fault::corrupt_code_write: f.corrupt_received_byte_at = plan.n; break;
      case Fault::interrupt:
      case Fault::kill:
      case Fault::pipe_closed: break;
    }
    module = std::make_unique<sim::Simulator>(cfg);
    tsup::start_peer(*module);
  }

  // Where -backup and -read_flash put the flash.
  std::string readout() const { return root.file("flash_out.bin"); }

  std::vector<std::string> argv(const std::string& tool, const RunSpec& plan) const {
    // A bridge is named on the command line; the built-in UART is found by detection.
    std::vector<std::string> v = {tool, "-no_wait"};
    if (plan.peer == sim::PeerKind::bridge) v = {tool, "-port", "9", "-no_wait"};
    if (plan.mode == Mode::verify || plan.mode == Mode::verify_retry) v.push_back("-verify");
    if (plan.mode == Mode::verify_retry) v.insert(v.end(), {"-retry", std::to_string(RETRY_REPAIRS)});
    if (plan.mode == Mode::backup) v.insert(v.end(), {"-backup", readout()});
    if (plan.mode == Mode::read_flash) v.insert(v.end(), {"-read_flash", readout()});
    return v;
  }
};

bool has(const std::string& s, const char* text) { return s.find(text) != std::string::npos; }

const char* const READ_OUT_LINE = "\nFlash read out successfully.\r\n";

// The tool's note for a window read again after the line garbled a read:
// "flash at 0x0001B000 read again: the line garbled a read".
bool is_reread_note(const std::string& line) {
  static const std::string head = "flash at 0x", tail = " read again: the line garbled a read";
  return line.size() == head.size() + 8 + tail.size() && line.compare(0, head.size(), head) == 0 &&
         line.compare(head.size() + 8, tail.size(), tail) == 0;
}

}  // namespace

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::none: return "none";
    case Fault::wrong_ack: return "wrong acknowledgement at frame n";
    case Fault::wrong_ack_rate: return "wrong acknowledgement of rate changes";
    case Fault::silent_after: return "silence after n frames";
    case Fault::corrupt_sent: return "module's n-th byte corrupted";
    case Fault::drop_sent: return "module's n-th byte dropped";
    case Fault::hangup: return "hang-up after n bytes";
    case Fault::command_fails: return "programmer command fails";
    case Fault::never_ready: return "programmer never ready";
    case Fault::no_flash: return "no flash";
    case Fault::corrupt_data: return "tool's n-th data byte corrupted";
    case Fault::corrupt_window_end: return "last byte of a window corrupted";
    case Fault::corrupt_received: return "tool's n-th byte corrupted";
    case Fault::corrupt_code_write: return "write command's start corrupted";
    case Fault::interrupt: return "interrupted, then run again";
    case Fault::kill: return "killed, then run again";
    case Fault::pipe_closed: return "output pipe closed, then run again";
  }
  return "?";
}

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::plain: return "plain run";
    case Mode::verify: return "-verify";
    case Mode::verify_retry: return "-verify -retry 3";
    case Mode::backup: return "-backup";
    case Mode::read_flash: return "-read_flash";
  }
  return "?";
}

bool reads_whole_flash(Mode m) { return m == Mode::backup || m == Mode::read_flash; }

bool transient(Fault f) {
  switch (f) {
    case Fault::wrong_ack:
    case Fault::corrupt_sent:
    case Fault::drop_sent:
    case Fault::corrupt_data:
    case Fault::corrupt_window_end:
    case Fault::corrupt_received:
    case Fault::corrupt_code_write: return true;
    default: return false;
  }
}

bool ends_from_outside(Fault f) { return f == Fault::interrupt || f == Fault::kill || f == Fault::pipe_closed; }

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::success: return "success";
    case Outcome::reported_failure: return "reported failure";
    case Outcome::undetectable_corruption: return "undetectable corruption";
    case Outcome::lost_command: return "lost command";
    case Outcome::violation: return "VIOLATION";
  }
  return "?";
}

int Result::count(Outcome o) const {
  return static_cast<int>(std::count_if(runs.begin(), runs.end(), [o](const RunRecord& r) { return r.outcome == o; }));
}
int Result::violations() const { return count(Outcome::violation); }

int implied_exit_status(const std::string& out) {
  if (has(out, "\n>>(ERR):Download interrupted\n")) return 130;
  if (has(out, "\nImage downloaded successfully.\r\n") || has(out, READ_OUT_LINE)) return 0;
  // The download ran: every failure of it is -12.
  if (has(out, "\n>>This task finished after ")) return 244;
  if (!has(out, "(ERR)Failed To intilize programmer\n")) return -1;
  if (has(out, "Time out for wait firmware Run\n")) return 251;  // -5
  if (has(out, ">>(ERR):Invalid chip ID")) return 244;           // -12
  if (has(out, "programmer fw file")) return 244;
  size_t at = out.find("0 of ports found\n");
  if (at != std::string::npos && (at == 0 || !std::isdigit(static_cast<unsigned char>(out[at - 1])))) return 255;
  return 250;  // -6: the port or a bridge exchange failed
}

std::string describe(const RunSpec& s) {
  std::ostringstream o;
  o << "#" << s.index << " [" << mode_name(s.mode) << "] " << peer_name(s.peer) << " " << s.image_size << " B, "
    << fault_name(s.fault);
  if (s.fault == Fault::command_fails)
    o << " (command " << s.command << " -> 0x" << std::hex << s.state << std::dec << ")";
  else if (s.n) o << " (n=" << s.n << ")";
  return o.str();
}

Baseline measure_baseline(const std::string& tool, sim::PeerKind peer, size_t image_size, Mode mode) {
  RunSpec plan;
  plan.mode = mode;
  plan.peer = peer;
  plan.image_size = image_size;
  std::mutex trace_mu;
  std::vector<std::string> trace;
  plan.trace_sink = [&](const std::string& l) {
    std::lock_guard<std::mutex> lk(trace_mu);
    trace.push_back(l);
  };
  Bench bench(plan);
  tsup::Child child(bench.argv(tool, plan), bench.run_options());
  tsup::RunResult r = child.finish(120000);
  bench.module->wait_idle();
  sim::Stats st = bench.module->stats();
  Baseline b;
  b.mode = mode;
  b.frames = st.frames;
  b.bytes_in = st.bytes_in;
  b.bytes_out = st.bytes_out;
  b.commands = st.commands;
  b.wall_s = r.seconds - r.cpu_wait_seconds;  // less the time other load kept it off the processor
  bench.module.reset();
  b.write_code_bytes = tsup::write_code_positions(trace);
  b.read_code_bytes = tsup::code_positions(trace, "(prog state) = 0x00000007");
  return b;
}

RunRecord run_one(const std::string& tool, const RunSpec& plan, const Baseline& baseline) {
  RunRecord rec;
  rec.plan = plan;
  auto problem = [&rec](const std::string& p) { rec.problems.push_back(p); };

  Bench bench(plan);
  const Bytes old_flash = bench.module->flash();
  FileState image_before = file_state(bench.root.file(IMAGE_FILE));
  FileState input_before = file_state(bench.root.file(INPUT_FILE));
  FileState programmer_before = file_state(bench.root.file(PROGRAMMER_FILE));
  // Settings unlike anything the tool sets, so that their restore can be seen.
  termios before{};
  try {
    before = tsup::give_unusual_settings(bench.module->tty_path());
  } catch (const std::exception&) {
    problem("could not set up the port");
  }

  rec.bound_s = 2 * baseline.wall_s + (plan.fault == Fault::hangup ? HANGUP_ALLOWANCE_S : FAULT_ALLOWANCE_S);
  // Each repair may wait out one more command.
  if (plan.mode == Mode::verify_retry) rec.bound_s += RETRY_REPAIRS * FAULT_ALLOWANCE_S;
  tsup::Child child(bench.argv(tool, plan), bench.run_options());
  const bool outside = ends_from_outside(plan.fault);
  if (outside) {
    std::this_thread::sleep_for(std::chrono::milliseconds(plan.n));
    if (plan.fault == Fault::interrupt) child.send_signal(SIGINT);
    if (plan.fault == Fault::kill) child.send_signal(SIGKILL);
    if (plan.fault == Fault::pipe_closed) child.close_stdout();
  }
  // Killed well past the bound, so a hang is seen as one.
  tsup::RunResult r = child.finish(static_cast<int>((rec.bound_s + 30) * 1000));
  bench.module->wait_idle();
  rec.exit_status = r.exit_status;
  const bool task_ended = has(r.out, "\n>>This task finished after ") ||
                          has(r.out, "(ERR)Failed To intilize programmer");
  // Killed on purpose; or interrupted before the handling was set up or
  // after the task had ended, where the default handling is right.
  const bool signal_expected = (plan.fault == Fault::kill && r.term_signal == SIGKILL) ||
                               (plan.fault == Fault::interrupt && r.term_signal == SIGINT &&
                                (task_ended || r.out.empty()));
  rec.wall_s = r.seconds;
  rec.cpu_s = r.cpu_seconds;

  // Ended in time, without a crash, without spinning.
  if (r.timed_out) problem("did not end: killed");
  if (r.term_signal && !signal_expected) problem("ended by signal " + std::to_string(r.term_signal));
  // The bound is held against the time the tool ran or waited for the line
  // or a clock, not the time other load kept it off the processor.
  const double took_s = r.seconds - r.cpu_wait_seconds;
  if (took_s > rec.bound_s)
    problem("took " + std::to_string(took_s) + " s (" + std::to_string(r.seconds) + " s wall), bound " +
            std::to_string(rec.bound_s));
  if (r.seconds > CPU_CHECK_MIN_WALL_S && r.cpu_seconds > MAX_CPU_SHARE * r.seconds)
    problem("CPU " + std::to_string(r.cpu_seconds) + " s in " + std::to_string(r.seconds) + " s");
  // Standard error holds nothing but the notes of windows read again.
  std::string other_err;
  bool noted_reread = false;
  for (size_t at = 0; at < r.err.size();) {
    size_t end = r.err.find('\n', at);
    std::string line = r.err.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? r.err.size() : end + 1;
    if (is_reread_note(line)) noted_reread = true;
    else other_err += line + "\n";
  }
  if (!other_err.empty()) problem("standard error: " + other_err.substr(0, 400));

  // The status the output implies; a run whose reader went away must end as
  // a clean run does, whatever it could no longer print.
  if (plan.fault == Fault::pipe_closed) {
    if (r.exit_status != 0) problem("output pipe closed: exit status " + std::to_string(r.exit_status));
  } else if (!signal_expected) {
    int implied = implied_exit_status(r.out);
    if (implied < 0) problem("output ends in no known outcome");
    else if (implied != r.exit_status)
      problem("exit status " + std::to_string(r.exit_status) + ", output implies " + std::to_string(implied));
  }

  // Files as they were.
  if (!same_file(image_before, file_state(bench.root.file(IMAGE_FILE)))) problem("image file changed");
  if (!same_file(input_before, file_state(bench.root.file(INPUT_FILE)))) problem("input firmware file changed");
  if (!same_file(programmer_before, file_state(bench.root.file(PROGRAMMER_FILE))))
    problem("programmer firmware file changed");

  // The port's own settings back (a hung-up line has none left to read; a
  // killed tool restores nothing).
  if (std::optional<termios> after = tsup::try_tty_settings(bench.module->tty_path())) {
    std::string diff = tsup::settings_difference(before, *after);
    if (!diff.empty() && plan.fault != Fault::kill) problem("port settings not restored: " + diff);
  } else if (plan.fault != Fault::hangup) {
    problem("port cannot be opened after the run");
  }

  // The read path: a file at the path is the old flash, byte for byte
  // (anything else is a false success, whatever the run then said); no file,
  // and nothing was erased or written.
  if (reads_whole_flash(plan.mode)) {
    if (std::filesystem::exists(bench.readout())) {
      if (tsup::read_file(bench.readout()) != old_flash) {
        rec.false_success = true;
        problem("false success: " + std::string(mode_name(plan.mode)) + " file differs from the flash");
      }
    } else if (bench.module->flash() != old_flash) {
      problem("flash changed without a " + std::string(mode_name(plan.mode)) + " file");
    } else if (plan.fault != Fault::kill && r.exit_status == 0) {
      problem("status 0 without a " + std::string(mode_name(plan.mode)) + " file");
    }
  }
  if (plan.mode == Mode::read_flash && bench.module->flash() != old_flash) problem("-read_flash changed the flash");

  // The success line only with the image exactly in the flash (a run whose
  // reader went away counts by its status).
  bool success_line = has(r.out, "\nImage downloaded successfully.\r\n") ||
                      (plan.fault == Fault::pipe_closed && r.exit_status == 0);
  Outcome outcome = Outcome::reported_failure;
  if (plan.mode == Mode::read_flash) {
    success_line = false;
    if (has(r.out, READ_OUT_LINE) || (plan.fault == Fault::pipe_closed && r.exit_status == 0))
      outcome = Outcome::success;
  }
  if (success_line) {
    Bytes flash = bench.module->flash();
    Bytes want(flash.size(), 0xFF);
    std::copy(bench.image.begin(), bench.image.end(), want.begin());
    if (flash == want) {
      outcome = Outcome::success;
    } else {
      bool only_window_ends = flash.size() == want.size();
      bool only_unwritten_windows = only_window_ends;
      size_t differing = 0, first = 0;
      for (size_t i = 0; i < std::min(flash.size(), want.size()); ++i) {
        if (flash[i] == want[i]) continue;
        if (differing++ == 0) first = i;
        bool window_end = i < bench.image.size() && (i % WINDOW == WINDOW - 1 || i == bench.image.size() - 1);
        if (!window_end) only_window_ends = false;
        // A window whose write command never reached the programmer stays erased.
        size_t w = i - i % WINDOW;
        size_t w_end = std::min(w + WINDOW, bench.image.size());
        if (i >= bench.image.size() ||
            !std::all_of(flash.begin() + w, flash.begin() + w_end, [](uint8_t v) { return v == 0xFF; }))
          only_unwritten_windows = false;
      }
      char where[96];
      std::snprintf(where, sizeof where, "flash differs in %zu byte(s), first at 0x%zX", differing, first);
      // A window of one byte fits both patterns: left erased, it was never written.
      if (only_unwritten_windows && plan.peer == sim::PeerKind::builtin_uart) {
        outcome = Outcome::lost_command;
        rec.problems.push_back(std::string(where) + ", whole windows never written");
      } else if (only_window_ends) {
        outcome = Outcome::undetectable_corruption;
        rec.problems.push_back(std::string(where) + ", the last byte of a write window");
      } else {
        problem(std::string("success line but ") + where);
      }
    }
  }
  // Whatever the ending, the next run against the same module writes the
  // image (after a read-out, a plain download).
  if (outside) {
    RunSpec next = plan;
    if (next.mode == Mode::read_flash) next.mode = Mode::plain;
    tsup::Child again(bench.argv(tool, next), bench.run_options());
    tsup::RunResult r2 = again.finish(static_cast<int>((rec.bound_s + 30) * 1000));
    bench.module->wait_idle();
    Bytes flash = bench.module->flash();
    Bytes want(flash.size(), 0xFF);
    std::copy(bench.image.begin(), bench.image.end(), want.begin());
    if (r2.exit_status != 0 || !has(r2.out, "\nImage downloaded successfully.\r\n") || flash != want) {
      std::string last = r2.out.substr(r2.out.size() > 160 ? r2.out.size() - 160 : 0);
      problem("the next run failed: exit " + std::to_string(r2.exit_status) + ", output ends " + last);
    }
  }

  bool noted = outcome == Outcome::undetectable_corruption || outcome == Outcome::lost_command;
  bool violated = rec.problems.size() > (noted ? 1u : 0u);
  rec.outcome = violated ? Outcome::violation : outcome;
  rec.rescued = noted_reread && rec.outcome == Outcome::success;
  return rec;
}

std::vector<RunSpec> draw_runs(const Config& cfg, const std::function<Baseline(sim::PeerKind, size_t)>& baseline) {
  std::vector<RunSpec> specs;
  uint64_t state = cfg.seed;
  const uint32_t fail_states[] = {0x10, 0x11, 0x12, 0x14, 0x15, 0x55, 0, 0xFFFFFFFF};
  const uint32_t commands[] = {6, 7, 8};
  for (int i = 0; i < cfg.runs; ++i) {
    RunSpec s;
    s.index = i;
    // Every kind in turn, so a short slice still meets each of them.
    s.fault = static_cast<Fault>(1 + i % (FAULT_KINDS - 1));
    s.peer = (splitmix(state) & 1) ? sim::PeerKind::builtin_uart : sim::PeerKind::bridge;
    s.image_size = cfg.sizes[splitmix(state) % cfg.sizes.size()];
    Baseline b = baseline(s.peer, s.image_size);
    uint64_t r = splitmix(state);
    auto pick = [r](uint64_t total) { return total == 0 ? 1 : 1 + r % total; };
    switch (s.fault) {
      case Fault::wrong_ack:
      case Fault::silent_after: s.n = pick(b.frames); break;
      case Fault::corrupt_sent:
      case Fault::drop_sent: s.n = pick(b.bytes_out); break;
      case Fault::hangup:
      case Fault::corrupt_received: s.n = pick(b.bytes_in); break;
      case Fault::corrupt_code_write: {
        // A read-out starts no write: there it is a read command's start.
        const std::vector<uint64_t>& at = b.mode == Mode::read_flash ? b.read_code_bytes : b.write_code_bytes;
        s.n = at.empty() ? 1 : at[r % at.size()];
        break;
      }
      case Fault::command_fails:
        s.command = commands[r % 3];
        s.state = fail_states[(r >> 8) % (sizeof fail_states / sizeof fail_states[0])];
        break;
      case Fault::corrupt_data: {
        // Block data: the programmer payload and its head copy, a 20-byte
        // command block per programmer command, the image.
        uint64_t data = payload_size() + 4 + 20 * b.commands + (b.mode == Mode::read_flash ? 0 : s.image_size);
        s.n = pick(data);
        break;
      }
      case Fault::corrupt_window_end: {
        if (b.mode == Mode::read_flash) {
          s.n = pick(b.bytes_out);  // among the data the block reads bring back
          break;
        }
        uint64_t windows = (s.image_size + WINDOW - 1) / WINDOW;
        uint64_t w = r % windows;
        // The version report's reads before the erase; a verifying run reads each window back after.
        uint64_t reads = b.commands - 1 - windows * (b.mode == Mode::plain ? 1 : 2);
        uint64_t last = w + 1 < windows ? WINDOW : s.image_size - WINDOW * (windows - 1);
        s.n = payload_size() + 4 + 20 * reads + 20 + w * (20 + WINDOW) + 20 + last;
        break;
      }
      case Fault::interrupt:
      case Fault::kill:
      case Fault::pipe_closed: s.n = pick(static_cast<uint64_t>(b.wall_s * 1000)); break;
      default: break;
    }
    specs.push_back(s);
  }
  return specs;
}

Result run_campaign(const Config& cfg) {
  std::map<std::tuple<int, size_t, int>, Baseline> baselines;
  auto baseline_of = [&](sim::PeerKind peer, size_t size, Mode mode) {
    auto key = std::make_tuple(static_cast<int>(peer), size, static_cast<int>(mode));
    auto it = baselines.find(key);
    if (it == baselines.end()) it = baselines.emplace(key, measure_baseline(cfg.tool, peer, size, mode)).first;
    return it->second;
  };
  // Positions are drawn over the traffic of a verifying run when one is
  // among the modes, so that faults reach the read-back too; a plain run
  // whose traffic ends before the position meets no fault.
  // Positions for the read path alone are drawn over a read-out's traffic
  // (-read_flash, or -backup when that is the only mode).
  bool verifying = std::any_of(cfg.modes.begin(), cfg.modes.end(),
                               [](Mode m) { return m == Mode::verify || m == Mode::verify_retry; });
  bool read_path_only = std::all_of(cfg.modes.begin(), cfg.modes.end(), reads_whole_flash);
  bool read_out = std::any_of(cfg.modes.begin(), cfg.modes.end(), [](Mode m) { return m == Mode::read_flash; });
  Mode draw_mode = verifying        ? Mode::verify
                   : read_path_only ? (read_out ? Mode::read_flash : Mode::backup)
                                    : Mode::plain;
  auto baseline = [&](sim::PeerKind peer, size_t size) { return baseline_of(peer, size, draw_mode); };
  std::vector<RunSpec> drawn = draw_runs(cfg, baseline);
  std::vector<RunSpec> specs;
  for (const auto& d : drawn)
    for (Mode m : cfg.modes) {
      RunSpec s = d;
      s.mode = m;
      baseline_of(s.peer, s.image_size, m);
      specs.push_back(s);
    }

  Result result;
  result.runs.resize(specs.size());
  std::atomic<size_t> next{0};
  std::mutex report_mu;
  auto worker = [&]() {
    for (size_t i = next++; i < specs.size(); i = next++) {
      const RunSpec& s = specs[i];
      RunRecord rec = run_one(cfg.tool, s,
                              baselines.at({static_cast<int>(s.peer), s.image_size, static_cast<int>(s.mode)}));
      std::lock_guard<std::mutex> lk(report_mu);
      result.runs[i] = rec;
      if (cfg.on_run) cfg.on_run(rec);
    }
  };
  std::vector<std::thread> threads;
  for (int j = 0; j < std::max(1, cfg.jobs); ++j) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  return result;
}

int rescued_runs(const Result& result, Mode mode) {
  int n = 0;
  for (const auto& r : result.runs) n += r.plan.mode == mode && r.rescued;
  return n;
}

int unverified_successes(const Result& result, Mode mode) {
  int n = 0;
  for (const auto& r : result.runs)
    n += r.plan.mode == mode && (r.outcome == Outcome::undetectable_corruption || r.outcome == Outcome::lost_command);
  return n;
}

static void format_mode(std::ostringstream& o, const Result& result, Mode mode) {
  char line[200];
  auto in_mode = [mode](const RunRecord& r) { return r.plan.mode == mode; };
  o << "== " << mode_name(mode) << " ==\n";
  std::snprintf(line, sizeof line, "%-40s %5s %8s %8s %12s %8s %9s %8s\n", "fault", "runs", "success", "reported",
                "undetectable", "lost cmd", "violation", "max s");
  o << line;
  int totals[OUTCOMES] = {};
  int all = 0, transient_runs = 0, transient_ok = 0;
  for (int k = 1; k < FAULT_KINDS; ++k) {
    int counts[OUTCOMES] = {};
    int runs = 0;
    double max_wall = 0;
    for (const auto& r : result.runs) {
      if (!in_mode(r) || static_cast<int>(r.plan.fault) != k) continue;
      ++runs;
      ++counts[static_cast<int>(r.outcome)];
      max_wall = std::max(max_wall, r.wall_s);
      if (transient(r.plan.fault)) {
        ++transient_runs;
        transient_ok += r.outcome == Outcome::success;
      }
    }
    if (runs == 0) continue;
    all += runs;
    for (int i = 0; i < OUTCOMES; ++i) totals[i] += counts[i];
    std::snprintf(line, sizeof line, "%-40s %5d %8d %8d %12d %8d %9d %8.2f\n", fault_name(static_cast<Fault>(k)), runs,
                  counts[0], counts[1], counts[2], counts[3], counts[4], max_wall);
    o << line;
  }
  std::snprintf(line, sizeof line, "%-40s %5d %8d %8d %12d %8d %9d\n", "all", all, totals[0], totals[1], totals[2],
                totals[3], totals[4]);
  o << line;
  for (auto peer : {sim::PeerKind::bridge, sim::PeerKind::builtin_uart}) {
    int n = 0, v = 0;
    for (const auto& r : result.runs)
      if (in_mode(r) && r.plan.peer == peer) {
        ++n;
        v += r.outcome == Outcome::violation;
      }
    std::snprintf(line, sizeof line, "peer %-8s runs %d, violations %d\n", peer_name(peer), n, v);
    o << line;
  }
  if (transient_runs > 0) {
    std::snprintf(line, sizeof line, "one transient fault: %d of %d runs ended with the image in the flash (%.1f %%)\n",
                  transient_ok, transient_runs, 100.0 * transient_ok / transient_runs);
    o << line;
  }
  int false_successes = 0;
  for (const auto& r : result.runs) false_successes += in_mode(r) && r.false_success;
  std::snprintf(line, sizeof line, "windows read again: %d runs rescued by the re-reads\n", rescued_runs(result, mode));
  o << line;
  if (reads_whole_flash(mode)) {
    std::snprintf(line, sizeof line, "false successes (a file that is not the flash): %d\n", false_successes);
    o << line;
  }
}

std::string format_table(const Result& result) {
  std::ostringstream o;
  char line[200];
  for (int m = 0; m < MODES; ++m) {
    Mode mode = static_cast<Mode>(m);
    if (std::any_of(result.runs.begin(), result.runs.end(), [mode](const RunRecord& r) { return r.plan.mode == mode; }))
      format_mode(o, result, mode);
  }
  double max_share = 0;
  for (const auto& r : result.runs)
    if (r.wall_s > CPU_CHECK_MIN_WALL_S) max_share = std::max(max_share, r.cpu_s / r.wall_s);
  std::snprintf(line, sizeof line, "highest CPU share of a run longer than %.0f s: %.2f\n", CPU_CHECK_MIN_WALL_S,
                max_share);
  o << line;
  for (const auto& r : result.runs) {
    if (r.outcome == Outcome::success || r.outcome == Outcome::reported_failure) continue;
    o << outcome_name(r.outcome) << ": " << describe(r.plan) << "\n";
    for (const auto& p : r.problems) o << "    " << p << "\n";
  }
  return o.str();
}

}  // namespace campaign
