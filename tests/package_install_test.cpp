// The package: the tool component installed into a staging folder holds the
// tool, its manual page (gzipped), the udev rule, the README, the copyright
// file and the changelog, and the installed tool answers --version and
// --help; the Debian packages cpack makes pass lintian without an error.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

class Installed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    staging_ = new tsup::TempDir;
    install_ = tsup::run_process(
        {ORVEX_CMAKE_COMMAND, "--install", ORVEX_BINARY_DIR, "--prefix", staging_->path(), "--component", "tool"});
  }
  static void TearDownTestSuite() {
    delete staging_;
    staging_ = nullptr;
  }
  static std::string at(const std::string& rel) { return staging_->file(rel); }
  static tsup::TempDir* staging_;
  static tsup::RunResult install_;
};

tsup::TempDir* Installed::staging_ = nullptr;
tsup::RunResult Installed::install_;

TEST_F(Installed, ToolComponentHoldsWhatTheLineNeeds) {
  ASSERT_EQ(install_.exit_status, 0) << install_.out << install_.err;
  struct stat st {};
  ASSERT_EQ(stat(at("bin/orvex_flash").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  for (const char* rel :
       {"share/man/man1/orvex_flash.1.gz", "lib/udev/rules.d/60-orvex-flash.rules", "share/doc/orvex-flash/README.md",
        "share/doc/orvex-flash/copyright", "share/doc/orvex-flash/changelog.gz"})
    EXPECT_GT(fs::file_size(at(rel)), 0u) << rel;
  // gzip's own header: the manual page is compressed, not merely named so.
  std::vector<uint8_t> page = tsup::read_file(at("share/man/man1/orvex_flash.1.gz"));
  ASSERT_GE(page.size(), 2u);
  EXPECT_EQ(page[0], 0x1f);
  EXPECT_EQ(page[1], 0x8b);
  EXPECT_FALSE(fs::exists(at("share/man/man1/orvex_flash.1")));
  std::vector<uint8_t> rule = tsup::read_file(at("lib/udev/rules.d/60-orvex-flash.rules"));
  std::string text(rule.begin(), rule.end());
  EXPECT_NE(text.find("GROUP=\"dialout\""), std::string::npos);
  EXPECT_NE(text.find("ENV{ID_MM_DEVICE_IGNORE}=\"1\""), std::string::npos);
  // The simulator is a component of its own.
  EXPECT_FALSE(fs::exists(at("bin/orvex_sim")));
}

TEST_F(Installed, ToolAnswersVersionAndHelp) {
  ASSERT_EQ(install_.exit_status, 0) << install_.out << install_.err;
  // No serial device is listed, whatever the tool does with the argument.
  tsup::TempDir no_ports;
  tsup::RunOptions opts;
  opts.env = {"ORVEX_PORT_DIR=" + no_ports.path()};
  tsup::RunResult version = tsup::run_process({at("bin/orvex_flash"), "--version"}, opts);
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out.rfind("orvex_flash ", 0), 0u) << version.out;
  tsup::RunResult help = tsup::run_process({at("bin/orvex_flash"), "--help"}, opts);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("-fw_path"), std::string::npos) << help.out;
}

// A program found on PATH.
bool on_path(const std::string& name) { return tsup::run_process({"sh", "-c", "command -v " + name}).exit_status == 0; }

TEST(DebianPackages, LintianFindsNoError) {
  for (const char* tool : {"dpkg-deb", "lintian"})
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (Debian packages dpkg-dev, lintian)";
  // cpack sits next to cmake; the packages go to a folder of the test's own.
  const std::string cpack = (fs::path(ORVEX_CMAKE_COMMAND).parent_path() / "cpack").string();
  tsup::TempDir out;
  tsup::RunOptions opts;
  opts.timeout_ms = 240000;
  tsup::RunResult made = tsup::run_process(
      {cpack, "--config", std::string(ORVEX_BINARY_DIR) + "/CPackConfig.cmake", "-G", "DEB", "-B", out.path()}, opts);
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
  std::vector<std::string> debs;
  for (const auto& e : fs::directory_iterator(out.path()))
    if (e.path().extension() == ".deb") debs.push_back(e.path().string());
  ASSERT_EQ(debs.size(), 2u) << made.out;
  for (const std::string& deb : debs) {
    tsup::RunResult lint = tsup::run_process({"lintian", "--fail-on", "error", deb}, opts);
    EXPECT_EQ(lint.exit_status, 0) << deb << "\n" << lint.out << lint.err;
    EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
  }
}

}  // namespace
