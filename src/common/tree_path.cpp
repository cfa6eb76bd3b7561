/*
 * Redirects paths that start with the default tree root to a root set with qd_set_tree_root; any
 * other path, or every path while no root is set, passes through unchanged.
 */
#include "common/tree_path.h"

#include <cstring>

static std::string tree_root;

void qd_set_tree_root(const std::string& root) { tree_root = root == TREE_DEFAULT_ROOT ? std::string() : root; }

std::string qd_tree_path(const char* default_path) {
  const size_t prefix = std::strlen(TREE_DEFAULT_ROOT);
  if (tree_root.empty() || std::strncmp(default_path, TREE_DEFAULT_ROOT, prefix) != 0) return default_path;
  std::string root = tree_root;
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  return root + (default_path + prefix);
}
