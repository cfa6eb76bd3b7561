// Files the tool writes (a flash backup, a flash read-out): either complete
// at their path or not there at all, and the identity of two paths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Writes size bytes to a temporary file in path's folder, flushes it to the
// disk and only then renames it onto path; path is either the complete new
// content or untouched. On failure *reason (when given) holds the cause.
bool atomic_write_file(const std::string& path, const uint8_t* data, size_t size, std::string* reason);

// True when both paths exist and name the same file (the same device and
// file number, whatever links or names lead there).
bool same_existing_file(const std::string& a, const std::string& b);

// What stands in the way of writing path before any work is done for it:
// path is a folder, or its folder is missing. Empty when nothing obvious
// does; a folder that cannot be written is only found by the write.
std::string atomic_file_target_problem(const std::string& path);
