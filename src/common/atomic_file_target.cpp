// The checks a file path gets before a run spends time on what it will hold.
#include <filesystem>
#include <system_error>

#include "common/atomic_file.h"

std::string atomic_file_target_problem(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return "it is a folder";
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty() || fs::is_directory(folder, ec)) return "";
  if (fs::exists(folder, ec)) return "\"" + folder.string() + "\" is not a folder";
  return "its folder \"" + folder.string() + "\" does not exist";
}
