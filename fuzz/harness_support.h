// Set-up shared by the harnesses: quiet standard output, and a working
// folder three levels below the firmware files the tool opens.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orvex_sim/images.h"

#ifndef ORVEX_FUZZ_ENTRY
#define ORVEX_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace harness {

// The tool prints a lot; the fuzzer's own reports go to standard error.
inline void quiet_stdout() {
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

inline void write_bytes(const std::string& path, const void* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

inline std::string& workspace_root() {
  static std::string root;
  return root;
}

inline void remove_workspace() {
  std::error_code ec;
  if (!workspace_root().empty()) std::filesystem::remove_all(workspace_root(), ec);
}

// The firmware image the download writes: small, so that a run stays fast.
constexpr size_t IMAGE_SIZE = 100;
constexpr uint8_t IMAGE_BYTE = 0x5A;

// Returns the temporary root (removed at exit); the working folder is
// root/a/b/c. The programmer firmware and the input firmware are those the
// simulator's module accepts and describes.
inline std::string enter_workspace() {
  char tmpl[] = "/tmp/orvex_fuzz_XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  std::string root = tmpl;
  workspace_root() = root;
  std::atexit(remove_workspace);
  for (const char* d : {"/firmware", "/firmware/wifi_v111", "/firmware/wifi_v111/ASIC_A0", "/programmer_firmware",
                        "/programmer_firmware/release", "/a", "/a/b", "/a/b/c"})
    mkdir((root + d).c_str(), 0755);
  std::vector<uint8_t> image(IMAGE_SIZE, IMAGE_BYTE);
  write_bytes(root + "/firmware/m2m_aio.bin", image.data(), image.size());
  std::vector<uint8_t> programmer = orvex_sim::programmer_firmware_file();
  write_bytes(root + "/programmer_firmware/release/programmer_firmware.bin", programmer.data(), programmer.size());
  std::vector<uint8_t> input = orvex_sim::demo_input_firmware();
  write_bytes(root + "/firmware/wifi_v111/ASIC_A0/wifi_firmware.bin", input.data(), input.size());
  if (chdir((root + "/a/b/c").c_str()) != 0) std::abort();
  return root;
}

}  // namespace harness
