// The layers as the build sees them: a layer's sources compile against its
// own include root, which holds the layer and the layers below it only. An
// include of a higher layer must not compile (the file is not there), and
// one of a lower layer must.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

struct Step {
  const char* lower;         // a layer, with one of its headers
  const char* lower_header;  //
  const char* upper;         // the layer just above it
  const char* upper_header;  //
};

// The chain from the bottom up; the OS seam sits beside common.
const Step CHAIN[] = {
    {"common", "common/status.h", "port", "port/port.h"},
    {"os", "os/os.h", "port", "port/port.h"},
    {"port", "port/port.h", "bridge", "bridge/bridge.h"},
    {"bridge", "bridge/bridge.h", "chip", "chip/chip.h"},
    {"chip", "chip/chip.h", "programmer", "programmer/programmer.h"},
    {"programmer", "programmer/programmer.h", "image", "image/download.h"},
    {"image", "image/download.h", "app", "app/cli.h"},
};

// Compiles a file that includes `header` as the sources of `layer` see it.
tsup::RunResult compile_in(const tsup::TempDir& dir, const std::string& layer, const std::string& header) {
  std::string source = dir.file(layer + "_includes.cpp");
  std::string text = "#include \"" + header + "\"\n";
  tsup::write_file(source, std::vector<uint8_t>(text.begin(), text.end()));
  return tsup::run_process({ORVEX_CXX_COMPILER, "-std=c++20", "-fsyntax-only",
                            "-I" + std::string(ORVEX_BINARY_DIR) + "/include/" + layer, source});
}

TEST(Layers, EachSeesBelowAndNotAbove) {
  tsup::TempDir dir;
  for (const Step& s : CHAIN) {
    SCOPED_TRACE(std::string(s.lower) + " below " + s.upper);
    tsup::RunResult down = compile_in(dir, s.upper, s.lower_header);
    EXPECT_EQ(down.exit_status, 0) << down.err;
    tsup::RunResult up = compile_in(dir, s.lower, s.upper_header);
    EXPECT_NE(up.exit_status, 0) << s.lower << " sees " << s.upper_header;
    // It fails for the right reason: the header is not on its include path.
    EXPECT_NE(up.err.find(s.upper_header), std::string::npos) << up.err;
    EXPECT_NE(up.err.find("No such file"), std::string::npos) << up.err;
  }
}

}  // namespace
