// orvex_bench: one timed download. Runs the real orvex_flash against a
// simulated module (in this process, on a pseudo-terminal) and prints one
// line of key=value results: the tool's own time line, its wall time, CPU
// time and peak memory, the simulator's floor for the whole run and for the
// download alone, the line statistics, and whether the flash ended up
// holding exactly the image.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex_sim/simulator.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Printed for --help and appended to the messages for an unknown option or a missing --tool or
// --size.
const char* const USAGE =
    "usage: orvex_bench --tool PATH --size BYTES [options]\n"
    "  --tool PATH        the orvex_flash program\n"
    "  --size BYTES       image size (at most 262144)\n"
    "  --kind bridge|uart peer behind the port (default bridge)\n"
    "  --timing           wire timing on (500000 baud, latency, flash timings)\n"
    "  --latency-ms X     turnaround latency (default 1)\n"
    "  --seed N           image content seed (default 1)\n"
    "  --timeout S        give up on the tool after S seconds (default 120)\n"
    "  --log FILE         keep the tool's output there\n"
    "  --trace FILE       keep the simulator's decoded trace there\n"
    "  --keep DIR         work in DIR (kept) instead of a temporary folder\n"
    "  --mode M           download (default), verify (a download with -verify),\n"
    "                     read_flash (the whole flash read into a file) or backup (the\n"
    "                     whole flash read into a file, then the download); the last\n"
    "                     three also report that phase's own time and the floor of its\n"
    "                     traffic, the read modes also the floor of one read of each window\n"
    "  --tool-arg ARG     one more argument for the tool (repeatable), e.g. -trace\n"
    "  --tool-stderr FILE the tool's standard error goes there (default: with its output)\n"
    "  --extra \"ARGS\"     further tool arguments, split at spaces (e.g. \"-baud 2000000\n"
    "                     -partial_erase\"); with -partial_erase the flash past the image's\n"
    "                     sectors must keep the old content\n"
    "  --blank-half       the image's second half is 0xFF (a padded image)\n"
    "  --preload P        the flash holds, over the image's range, the image already\n"
    "                     (same), the image with one 4 KiB sector changed (one-sector)\n"
    "                     or another image (different); the rest is the demo flash\n";

// Exit status 2 keeps usage and set-up errors apart from a failed run (1) and a successful one
// (0).
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "orvex_bench: %s\n", msg.c_str());
  std::exit(2);
}

// Parsed command line with its defaults; have_size records whether --size appeared at all, and an
// empty preload means the flash keeps the plain demo content.
struct Args {
  std::string tool;
  size_t size = 0;
  bool have_size = false;
  orvex_sim::PeerKind kind = orvex_sim::PeerKind::bridge;
  bool timing = false;
  double latency_ms = 1.0;
  uint32_t seed = 1;
  double timeout_s = 120;
  std::string log, trace, keep;
  std::string mode = "download";
  std::vector<std::string> tool_args;
  std::string tool_stderr;
  std::vector<std::string> extra;
  bool blank_half = false;
  std::string preload;
};

// Walks argv once; value() consumes the following argument and dies if there is none. A repeated
// option overwrites the earlier value, while --tool-arg and --extra accumulate.
Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(k + " needs a value");
      return argv[++i];
    };
    if (k == "--help" || k == "-h") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    } else if (k == "--tool") {
      a.tool = value();
    } else if (k == "--size") {
      // Base 0 lets the size be written in hex or octal too, e.g. 0x40000 for 262144.
      a.size = std::stoul(value(), nullptr, 0);
      a.have_size = true;
    } else if (k == "--kind") {
      std::string v = value();
      if (v == "bridge") a.kind = orvex_sim::PeerKind::bridge;
      else if (v == "uart") a.kind = orvex_sim::PeerKind::builtin_uart;
      else die("unknown kind " + v);
    } else if (k == "--timing") {
      a.timing = true;
    } else if (k == "--latency-ms") {
      a.latency_ms = std::stod(value());
    } else if (k == "--seed") {
      a.seed = static_cast<uint32_t>(std::stoul(value(), nullptr, 0));
    } else if (k == "--timeout") {
      a.timeout_s = std::stod(value());
    } else if (k == "--log") {
      a.log = value();
    } else if (k == "--trace") {
      a.trace = value();
    } else if (k == "--keep") {
      a.keep = value();
    } else if (k == "--mode") {
      a.mode = value();
      if (a.mode != "download" && a.mode != "verify" && a.mode != "read_flash" && a.mode != "backup")
        die("unknown mode " + a.mode);
    } else if (k == "--tool-arg") {
      a.tool_args.push_back(value());
    } else if (k == "--tool-stderr") {
      a.tool_stderr = value();
    } else if (k == "--extra") {
      std::string v = value();
      // Splits at single spaces and drops empty pieces, so "-baud  2000000" still yields exactly
      // the two arguments "-baud" and "2000000".
      for (size_t at = 0; at < v.size();) {
        size_t end = v.find(' ', at);
        if (end == std::string::npos) end = v.size();
        if (end > at) a.extra.push_back(v.substr(at, end - at));
        at = end + 1;
      }
    } else if (k == "--preload") {
      a.preload = value();
      if (a.preload != "same" && a.preload != "one-sector" && a.preload != "different")
        die("unknown preload " + a.preload);
    } else if (k == "--blank-half") {
      a.blank_half = true;
    } else {
      die("unknown option " + k + "\n" + USAGE);
    }
  }
  if (a.tool.empty() || !a.have_size) die(std::string("--tool and --size are required\n") + USAGE);
  // 0x40000 is the 262144-byte limit stated in USAGE.
  if (a.size == 0 || a.size > 0x40000) die("--size must lie in 1..262144");
  return a;
}

// Deterministic content for a seed: the seed is spread by a multiplicative hash, then a linear
// congruential generator runs, and each byte takes its top eight bits. The same seed always gives
// the same image, and --preload different uses seed + 1000.
std::vector<uint8_t> make_image(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Truncates first, so an image left by an earlier run in a kept folder is fully replaced.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) die("cannot write " + path);
}

// ">>This task finished after %5.2f sec": the tool's own download time.
std::optional<double> task_time(const std::string& out) {
  const std::string key = ">>This task finished after ";
  // The last occurrence is used; strtod skips the spaces that %5.2f may put before the number.
  size_t at = out.rfind(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(out.c_str() + at + key.size(), nullptr);
}

// The number after `key` in the tool's output (its phase time lines).
std::optional<double> time_after(const std::string& out, const std::string& key) {
  // Same lookup as task_time, but for any marker, e.g. "#Verify time =".
  size_t at = out.rfind(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(out.c_str() + at + key.size(), nullptr);
}

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  // Made absolute because the child changes into the workspace before exec.
  a.tool = fs::absolute(a.tool).string();

  std::string root;
  if (!a.keep.empty()) {
    fs::create_directories(a.keep);
    root = fs::absolute(a.keep).string();
  } else {
    // mkdtemp replaces the XXXXXX in the buffer, so tmpl then holds the created folder's name.
    char tmpl[] = "/tmp/orvex_bench_XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp failed");
    root = tmpl;
  }
  // The returned folder is where the tool runs; the image is then written over the workspace's
  // firmware file.
  std::string cwd = orvex_sim::write_demo_workspace(root);
  std::vector<uint8_t> image = make_image(a.size, a.seed);
  // For size 5 the fill starts at index 2, so the second half is the larger one when the size is
  // odd.
  if (a.blank_half) std::fill(image.begin() + static_cast<long>(a.size / 2), image.end(), 0xFF);
  bool partial_erase = false;
  // -skip_unchanged leaves the flash past the image as -partial_erase does.
  for (const auto& e : a.extra) partial_erase = partial_erase || e == "-partial_erase" || e == "-skip_unchanged";
  write_file(root + "/firmware/m2m_aio.bin", image);
  std::string ports = root + "/ports";
  fs::create_directories(ports);

  orvex_sim::SimConfig cfg;
  cfg.kind = a.kind;
  cfg.port_dir = ports;
  cfg.friendly_name = a.kind == orvex_sim::PeerKind::bridge ? "Board Bridge (COM9)" : "Chip UART (COM3)";
  cfg.flash_content = orvex_sim::FlashContent::demo;  // the version report reads real records
  cfg.timing = a.timing;
  cfg.latency_ms = a.latency_ms;
  std::FILE* trace = nullptr;
  if (!a.trace.empty()) {
    trace = std::fopen(a.trace.c_str(), "w");
    if (!trace) die("cannot write " + a.trace);
    cfg.trace = true;
    cfg.trace_sink = [trace](const std::string& line) { std::fprintf(trace, "%s\n", line.c_str()); };
  }

  orvex_sim::Simulator sim(cfg);
  std::vector<uint8_t> old_flash = orvex_sim::demo_flash();
  // old_flash is updated too, so the final check compares against what the flash really held
  // before the run. With one-sector the byte flipped sits at the start of the sector holding the
  // middle: size 10000 gives 5000 / 4096 * 4096 = 4096.
  if (!a.preload.empty()) {
    std::vector<uint8_t> there = image;
    if (a.preload == "one-sector") {
      const size_t middle = image.size() / 2 / 0x1000 * 0x1000;
      there[middle] = static_cast<uint8_t>(~there[middle]);
    } else if (a.preload == "different") {
      there = make_image(a.size, a.seed + 1000);
    }
    std::copy(there.begin(), there.end(), old_flash.begin());
    sim.set_flash(0, there);
  }
  sim.start();

  // The port is found by detection for both peer kinds: one published port.
  std::vector<std::string> tool_argv = {a.tool, "-no_wait"};
  if (a.mode == "verify") tool_argv.push_back("-verify");
  // The path is relative to the tool's working folder; the result is read back below as cwd +
  // "/../flash_out.bin".
  if (a.mode == "read_flash") tool_argv.insert(tool_argv.end(), {"-read_flash", "../flash_out.bin"});
  if (a.mode == "backup") tool_argv.insert(tool_argv.end(), {"-backup", "../flash_out.bin"});
  tool_argv.insert(tool_argv.end(), a.tool_args.begin(), a.tool_args.end());
  tool_argv.insert(tool_argv.end(), a.extra.begin(), a.extra.end());
  std::vector<char*> tool_cargv;
  // These pointers stay valid only while tool_argv is not changed again.
  for (auto& arg : tool_argv) tool_cargv.push_back(arg.data());
  tool_cargv.push_back(nullptr);
  int err_fd = -1;
  if (!a.tool_stderr.empty()) {
    err_fd = open(a.tool_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err_fd < 0) die("cannot write " + a.tool_stderr);
  }
  int out_pipe[2];
  if (pipe(out_pipe) != 0) die("pipe failed");
  // Taken before fork, so the wall time includes the fork and the exec.
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    // The child leads its own process group, so kill(-pid) on time-out also reaches anything it
    // has started.
    setpgid(0, 0);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_fd >= 0 ? err_fd : out_pipe[1], 2);
    // Closes the inherited descriptors, including both pipe ends' originals and the simulator's,
    // so that only the child's own output ends keep the pipe open.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // 126 and 127 follow the shell's convention for a folder or program that cannot be used.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("ORVEX_PORT_DIR", ports.c_str(), 1);
    execv(tool_cargv[0], tool_cargv.data());
    _exit(127);
  }
  // Without closing the write end here, read would never see end of file after the child exits.
  close(out_pipe[1]);
  if (err_fd >= 0) close(err_fd);

  // The tool flushes every message. Its first line of the download comes
  // right after it takes its start tick: the floor up to then belongs to the
  // bring-up and the version report.
  std::string out;
  std::optional<orvex_sim::Stats> before_download;
  std::optional<Clock::time_point> download_seen, finished_seen;
  // The read-back phase (verify or read-out): the floor of its traffic.
  const std::string phase_start = a.mode == "verify" ? ">Start verifying.." : ">Start reading..";
  const std::string phase_end = a.mode == "verify" ? "#Verify time =" : "#Read time =";
  std::optional<orvex_sim::Stats> phase_begin_stats, phase_end_stats;
  bool timed_out = false;
  // The timeout in fractional seconds converted to a steady-clock deadline counted from the fork.
  auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.timeout_s));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    // Waits at most 500 ms, so the deadline is checked at least twice a second; a quiet interval
    // or a poll error just loops.
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 500))) <= 0) continue;
    char buf[8192];
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    // Zero means every writer has closed the pipe; an error also ends the loop.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Searching the whole accumulated output finds a marker even when it is split across two
    // reads. The simulator's stats at that moment split the floor into bring-up and download.
    if (!before_download && (out.find("(WARN)Default PATH") != std::string::npos ||
                             out.find("Firmware image file has been opened") != std::string::npos ||
                             out.find("Unable to open Firmware file") != std::string::npos)) {
      download_seen = Clock::now();
      before_download = sim.stats();
    }
    if (!finished_seen && out.find(">>This task finished after") != std::string::npos) finished_seen = Clock::now();
    if (a.mode != "download") {
      if (!phase_begin_stats && out.find(phase_start) != std::string::npos) phase_begin_stats = sim.stats();
      if (!phase_end_stats && out.find(phase_end) != std::string::npos) phase_end_stats = sim.stats();
    }
  }
  close(out_pipe[0]);
  int wstatus = 0;
  rusage ru{};
  // Reaps the child and collects its resource usage; ru_maxrss is in KiB on Linux.
  wait4(pid, &wstatus, 0, &ru);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();

  // Lets the simulator finish the traffic still in flight before the final stats and flash are
  // taken.
  sim.wait_idle(2000);
  sim.stop();
  if (trace) std::fclose(trace);
  orvex_sim::Stats st = sim.stats();

  std::vector<uint8_t> flash = sim.flash();
  bool flash_ok = flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
  // The whole-flash erase leaves everything past the image blank; the
  // partial one only the rest of the image's last sector, the old content
  // after it.
  size_t covered = (image.size() + 0xFFF) / 0x1000 * 0x1000;
  for (size_t i = image.size(); flash_ok && i < flash.size(); ++i)
    flash_ok = flash[i] == (partial_erase && i >= covered ? old_flash[i] : 0xFF);
  // A read-out leaves the flash as it was and must hold all of it; a backup
  // holds the flash as it was before the download.
  const bool reads_flash = a.mode == "read_flash" || a.mode == "backup";
  if (reads_flash) {
    std::ifstream f(cwd + "/../flash_out.bin", std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A pure read-out must change nothing and must match the flash; a backup must match the flash
    // as it was before the download, on top of the download check.
    if (a.mode == "read_flash") flash_ok = got == flash && flash == old_flash;
    else flash_ok = flash_ok && got == old_flash;
  }
  // Each window is read twice over the line: what the second fetch of each
  // window adds to the floor (its frames, the bridge's acknowledgements, the
  // data at the programmer's rate, two turns of the line per piece), so
  // that one read's floor can be set beside the measured time.
  double second_read_s = 0;
  if (reads_flash) {
    // The rate is fixed at 500000 baud with 10 bits per byte, i.e. 20 µs per byte. For one window,
    // pieces = ceil(32768 / 1016) = 33, and a bridge frame is 14 bytes, giving (33 * 14 + 32768) *
    // 20 µs ≈ 0.665 s. At 1 ms latency, 33 * 2 turns add 0.066 s per window.
    const double window = 32768, piece = 1016, byte_s = 10.0 / 500000;
    const double pieces = std::ceil(window / piece), windows = std::ceil(static_cast<double>(flash.size()) / window);
    const double frame_bytes = 13 + (a.kind == orvex_sim::PeerKind::bridge ? 1 : 0);
    second_read_s = windows * (pieces * frame_bytes + window) * byte_s + windows * pieces * 2 * a.latency_ms / 1000;
  }
  std::optional<double> phase_time = time_after(out, phase_end);
  // -1 when either phase marker never appeared in the output.
  double phase_floor = phase_begin_stats && phase_end_stats ? phase_end_stats->floor_s - phase_begin_stats->floor_s
                                                            : -1;

  if (!a.log.empty()) {
    std::ofstream f(a.log, std::ios::binary | std::ios::trunc);
    f << out;
  }
  // Only a temporary folder is removed; a --keep folder stays for inspection.
  if (a.keep.empty()) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Going through int8_t makes exit code 255 read as -1; a signal maps to -128 minus its number,
  // so SIGKILL gives -137.
  int exit_status = WIFEXITED(wstatus) ? static_cast<int8_t>(WEXITSTATUS(wstatus)) : -128 - WTERMSIG(wstatus);
  std::optional<double> task = task_time(out);
  double floor_before = before_download ? before_download->floor_s : 0;
  double user = seconds(ru.ru_utime), sys = seconds(ru.ru_stime);
  // Fields whose marker was never seen print -1, so every line has the same keys in the same
  // order.
  std::printf(
      "kind=%s size=%zu timing=%d exit=%d flash_ok=%d timed_out=%d task_s=%.2f window_s=%.4f wall_s=%.4f "
      "floor_s=%.4f floor_download_s=%.4f pauses_download_s=%.4f bytes_in_download=%lld user_s=%.4f sys_s=%.4f "
      "cpu_share=%.4f maxrss_kib=%ld "
      "bytes_in=%llu bytes_out=%llu frames=%llu turnarounds=%llu commands=%llu wire_s=%.4f "
      "flash_busy_s=%.4f fixed_pauses_s=%.4f ignored_bytes=%llu malformed=%llu mode=%s phase_s=%.4f "
      "phase_floor_s=%.4f wire_download_s=%.4f turnarounds_download=%lld busy_download_s=%.4f "
      "overlap_download_s=%.4f second_read_floor_s=%.4f\n",
      a.kind == orvex_sim::PeerKind::bridge ? "bridge" : "uart", a.size, a.timing ? 1 : 0, exit_status,
      flash_ok ? 1 : 0, timed_out ? 1 : 0, task.value_or(-1),
      download_seen && finished_seen ? std::chrono::duration<double>(*finished_seen - *download_seen).count() : -1.0,
      wall, st.floor_s, before_download ? st.floor_s - floor_before : -1.0,
      before_download ? st.fixed_pauses_s - before_download->fixed_pauses_s : -1.0,
      before_download ? static_cast<long long>(st.bytes_in - before_download->bytes_in) : -1LL, user, sys,
      (user + sys) / wall, ru.ru_maxrss, static_cast<unsigned long long>(st.bytes_in),
      static_cast<unsigned long long>(st.bytes_out), static_cast<unsigned long long>(st.frames),
      static_cast<unsigned long long>(st.turnarounds), static_cast<unsigned long long>(st.commands), st.wire_s,
      st.flash_busy_s, st.fixed_pauses_s, static_cast<unsigned long long>(st.ignored_bytes),
      static_cast<unsigned long long>(st.malformed_frames), a.mode.c_str(), phase_time.value_or(-1), phase_floor,
      before_download ? st.wire_s - before_download->wire_s : -1.0,
      before_download ? static_cast<long long>(st.turnarounds - before_download->turnarounds) : -1LL,
      before_download ? st.flash_busy_s - before_download->flash_busy_s : -1.0,
      before_download ? st.overlap_s - before_download->overlap_s : -1.0, second_read_s);
  // Read modes and verify also need their phase time line; a plain download needs only the tool's
  // own task time line.
  bool ok = exit_status == 0 && flash_ok && !timed_out && task.has_value() &&
            (a.mode == "download" || phase_time.has_value());
  if (!ok) {
    std::fprintf(stderr, "orvex_bench: the download did not succeed (exit %d, flash %s%s)\n", exit_status,
                 flash_ok ? "holds the image" : "does not hold the image", timed_out ? ", timed out" : "");
    // Without --log the captured output would otherwise be lost once the run fails.
    if (a.log.empty()) std::fprintf(stderr, "--- tool output ---\n%s\n", out.c_str());
  }
  return ok ? 0 : 1;
}
