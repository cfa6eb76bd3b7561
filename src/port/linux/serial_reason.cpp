// The POSIX words for what went wrong with a port, who holds a busy one,
// where the COM numbers come from, and a device named by its path.
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "port/serial_device.h"

namespace {

// Reads the first line of /proc/<pid>/comm. A process that is gone or unreadable leaves the name
// empty, which describe_holder answers with the pid alone.
std::string process_command(const std::string& pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string describe_holder(const std::string& pid) {
  std::string command = process_command(pid);
  return command.empty() ? "pid " + pid : "pid " + pid + ", " + command;
}

// A whole-file lock on the device node: /proc/locks names the holder by the
// node's filesystem and inode.
std::string lock_holder(const struct stat& node) {
  std::ifstream locks("/proc/locks");
  char want[64];
  // Builds the device field as /proc/locks writes it: major and minor as two-digit hex, then the
  // inode in decimal. For example, device 8:1 with inode 1234 gives "08:01:1234".
  std::snprintf(want, sizeof want, "%02x:%02x:%lu", major(node.st_dev), minor(node.st_dev),
                static_cast<unsigned long>(node.st_ino));
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string index, kind, mode, access, pid, where;
    in >> index >> kind;
    if (kind == "->") continue;  // a waiter, not the holder
    in >> mode >> access >> pid >> where;
    // The pid is the fifth field and the device field the sixth. Only FLOCK entries are matched,
    // so a POSIX record lock on the node is not reported.
    if (kind == "FLOCK" && where == want) return pid;
  }
  return "";
}

// Any other process with the device open, found through /proc/<pid>/fd.
std::string open_holder(const std::string& real_path) {
  DIR* proc = opendir("/proc");
  if (!proc) return "";
  const std::string self = std::to_string(getpid());
  std::string found;
  while (dirent* e = readdir(proc)) {
    // Only the first character is checked for a digit, which is enough to pass over non-process
    // entries. This process's own descriptors are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || self == e->d_name) continue;
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      char target[4096];
      // readlink does not terminate its result, so one byte is kept free for the terminator.
      // Descriptors that vanish or cannot be read are skipped.
      ssize_t n = readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      // The match is against the resolved path from busy_text, so a device opened through a
      // symlink is still found.
      if (real_path == target) {
        found = e->d_name;
        break;
      }
    }
    closedir(fds);
    if (!found.empty()) break;
  }
  closedir(proc);
  return found;
}

std::string busy_text(const std::string& identity) {
  std::string text = "busy: another program holds " + identity;
  char real[4096];
  struct stat node {};
  // A name that cannot be resolved or examined gets the plain busy text, without a holder.
  if (realpath(identity.c_str(), real) == nullptr || stat(real, &node) != 0) return text;
  std::string pid = lock_holder(node);
  // A lock holder is looked for first; the slower scan of every process's descriptors runs only
  // when none is found.
  if (pid.empty()) pid = open_holder(real);
  if (!pid.empty()) text += " (" + describe_holder(pid) + ")";
  return text;
}

// The group that may use the device (dialout on most systems).
std::string device_group(const std::string& identity) {
  struct stat node {};
  // A node owned by group 0 gives no group worth joining, so the fallback name is used.
  if (stat(identity.c_str(), &node) == 0 && node.st_gid != 0) {
    if (const group* g = getgrgid(node.st_gid)) return g->gr_name;
  }
  return "dialout";
}

}  // namespace

std::string qd_serial_error_text(int os_error, const std::string& identity) {
  switch (os_error) {
    case EACCES:
    case EPERM:
      return "permission denied: add yourself to the " + device_group(identity) + " group (sudo usermod -aG " +
             device_group(identity) + " $USER, then log in again)";
    case EBUSY:
    // Both codes count as busy, the same pair qd_serial_error_is_busy accepts.
    case EWOULDBLOCK: return busy_text(identity);
    case ENOENT: return "no such device: " + identity;
    case ENXIO:
    case ENODEV: return "no device behind " + identity + " (unplugged?)";
    case ENOTTY:
    case EINVAL: return identity + " is not a serial device";
    default: return std::strerror(os_error);
  }
}

bool qd_serial_error_is_busy(int os_error) { return os_error == EBUSY || os_error == EWOULDBLOCK; }

std::string qd_serial_list_origin() {
  // Only a set, non-empty variable changes the stated origin.
  const char* dir = std::getenv("ORVEX_PORT_DIR");
  if (dir && *dir) return std::string("numbers from the names in ORVEX_PORT_DIR=") + dir;
  return "numbers in sysfs order of the device names (/sys/class/tty)";
}

void qd_serial_device_from_path(const char* path, qd_serial_device* device) {
  *device = qd_serial_device{};
  device->identity = path;
}
