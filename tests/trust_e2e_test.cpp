// Verify, backup, read-out and repairs: the real orvex_flash against
// simulated modules on pseudo-terminals, stdout compared byte for byte, the
// flash and the files afterwards; and the scan of the options in-process.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "common/status.h"
#include "image/flash_job.h"
#include "orvex_sim/simulator.h"
#include "support/e2e_fixtures.h"
#include "support/test_support.h"

namespace {

namespace sim = orvex_sim;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using tsup::FLASH_BYTES;
using tsup::IMAGE_REL;
using tsup::INPUT_REL;
using tsup::make_image;
using tsup::PROGRAMMER_REL;
using tsup::WINDOW;

std::string hex8(size_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08zX", v);
  return s;
}

// Expected stdout, built from the tool's message texts.
struct Out {
  std::string t;
  Out& msg(const std::string& s) { return t += s + "\r", *this; }
  Out& add(const std::string& lines) { return t += lines, *this; }
  Out& info(const std::string& s) { return msg("(APP)(INFO)" + s); }
  Out& banner() { return add(tsup::banner_lines()); }
  // Bring-up of the one module and the version report of an erased flash.
  Out& start(sim::PeerKind kind, bool erased_flash = true) {
    return add(tsup::bring_up_lines(kind)).add(tsup::version_lines(erased_flash));
  }
  Out& opened() { return add(tsup::opened_lines()); }
  Out& flash_id() { return add(tsup::flash_id_lines()); }
  Out& erase() { return add(tsup::erase_lines()); }
  // A percentage counter over n bytes, the windows up to `upto`, with a
  // line to put in before a window (its index) where given.
  Out& windows(size_t n, size_t upto, const std::function<void(size_t)>& before = nullptr) {
    size_t total = (n + WINDOW - 1) / WINDOW;
    for (size_t w = 0; w < upto; ++w) {
      if (before) before(w);
      msg("\r>Complete Percentage = " + std::to_string((w + 1) * 100 / total) + "%.\r");
    }
    return *this;
  }
  Out& done(const std::string& what) { return msg("\rDone\t\t\t\t\t\t").msg("\n#" + what + " time =# sec\n\r"); }
  Out& program(size_t n, const std::function<void(size_t)>& before = nullptr) {
    msg(">Start programming..\n");
    return windows(n, (n + WINDOW - 1) / WINDOW, before).done("Programming");
  }
  Out& verify(size_t n, const std::function<void(size_t)>& before = nullptr) {
    msg(">Start verifying..\n");
    return windows(n, (n + WINDOW - 1) / WINDOW, before).done("Verify");
  }
  Out& read_flash() {
    msg(">Start reading..\n");
    return windows(FLASH_BYTES, FLASH_BYTES / WINDOW).done("Read");
  }
  Out& retrying(size_t address, int k, int n) {
    return info("Retrying window at " + hex8(address) + " (" + std::to_string(k) + " of " + std::to_string(n) + ")\n");
  }
  Out& finished() { return add(tsup::finished_lines()); }
};

std::string normalise(std::string s) {
  for (const char* p :
       {"#Erase time = ", "#Programming time =", "#Verify time =", "#Read time =", "This task finished after "})
    tsup::mask_number(s, p);
  return s;
}

// A firmware tree, the image, and one simulated module published as COM9.
struct Rig : tsup::FirmwareTree {
  std::unique_ptr<sim::Simulator> module;
  std::vector<std::string> trace;
  std::mutex trace_mu;

  Rig(sim::PeerKind kind, size_t image_size, const sim::Faults& faults = {}, const Bytes* flash = nullptr,
      bool with_trace = false)
      : tsup::FirmwareTree(make_image(image_size, static_cast<uint32_t>(image_size) + 11)) {
    // Open to the unprivileged runs.
    for (const char* d : {"", "firmware", "firmware/wifi_v111", "firmware/wifi_v111/ASIC_A0", "programmer_firmware",
                          "programmer_firmware/release", "a", "a/b", "a/b/c"})
      chmod(root.file(d).c_str(), 0755);
    sim::SimConfig cfg = module_config(kind, flash);
    cfg.faults = faults;
    if (with_trace) {
      cfg.trace = true;
      cfg.trace_sink = [this](const std::string& l) {
        std::lock_guard<std::mutex> lk(trace_mu);
        trace.push_back(l);
      };
    }
    module = std::make_unique<sim::Simulator>(cfg);
    module->start();
  }
  std::string at(const std::string& rel) const { return cwd + "/" + rel; }

  tsup::RunResult run(std::vector<std::string> args, bool unprivileged = false) {
    std::vector<std::string> argv;
    if (unprivileged) {
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      chmod(module->tty_path().c_str(), 0666);
      chmod(at(IMAGE_REL).c_str(), 0666);
    }
    argv.push_back(ORVEX_FLASH_BIN);
    if (module && cfg_bridge()) args.insert(args.begin(), {"-port", "9"});
    args.push_back("-no_wait");
    argv.insert(argv.end(), args.begin(), args.end());
    tsup::RunResult r = tsup::run_process(argv, run_options());
    module->wait_idle();
    return r;
  }
  bool cfg_bridge() const { return module->port_path().find("Bridge") != std::string::npos; }
  // The flash a download of the image leaves.
  Bytes flashed() const {
    Bytes f(FLASH_BYTES, 0xFF);
    std::copy(image.begin(), image.end(), f.begin());
    return f;
  }
};

const sim::PeerKind BOTH[] = {sim::PeerKind::bridge, sim::PeerKind::builtin_uart};
const char* name_of(sim::PeerKind k) { return k == sim::PeerKind::bridge ? "bridge" : "built-in UART"; }

// Where block data of the n-th byte of the image's window w lies among the
// block data the module receives: the programmer payload and its head copy,
// a 20-byte command block per command (one read of an erased flash's
// control block, then the erase), then per window its block and its data.
uint64_t image_data_byte(size_t w, size_t offset_in_window) {
  size_t payload = sim::programmer_firmware_file().size() - 12;
  return payload + 4 + 20 + 20 + w * (20 + WINDOW) + 20 + offset_in_window + 1;
}

void expect_run(const tsup::RunResult& r, const Out& o, int exit_status) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(normalise(r.out), o.t);
  EXPECT_EQ(r.exit_status, exit_status);
}

// ---------------------------------------------------------------------------
// -verify

TEST(Verify, PassesOnAGoodRun) {
  for (auto kind : BOTH) {
    SCOPED_TRACE(name_of(kind));
    Rig rig(kind, 70000);
    tsup::RunResult r = rig.run({"-verify"});
    Out o;
    o.start(kind).opened().flash_id().erase().program(70000).verify(70000);
    o.msg("\nImage downloaded successfully.\r\n").finished();
    expect_run(r, o, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(rig.module->flash() == rig.flashed());
  }
}

// The write checksum leaves a window's last byte out: the download alone
// reports success, the read-back does not.
TEST(Verify, CatchesALastByteCorruption) {
  for (auto kind : BOTH) {
    SCOPED_TRACE(name_of(kind));
    sim::Faults f;
    f.corrupt_data_byte_at = image_data_byte(1, WINDOW - 1);
    Rig rig(kind, 70000, f);
    tsup::RunResult r = rig.run({"-verify"});
    Out o;
    o.start(kind).opened().flash_id().erase().program(70000).msg(">Start verifying..\n").windows(70000, 3);
    o.msg("[ERR]Verify failed at offset 0x0000FFFF: 1 bytes differ\r\n").finished();
    expect_run(r, o, 244);
    Bytes want = rig.flashed();
    want[0xFFFF] ^= 0xFF;
    EXPECT_TRUE(rig.module->flash() == want);
  }
}

// Where the write command starts lie in a clean run, from its trace. The
// reference run is not what is tested: one that a loaded machine spoilt is
// made again.
std::vector<uint64_t> clean_write_starts(size_t image_size) {
  std::vector<uint64_t> starts;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Rig rig(sim::PeerKind::builtin_uart, image_size, {}, nullptr, true);
    tsup::RunResult r = rig.run({});
    rig.module.reset();
    starts = tsup::write_code_positions(rig.trace);
    if (r.exit_status == 0 && starts.size() == (image_size + WINDOW - 1) / WINDOW) break;
  }
  return starts;
}

// On a built-in UART nothing is acknowledged: a write command whose start
// is lost leaves its window erased while the download reports success.
TEST(Verify, CatchesALostCommandOnTheBuiltInUart) {
  std::vector<uint64_t> starts = clean_write_starts(70000);
  ASSERT_EQ(starts.size(), 3u);
  sim::Faults f;
  f.corrupt_received_byte_at = starts[2];
  Rig rig(sim::PeerKind::builtin_uart, 70000, f);
  tsup::RunResult plain = rig.run({});
  EXPECT_NE(plain.out.find("Image downloaded successfully."), std::string::npos) << "the limit -verify is for";

  Rig again(sim::PeerKind::builtin_uart, 70000, f);
  tsup::RunResult r = again.run({"-verify"});
  size_t first = 2 * WINDOW, count = 0;
  for (size_t i = 2 * WINDOW; i < 70000; ++i) count += again.image[i] != 0xFF;
  while (again.image[first] == 0xFF) ++first;
  Out o;
  o.start(sim::PeerKind::builtin_uart).opened().flash_id().erase().program(70000);
  o.msg(">Start verifying..\n").windows(70000, 3);
  o.msg("[ERR]Verify failed at offset " + hex8(first) + ": " + std::to_string(count) + " bytes differ\r\n").finished();
  expect_run(r, o, 244);
}

// ---------------------------------------------------------------------------
// -retry

TEST(Retry, RepairsAFailedWindowAndAWindowFoundDifferent) {
  // A corrupted byte inside a window fails its checksum: the write fails.
  {
    sim::Faults f;
    f.corrupt_data_byte_at = image_data_byte(1, 100);
    Rig rig(sim::PeerKind::bridge, 70000, f);
    tsup::RunResult r = rig.run({"-retry", "2"});
    Out o;
    o.start(sim::PeerKind::bridge).opened().flash_id().erase();
    o.program(70000, [&](size_t w) {
      if (w == 1) o.retrying(WINDOW, 1, 2);
    });
    o.msg("\nImage downloaded successfully.\r\n").finished();
    expect_run(r, o, 0);
    EXPECT_TRUE(rig.module->flash() == rig.flashed());
  }
  // A lost command start on the built-in UART: found by the read-back.
  {
    std::vector<uint64_t> starts = clean_write_starts(70000);
    ASSERT_EQ(starts.size(), 3u);
    sim::Faults f;
    f.corrupt_received_byte_at = starts[1];
    Rig rig(sim::PeerKind::builtin_uart, 70000, f);
    tsup::RunResult r = rig.run({"-verify", "-retry", "3"});
    Out o;
    o.start(sim::PeerKind::builtin_uart).opened().flash_id().erase().program(70000);
    o.verify(70000, [&](size_t w) {
      if (w == 1) o.retrying(WINDOW, 1, 3);
    });
    o.msg("\nImage downloaded successfully.\r\n").finished();
    expect_run(r, o, 0);
    EXPECT_TRUE(rig.module->flash() == rig.flashed());
  }
}

TEST(Retry, GivesUpAfterN) {
  sim::Faults f;
  f.fail_command = 6;  // every write fails
  Rig rig(sim::PeerKind::bridge, 70000, f);
  tsup::RunResult r = rig.run({"-retry", "2", "-verify"});
  Out o;
  o.start(sim::PeerKind::bridge).opened().flash_id().erase().msg(">Start programming..\n");
  o.retrying(0, 1, 2).retrying(0, 2, 2).msg(">\r\n[ERR]Error Writing Image\r\n").finished();
  expect_run(r, o, 244);
}

// ---------------------------------------------------------------------------
// -verify_only, -read_flash

TEST(VerifyOnly, MatchingAndDifferingFlash) {
  for (auto kind : BOTH) {
    SCOPED_TRACE(name_of(kind));
    Bytes image = make_image(40000, 40000 + 11);
    for (bool differ : {false, true}) {
      Bytes flash(FLASH_BYTES, 0xFF);
      std::copy(image.begin(), image.end(), flash.begin());
      if (differ) {
        flash[0x9000] ^= 0x01;
        flash[39999] ^= 0x80;
      }
      Rig rig(kind, 40000, {}, &flash);
      tsup::RunResult r = rig.run({"-verify_only"});
      Out o;
      o.start(kind).opened().flash_id();
      if (differ) {
        o.msg(">Start verifying..\n").windows(40000, 2);
        o.msg("[ERR]Verify failed at offset 0x00009000: 2 bytes differ\r\n").finished();
      } else {
        o.verify(40000).msg("\nFlash matches the image.\r\n").finished();
      }
      expect_run(r, o, differ ? 244 : 0);
      EXPECT_TRUE(rig.module->flash() == flash) << "-verify_only changed the flash";
      EXPECT_EQ(rig.module->stats().commands, 1u + 2u) << "one version read and the two verify reads";
    }
  }
}

TEST(ReadFlash, WritesTheWholeFlash) {
  for (auto kind : BOTH) {
    SCOPED_TRACE(name_of(kind));
    Bytes flash = sim::demo_flash();
    Rig rig(kind, 100, {}, &flash);
    tsup::RunResult r = rig.run({"-read_flash", "../out.bin"});
    Out o;
    o.start(kind, false).flash_id().read_flash().msg("\nFlash read out successfully.\r\n").finished();
    expect_run(r, o, 0);
    EXPECT_TRUE(tsup::read_file(rig.at("../out.bin")) == flash);
    EXPECT_TRUE(rig.module->flash() == flash);
  }
}

// ---------------------------------------------------------------------------
// -backup

TEST(Backup, HoldsTheOldFlashThenTheDownloadRuns) {
  Bytes flash = sim::demo_flash();
  Rig rig(sim::PeerKind::builtin_uart, 40000, {}, &flash);
  tsup::write_file(rig.at("old.bin"), {1, 2, 3});  // replaced whole
  tsup::RunResult r = rig.run({"-backup", "old.bin"});
  Out o;
  o.start(sim::PeerKind::builtin_uart, false).opened().flash_id().read_flash().erase().program(40000);
  o.msg("\nImage downloaded successfully.\r\n").finished();
  expect_run(r, o, 0);
  EXPECT_TRUE(tsup::read_file(rig.at("old.bin")) == flash);
  EXPECT_TRUE(rig.module->flash() == rig.flashed());
  EXPECT_EQ(std::distance(fs::directory_iterator(rig.cwd), fs::directory_iterator{}), 1) << "a temporary file left";
}

// A backup that cannot be written leaves nothing at its path, no temporary
// file, and the flash as it was. A folder that takes no file at all is found
// before the port is opened; a disk that fills up only by the write.
void expect_backup_refused(Rig& rig, const Bytes& flash, const std::string& folder, bool unprivileged, bool up_front) {
  std::string path = folder + "/backup.bin";
  tsup::RunResult r = rig.run({"-backup", path}, unprivileged);
  Out o;
  if (up_front) {
    o.banner().msg("(ERR)-backup \"" + path + "\": no file can be created there: Permission denied\n");
  } else {
    o.start(sim::PeerKind::bridge, false).opened().flash_id().read_flash();
    o.msg("[ERR]Unable to write backup file:\n\t\"" + path + "\"\r\n").finished();
    EXPECT_NE(r.err, "") << "the cause goes to standard error";
  }
  expect_run(r, o, 244);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(folder)) << "a temporary file left";
  EXPECT_TRUE(rig.module->flash() == flash) << "flash touched after a failed backup";
}

TEST(Backup, ReadOnlyFolder) {
  Bytes flash = sim::demo_flash();
  Rig rig(sim::PeerKind::bridge, 40000, {}, &flash);
  std::string folder = rig.root.file("locked");
  fs::create_directory(folder);
  chmod(folder.c_str(), 0555);
  // The suite may run as root, for whom a folder's mode is no barrier.
  expect_backup_refused(rig, flash, folder, geteuid() == 0, true);
}

TEST(Backup, FullFileSystem) {
  Bytes flash = sim::demo_flash();
  Rig rig(sim::PeerKind::bridge, 40000, {}, &flash);
  std::string folder = rig.root.file("small");
  fs::create_directory(folder);
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  expect_backup_refused(rig, flash, folder, false, false);
  umount(folder.c_str());
}

// ---------------------------------------------------------------------------
// Reads proven on the line: nothing in the protocol checks what a block read
// brings back, so a backup or read-out takes a window only when two fetches
// of the programmer's buffer agree, and the read-back fetches a window that
// differs again before it counts.

// The read command's block of read-out window w among the block-write data
// the module receives (the programmer payload, its head copy, the three
// version reads of the demo flash), and the low byte of its flash address.
uint64_t readout_address_byte(size_t w) {
  size_t payload = sim::programmer_firmware_file().size() - 12;
  return payload + 4 + 3 * 20 + w * 20 + 16 + 1;
}

struct ReadMode {
  const char* option;
  bool backup;
};
const ReadMode READ_MODES[] = {{"-read_flash", false}, {"-backup", true}};

Out read_mode_output(sim::PeerKind kind, const ReadMode& m) {
  Out o;
  o.start(kind, false);
  if (m.backup) {
    o.opened().flash_id().read_flash().erase().program(40000).msg("\nImage downloaded successfully.\r\n");
  } else {
    o.flash_id().read_flash().msg("\nFlash read out successfully.\r\n");
  }
  o.finished();
  return o;
}

TEST(ProvenReads, AGarbledReadOrCommandIsReadAgain) {
  struct Case {
    const char* name;
    sim::Faults faults;
    const char* note;
  };
  sim::Faults garbled_fetch, garbled_command;
  garbled_fetch.corrupt_read_data_at = 200000;  // the first fetch of window 3
  garbled_command.corrupt_data_byte_at = readout_address_byte(2);
  const Case cases[] = {
      {"a fetched byte", garbled_fetch, "flash at 0x00018000 read again: the line garbled a read\n"},
      {"the read command's flash address", garbled_command,
       "flash at 0x00010000 read again: the line garbled a read\n"},
  };
  Bytes flash = sim::demo_flash();
  for (const Case& c : cases) {
    for (auto kind : BOTH) {
      for (const ReadMode& m : READ_MODES) {
        SCOPED_TRACE(std::string(c.name) + ", " + name_of(kind) + ", " + m.option);
        Rig rig(kind, 40000, c.faults, &flash);
        tsup::RunResult r = rig.run({m.option, "../out.bin"});
        expect_run(r, read_mode_output(kind, m), 0);
        EXPECT_EQ(r.err, c.note);
        EXPECT_TRUE(tsup::read_file(rig.at("../out.bin")) == flash) << "the file is not the flash";
        EXPECT_TRUE(rig.module->flash() == (m.backup ? rig.flashed() : flash));
      }
    }
  }
}

// A line that garbles every fetch differently: the backup fails with its
// own line before anything is erased, and leaves no file.
TEST(ProvenReads, ReadsThatNeverAgreeFailBeforeTheErase) {
  sim::Faults f;
  f.corrupt_read_data_every = 4999;
  Bytes flash = sim::demo_flash();
  for (auto kind : BOTH) {
    SCOPED_TRACE(name_of(kind));
    Rig rig(kind, 40000, f, &flash);
    tsup::RunResult r = rig.run({"-backup", "old.bin", "-retry", "3"});
    Out o;
    o.start(kind, false).opened().flash_id().msg(">Start reading..\n");
    o.msg("[ERR]Unable to read the flash at offset 0x00000000: 6 reads of it never agreed twice\r\n").finished();
    expect_run(r, o, 244);
    EXPECT_FALSE(fs::exists(rig.at("old.bin")));
    EXPECT_TRUE(rig.module->flash() == flash) << "erased after a backup that failed";
  }
}

// A byte garbled on its way back fakes no difference, and the run says on
// standard error that it read the window again.
TEST(ProvenReads, AGarbledReadBackIsNoDifference) {
  Bytes image = make_image(40000, 40000 + 11);
  Bytes flash(FLASH_BYTES, 0xFF);
  std::copy(image.begin(), image.end(), flash.begin());
  sim::Faults f;
  f.corrupt_read_data_at = 1000;  // the verify's first window
  for (auto kind : BOTH) {
    for (bool only : {true, false}) {
      SCOPED_TRACE(std::string(name_of(kind)) + (only ? ", -verify_only" : ", -verify"));
      Rig rig(kind, 40000, f, only ? &flash : nullptr);
      tsup::RunResult r = rig.run({only ? "-verify_only" : "-verify"});
      Out o;
      o.start(kind).opened().flash_id();
      if (only) {
        o.verify(40000).msg("\nFlash matches the image.\r\n").finished();
      } else {
        o.erase().program(40000).verify(40000).msg("\nImage downloaded successfully.\r\n").finished();
      }
      expect_run(r, o, 0);
      EXPECT_EQ(r.err, "flash at 0x00000000 read again: the line garbled a read\n");
      EXPECT_TRUE(rig.module->flash() == flash);
    }
  }
}

// On a built-in UART nothing is acknowledged: a read command whose start is
// lost would leave the buffer of the window before, taken for this one's.
TEST(ProvenReads, ALostReadStartOnTheBuiltInUartIsNoWindow) {
  Bytes flash = sim::demo_flash();
  std::vector<uint64_t> starts;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Rig rig(sim::PeerKind::builtin_uart, 100, {}, &flash, true);
    tsup::RunResult r = rig.run({"-read_flash", "../ref.bin"});
    rig.module.reset();
    starts = tsup::code_positions(rig.trace, "(prog state) = 0x00000007");
    if (r.exit_status == 0 && starts.size() == 3 + FLASH_BYTES / WINDOW) break;
  }
  ASSERT_EQ(starts.size(), 3 + FLASH_BYTES / WINDOW) << "three version reads and the read-out's windows";
  sim::Faults f;
  f.corrupt_received_byte_at = starts[3 + 2];
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "-retry 1" : "no -retry");
    Rig rig(sim::PeerKind::builtin_uart, 100, f, &flash);
    std::vector<std::string> args = {"-read_flash", "../out.bin"};
    if (retry) args.insert(args.end(), {"-retry", "1"});
    tsup::RunResult r = rig.run(args);
    Out o;
    o.start(sim::PeerKind::builtin_uart, false).flash_id().msg(">Start reading..\n");
    if (retry) {
      o.windows(FLASH_BYTES, FLASH_BYTES / WINDOW, [&](size_t w) {
         if (w == 2) o.retrying(2 * WINDOW, 1, 1);
       }).done("Read");
      o.msg("\nFlash read out successfully.\r\n").finished();
      expect_run(r, o, 0);
      EXPECT_TRUE(tsup::read_file(rig.at("../out.bin")) == flash);
    } else {
      o.windows(FLASH_BYTES, 2).msg("[ERR]Unable to read the flash at offset 0x00010000\r\n").finished();
      expect_run(r, o, 244);
      EXPECT_FALSE(fs::exists(rig.at("../out.bin")));
    }
  }
}

}  // namespace
