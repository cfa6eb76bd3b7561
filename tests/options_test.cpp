// The option table and its scan: the tool's first three found anywhere
// inside an argument, every other option only as a whole argument, values
// and their refusals, one run mode, the files a run must not write, a
// gang's per-board arguments, and the documentation held to the table.
// Nothing here opens a port.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/option_table.h"
#include "app/run_config.h"
#include "common/status.h"
#include "image/flash_job.h"
#include "support/e2e_fixtures.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using tsup::IMAGE_REL;
using tsup::INPUT_REL;
using tsup::PROGRAMMER_REL;

struct Scanned {
  uint8_t port = 0;
  bool no_wait = false;
  std::string err;
  run_config config;
};

Scanned scan(const std::vector<std::string>& args) {
  tsup::Argv a(args);
  Scanned s;
  image_path = DEFAULT_IMAGE_PATH;
  testing::internal::CaptureStderr();
  s.no_wait = (parse_arguments(a.ptrs.data(), static_cast<int>(a.store.size()), &s.port) & OPT_NO_WAIT) != 0;
  s.err = testing::internal::GetCapturedStderr();
  s.config = run_config_get();
  return s;
}

std::string label_of(const std::vector<std::string>& args) {
  std::string label;
  for (const auto& a : args) label += "[" + a.substr(0, 20) + "]";
  return label;
}

// The tool's first three, as they always were: found anywhere inside an
// argument, -fw_path's value visited again, -port's low eight bits, the
// later one standing, nothing refused.
TEST(Options, FirstThreeScanAsEver) {
  const std::string def = DEFAULT_IMAGE_PATH;
  const std::string long_path(5000, 'p');
  const struct {
    std::vector<std::string> args;
    int port;
    bool no_wait;
    std::string path;
  } cases[] = {
      {{}, 0, false, def},
      {{"-port"}, 0, false, def},            // no value
      {{"-port", "COM5"}, 0, false, def},    // not a number: detect
      {{"-port", "300"}, 44, false, def},    // low eight bits
      {{"-port", "  -3"}, 253, false, def},  // white space and sign
      {{"-port", "+12x"}, 12, false, def},   // stops at the first non-digit
      {{"--port", "5"}, 5, false, def},      // substring match
      {{"-port", "3", "-port", "7"}, 7, false, def},
      {{"-port", "3", "-port", "COM1"}, 0, false, def},
      {{"-port", "-no_wait"}, 0, false, def},  // the value is not visited
      {{"-fw_path"}, 0, false, def},
      {{"-fw_path", "a.bin"}, 0, false, "a.bin"},
      {{"-fw_path", "x-no_wait.bin"}, 0, true, "x-no_wait.bin"},  // visited again
      {{"-fw_path", "-port", "9"}, 9, false, "-port"},
      {{"x-fw_path-port", "7"}, 0, false, "7"},  // first matching option only
      {{"--no_wait"}, 0, true, def},
      {{"-no_waiting", "junk", "-x"}, 0, true, def},
      {{"-fw_path", "a.bin", "-fw_path", "b.bin"}, 0, false, "b.bin"},
      {{"-fw_path", long_path}, 0, false, long_path},  // any length
      {{"-port", "-verify"}, 0, false, def},           // taken as the port's value
      {{"-port", "-baud"}, 0, false, def},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(label_of(c.args));
    Scanned s = scan(c.args);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.no_wait, c.no_wait);
    EXPECT_EQ(image_path, c.path);
    EXPECT_EQ(s.config.refusal, "");
    EXPECT_FALSE(s.config.job.verify);
  }
  image_path = DEFAULT_IMAGE_PATH;
}

// Every other option: a whole argument, one or two dashes, its value the
// next argument and not scanned again.
TEST(Options, OthersOnlyAsWholeArguments) {
  Scanned s = scan({"--verify", "-retry", "10", "-port", "3"});
  EXPECT_TRUE(s.config.job.verify);
  EXPECT_EQ(s.config.job.retry, 10);
  EXPECT_EQ(s.port, 3);

  s = scan({"-backup", "-port", "5"});
  EXPECT_EQ(s.config.job.backup, "-port");
  EXPECT_EQ(s.port, 0);

  s = scan({"-read_flash", "x-verify.bin"});
  EXPECT_EQ(s.config.job.read_flash, "x-verify.bin");
  EXPECT_EQ(s.config.mode, MODE_READ_OUT);
  EXPECT_FALSE(s.config.job.verify);

  s = scan({"-baud", "2000000", "-baud", "0921600", "--partial_erase"});
  EXPECT_EQ(s.config.line_rate, 921600u);  // the later one stands
  EXPECT_TRUE(s.config.job.partial_erase);

  s = scan({"-baud", "auto"});
  EXPECT_EQ(s.config.line_rate, PROG_BAUD_AUTO);
  EXPECT_NE(run_config_json(s.config).find("\"baud\":\"auto\""), std::string::npos);

  s = scan({"-log", "x-no_wait-port.jsonl"});
  EXPECT_EQ(s.config.log_path, "x-no_wait-port.jsonl");
  EXPECT_FALSE(s.no_wait);

  s = scan({"-gang", "3,/dev/ttyUSB0,255"});
  ASSERT_EQ(s.config.gang.size(), 3u);
  EXPECT_TRUE(s.config.gang[0].is_number && s.config.gang[0].number == 3);
  EXPECT_EQ(s.config.gang[1].text, "/dev/ttyUSB0");
  EXPECT_EQ(s.config.gang[2].number, 255);

  // Inside another argument or a value an option is nothing: a firmware
  // file named like one stays an image to write.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-fw_path", "../firmware/rel-verify_only.bin"}, {"x-verify_onlyx"}, {"-verify_only-x"}, {"---verify"}}) {
    SCOPED_TRACE(label_of(args));
    s = scan(args);
    EXPECT_EQ(s.config.mode, MODE_WRITE);
    EXPECT_FALSE(s.config.job.verify_only);
    EXPECT_FALSE(s.config.job.verify);
  }
  image_path = DEFAULT_IMAGE_PATH;
}

TEST(Options, AnUnknownDashArgumentIsNamedOnStderr) {
  Scanned s = scan({"-verfy", "-port", "3", "plain", "-fw_path", "-odd.bin"});
  EXPECT_EQ(s.err, "orvex_flash: unknown option -verfy ignored (did you mean -verify?)\n");
  EXPECT_EQ(s.config.refusal, "");
  EXPECT_EQ(s.port, 3);
  s = scan({"-zzzzzzzz"});
  EXPECT_EQ(s.err, "orvex_flash: unknown option -zzzzzzzz ignored\n");
  image_path = DEFAULT_IMAGE_PATH;
}

TEST(Options, RefusalsOneLineEach) {
  const std::string baud = " (accepted: 115200 to 4000000, or auto)\n";
  const std::string retry = " (accepted: 0 to 10)\n";
  const std::string path = " (accepted: a file path)\n";
  const std::string gang = " (accepted: COM numbers 1 to 255 or device paths, comma-separated, each once)\n";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-retry", "abc"}, "(ERR)Invalid value for -retry: \"abc\"" + retry},
      {{"-retry", "11"}, "(ERR)Invalid value for -retry: \"11\"" + retry},
      {{"-retry", "-1"}, "(ERR)Invalid value for -retry: \"-1\"" + retry},
      {{"-retry"}, "(ERR)-retry needs a value" + retry},
      {{"-backup"}, "(ERR)-backup needs a value" + path},
      {{"-read_flash", ""}, "(ERR)Invalid value for -read_flash: \"\"" + path},
      {{"-baud"}, "(ERR)-baud needs a value" + baud},
      {{"-baud", "115199"}, "(ERR)Invalid value for -baud: \"115199\"" + baud},
      {{"-baud", "4000001"}, "(ERR)Invalid value for -baud: \"4000001\"" + baud},
      {{"-baud", "99999999999"}, "(ERR)Invalid value for -baud: \"99999999999\"" + baud},
      {{"-baud", "2e6"}, "(ERR)Invalid value for -baud: \"2e6\"" + baud},
      {{"-baud", "+921600"}, "(ERR)Invalid value for -baud: \"+921600\"" + baud},
      {{"-baud", ""}, "(ERR)Invalid value for -baud: \"\"" + baud},
      {{"-baud", "Auto"}, "(ERR)Invalid value for -baud: \"Auto\"" + baud},
      {{"-log"}, "(ERR)-log needs a value" + path},
      {{"-log", ""}, "(ERR)Invalid value for -log: \"\"" + path},
      {{"-device"}, "(ERR)-device needs a value (accepted: a serial device path such as /dev/ttyUSB0, or COM9)\n"},
      {{"-gang"}, "(ERR)-gang needs a value" + gang},
      {{"-gang", ""}, "(ERR)Invalid value for -gang: \"\"" + gang},
      {{"-gang", "3,,4"}, "(ERR)Invalid value for -gang: \"3,,4\"" + gang},
      {{"-gang", "3,4,"}, "(ERR)Invalid value for -gang: \"3,4,\"" + gang},
      {{"-gang", "0"}, "(ERR)Invalid value for -gang: \"0\"" + gang},
      {{"-gang", "256"}, "(ERR)Invalid value for -gang: \"256\"" + gang},
      {{"-gang", "3,03"}, "(ERR)Invalid value for -gang: \"3,03\"" + gang},
      // Two modes, or an option the mode cannot take: named together.
      {{"-read_flash", "f", "-verify_only"}, "(ERR)-read_flash cannot be used with -verify_only\n"},
      {{"-verify_only", "-read_flash", "f"}, "(ERR)-read_flash cannot be used with -verify_only\n"},
      {{"-read_flash", "f", "-verify"}, "(ERR)-read_flash cannot be used with -verify\n"},
      {{"-backup", "b", "-read_flash", "f"}, "(ERR)-read_flash cannot be used with -backup\n"},
      {{"-verify_only", "-backup", "b"}, "(ERR)-verify_only cannot be used with -backup\n"},
      {{"-partial_erase", "-read_flash", "f"}, "(ERR)-read_flash cannot be used with -partial_erase\n"},
      {{"-verify_only", "-partial_erase"}, "(ERR)-verify_only cannot be used with -partial_erase\n"},
      {{"-skip_unchanged", "-read_flash", "f"}, "(ERR)-read_flash cannot be used with -skip_unchanged\n"},
      {{"-verify_only", "-skip_unchanged"}, "(ERR)-verify_only cannot be used with -skip_unchanged\n"},
      {{"-list_ports", "-verify_only"}, "(ERR)-verify_only cannot be used with -list_ports\n"},
      {{"-list_ports", "-gang", "3"}, "(ERR)-list_ports cannot be used with -gang\n"},
      {{"-json", "-list_ports"}, "(ERR)-list_ports cannot be used with -json\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(label_of(c.args));
    EXPECT_EQ(scan(c.args).config.refusal, c.line);
  }
}

// In a run: the one line after the banner, the pause honoured, the task
// never started.
int task_runs = 0;
int8_t counting_task(uint8_t) {
  ++task_runs;
  return QD_OK;
}

std::string run_main(const std::vector<std::string>& args, int* status, const std::string& dir = ".") {
  fs::path old = fs::current_path();
  fs::current_path(dir);
  tsup::Argv a(args);
  task_runs = 0;
  testing::internal::CaptureStdout();
  *status = app_main(static_cast<int>(a.store.size()), a.ptrs.data(), counting_task);
  std::string out = testing::internal::GetCapturedStdout();
  fs::current_path(old);
  image_path = DEFAULT_IMAGE_PATH;
  const std::string banner = tsup::banner_lines();
  EXPECT_EQ(out.substr(0, banner.size()), banner);
  return out.substr(std::min(out.size(), banner.size()));
}

TEST(Options, ARefusalEndsTheRunBeforeThePort) {
  int status = 0;
  EXPECT_EQ(run_main({"-no_wait", "-retry", "abc"}, &status),
            "(ERR)Invalid value for -retry: \"abc\" (accepted: 0 to 10)\n\r");
  EXPECT_EQ(status, -12);
  EXPECT_EQ(task_runs, 0);
  EXPECT_EQ(run_main({"-no_wait", "-verfy"}, &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(task_runs, 1);
}

// The files the run reads, by any name that leads to them, and paths where
// no file can go.
TEST(Options, AFileTheRunWritesMustNotBeOneItReads) {
  tsup::TempDir root;
  std::string cwd = tsup::make_tree_folders(root);
  tsup::write_file(cwd + "/" + IMAGE_REL, {1});
  tsup::write_file(cwd + "/" + INPUT_REL, {2});
  tsup::write_file(cwd + "/" + PROGRAMMER_REL, {3});
  fs::create_hard_link(cwd + "/" + IMAGE_REL, cwd + "/hard.bin");
  fs::create_symlink(IMAGE_REL, cwd + "/soft.bin");
  tsup::write_file(cwd + "/mine.bin", {4});
  fs::create_symlink("/dev/null", cwd + "/null.link");
  ASSERT_EQ(mkfifo((cwd + "/fifo").c_str(), 0600), 0);
  const std::string image_is = std::string("is the image file \"") + IMAGE_REL + "\"\n";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-backup", IMAGE_REL}, std::string("(ERR)-backup \"") + IMAGE_REL + "\" " + image_is},
      {{"-backup", "hard.bin"}, "(ERR)-backup \"hard.bin\" " + image_is},
      {{"-read_flash", "soft.bin"}, "(ERR)-read_flash \"soft.bin\" " + image_is},
      {{"-fw_path", "mine.bin", "-backup", "./mine.bin"},
       "(ERR)-backup \"./mine.bin\" is the image file \"mine.bin\"\n"},
      {{"-backup", "../../../firmware/wifi_v111/ASIC_A0/wifi_firmware.bin"},
       std::string("(ERR)-backup \"") + INPUT_REL + "\" is the input firmware file \"" + INPUT_REL + "\"\n"},
      {{"-read_flash", std::string("../c/") + PROGRAMMER_REL},
       std::string("(ERR)-read_flash \"../c/") + PROGRAMMER_REL + "\" is the programmer firmware file \"" +
           PROGRAMMER_REL + "\"\n"},
      // Nowhere to put the file: refused before the flash is read for it.
      {{"-read_flash", "."}, "(ERR)-read_flash \".\": it is a folder\n"},
      {{"-backup", "../c"}, "(ERR)-backup \"../c\": it is a folder\n"},
      {{"-backup", "typo/old.bin"}, "(ERR)-backup \"typo/old.bin\": its folder \"typo\" does not exist\n"},
      {{"-read_flash", "mine.bin/out.bin"}, "(ERR)-read_flash \"mine.bin/out.bin\": \"mine.bin\" is not a folder\n"},
      // Only a regular file is replaced: not a device, not what a link to one leads to.
      {{"-backup", "/dev/null"}, "(ERR)-backup \"/dev/null\": it is not a regular file\n"},
      {{"-read_flash", "null.link"}, "(ERR)-read_flash \"null.link\": it is not a regular file\n"},
      {{"-read_flash", "fifo"}, "(ERR)-read_flash \"fifo\": it is not a regular file\n"},
      // A name no folder takes: found before the flash is read for it.
      {{"-backup", std::string(250, 'n')},
       "(ERR)-backup \"" + std::string(250, 'n') + "\": no file can be created there: File name too long\n"},
      // The log and the events: never a file the run reads or writes whole,
      // never a fifo (its open would hang after the board was flashed).
      {{"-log", IMAGE_REL}, std::string("(ERR)-log \"") + IMAGE_REL + "\" " + image_is},
      {{"-events", "soft.bin"}, "(ERR)-events \"soft.bin\" " + image_is},
      {{"-log", std::string("../c/") + PROGRAMMER_REL},
       std::string("(ERR)-log \"../c/") + PROGRAMMER_REL + "\" is the programmer firmware file \"" + PROGRAMMER_REL +
           "\"\n"},
      {{"-backup", "old.bin", "-log", "./old.bin"}, "(ERR)-log \"./old.bin\" is the backup file \"old.bin\"\n"},
      {{"-read_flash", "out.bin", "-log", "out.bin"}, "(ERR)-log \"out.bin\" is the read-out file \"out.bin\"\n"},
      {{"-log", "fifo"}, "(ERR)-log \"fifo\": not a regular file\n"},
      {{"-log", "/dev/null"}, "(ERR)-log \"/dev/null\": not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = c.args;
    args.push_back("-no_wait");
    int status = 0;
    EXPECT_EQ(run_main(args, &status, cwd), c.line + "\r");
    EXPECT_EQ(status, -12);
    EXPECT_EQ(task_runs, 0);
  }
  EXPECT_TRUE(tsup::read_file(cwd + "/" + IMAGE_REL) == Bytes{1});
  // Another file is fine.
  int status = 0;
  EXPECT_EQ(run_main({"-backup", "other.bin", "-no_wait"}, &status, cwd), "");
  EXPECT_EQ(task_runs, 1);
  // A log whose folder is missing costs a stderr line at the end, not the run.
  EXPECT_EQ(run_main({"-log", "missing/l.jsonl", "-no_wait"}, &status, cwd), "");
  EXPECT_EQ(task_runs, 1);
  image_job = {};
}

// What a gang passes on to each board: the table's keep / drop / per-board.
TEST(Options, AGangBoardGetsWhatTheTableKeeps) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> board;
  } cases[] = {
      {{"-gang", "3,4", "-verify", "-retry", "2", "-log", "l.jsonl", "-no_wait", "-port", "5"},
       {"-verify", "-retry", "2"}},
      {{"-backup", "out/old.bin", "-gang", "3", "-device", "/dev/x", "-json"}, {"-backup", "out/old.COM3.bin"}},
      {{"-fw_path", "x-no_wait.bin", "-gang", "3", "-trace"}, {"-fw_path", "x-no_wait.bin", "-trace"}},
      // An option whose value never came would take the board's own.
      {{"-gang", "3", "-verfy", "stray", "-fw_path"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(label_of(c.args));
    tsup::Argv a(c.args);
    scan(c.args);
    EXPECT_EQ(options_for_board(static_cast<int>(a.store.size()), a.ptrs.data(), "COM3"), c.board);
  }
  image_path = DEFAULT_IMAGE_PATH;
}

// Every option of the table in the manual page and the README's option
// table, and nothing there the table lacks.
std::set<std::string> documented(const std::string& text, const std::regex& pattern) {
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Options, ManualPageAndReadmeMatchTheTable) {
  std::set<std::string> table;
  for (const option_row& row : option_table()) table.insert(row.name);
  const std::string man = read_text(std::string(ORVEX_SOURCE_DIR) + "/packaging/orvex_flash.1");
  const std::string readme = read_text(std::string(ORVEX_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(readme.empty());
  // ".BI \-port " N"" and ".B \-no_wait" option headings.
  EXPECT_EQ(documented(man, std::regex(R"(\n\.BI? \\(-[a-z_]+))")), table);
  // README rows: "| `-port N` | ...".
  std::set<std::string> in_readme = documented(readme, std::regex(R"(\n\| `(-[a-z_]+)[ `])"));
  // Help and version are answered before any scan.
  in_readme.erase("-h");
  in_readme.erase("-version");
  EXPECT_EQ(in_readme, table);
}

}  // namespace
