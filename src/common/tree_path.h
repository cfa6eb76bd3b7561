// The firmware tree the tool's files are found in: by default three levels
// above the working folder (the tool is run from host/win32/release), or
// the root given with -tree.
#pragma once
#include <string>

constexpr const char* TREE_DEFAULT_ROOT = "../../..";

// "" goes back to the default root.
void qd_set_tree_root(const std::string& root);
// A file of the tree, named by its default path ("../../../firmware/..."):
// that path itself under the default root, else the same file under the
// root given.
std::string qd_tree_path(const char* default_path);
