// The checks a file path gets before a run spends time on what it will hold.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/atomic_file.h"

namespace fs = std::filesystem;

std::string atomic_file_final_path(const std::string& path) {
  std::error_code ec;
  std::string now = path;
  // A chain of links, followed a bounded number of steps (a loop ends it).
  for (int step = 0; step < 40 && fs::is_symlink(now, ec); step++) {
    fs::path target = fs::read_symlink(now, ec);
    if (ec) break;
    now = (target.is_absolute() ? target : fs::path(now).parent_path() / target).lexically_normal().string();
  }
  return now;
}

std::string atomic_file_target_problem(const std::string& path) {
  std::error_code ec;
  const std::string final_path = atomic_file_final_path(path);
  if (fs::is_directory(final_path, ec)) return "it is a folder";
  // Only a regular file is replaced: never a device, a fifo or a terminal.
  fs::file_status existing = fs::symlink_status(final_path, ec);
  if (!ec && fs::exists(existing) && !fs::is_regular_file(existing)) return "it is not a regular file";
  fs::path folder = fs::path(final_path).parent_path();
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    if (fs::exists(folder, ec)) return "\"" + folder.string() + "\" is not a folder";
    return "its folder \"" + folder.string() + "\" does not exist";
  }
  // The folder must take a new file by the name the write will use: tried
  // now, before the flash is read for it.
  unsigned long stamp = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string probe = final_path + ".tmp-" + std::to_string(stamp % 1000000);
  if (fs::exists(probe, ec)) return "";
  std::FILE* f = std::fopen(probe.c_str(), "wb");
  if (!f) return std::string("no file can be created there: ") + std::strerror(errno);
  std::fclose(f);
  std::remove(probe.c_str());
  return "";
}
