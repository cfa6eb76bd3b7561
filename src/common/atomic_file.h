// Files the tool writes (a flash backup, a flash read-out): either complete
// at their path or not there at all, and the identity of two paths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Writes size bytes to a temporary file beside the file path names (a link
// is followed), flushes it to the disk and only then renames it onto that
// file; it is either the complete new content or untouched. On failure *reason (when given) holds the cause.
bool atomic_write_file(const std::string& path, const uint8_t* data, size_t size, std::string* reason);

// True when both paths exist and name the same file (the same device and
// file number, whatever links or names lead there).
bool same_existing_file(const std::string& a, const std::string& b);

// What stands in the way of writing path before any work is done for it:
// path is a folder or something else than a regular file, its folder is
// missing, or no file can be created there (tried with a temporary file,
// removed again). Empty when nothing does.
std::string atomic_file_target_problem(const std::string& path);
// The file a write of path replaces: path itself, or the file a link
// (a chain of links) at path leads to, so that the link stays a link.
std::string atomic_file_final_path(const std::string& path);
