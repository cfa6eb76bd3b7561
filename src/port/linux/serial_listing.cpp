// The POSIX listing of serial devices.
//
// Ports carry COM numbers here too. With ORVEX_PORT_DIR set, the ports are
// that directory's entries (symlinks or device nodes), named by the device's
// friendly name, e.g. "Test Bridge (COM9)" -> /dev/pts/4, listed in byte
// order of the names. Otherwise they are the machine's serial devices backed
// by hardware (Linux sysfs), numbered COM1, COM2, ... in name order.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "port/linux/linux_serial.h"

namespace {

bool read_text_file(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char buf[256];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  *out = s;
  return !s.empty();
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ttyUSB2 before ttyUSB10: digit runs compare by value.
bool natural_less(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    if (is_digit(a[i]) && is_digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && is_digit(a[ei])) ++ei;
      while (ej < b.size() && is_digit(b[ej])) ++ej;
      std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (ca != cb) return ca < cb;
      ++i;
      ++j;
    }
  }
  return (a.size() - i) < (b.size() - j);
}

qd_serial_device make_device(std::string friendly_name, std::string identity) {
  qd_serial_device device;
  device.friendly_name = std::move(friendly_name);
  device.identity = std::move(identity);
  device.has_number = qd_port_name_number(device.friendly_name.c_str(), &device.number);
  return device;
}

bool list_port_dir(const char* dir, std::vector<qd_serial_device>* out) {
  DIR* d = opendir(dir);
  if (!d) return linux_serial_fail(errno);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());  // byte order
  for (const auto& n : names) out->push_back(make_device(n, std::string(dir) + "/" + n));
  return true;
}

// The USB interface string, else the USB product string, else the driver.
std::string sysfs_label(const std::string& tty_name) {
  std::string base = "/sys/class/tty/" + tty_name + "/device";
  char real[4096];
  std::string label;
  bool resolved = realpath(base.c_str(), real) != nullptr;
  if (resolved) {
    for (const char* attr : {"interface", "product"}) {
      std::string dir = real;
      for (int up = 0; up < 4 && dir.size() > 1; ++up) {
        if (read_text_file(dir + "/" + attr, &label)) return label;
        dir = dir.substr(0, dir.rfind('/'));
      }
    }
  }
  // The driver that owns the port, past the kernel's generic serial layer.
  std::string dir = resolved ? std::string(real) : base;
  for (int up = 0; up < 4 && dir.size() > 1; ++up) {
    char drv[4096];
    ssize_t n = readlink((dir + "/driver").c_str(), drv, sizeof drv - 1);
    if (n > 0) {
      drv[n] = '\0';
      const char* slash = std::strrchr(drv, '/');
      std::string name = slash ? slash + 1 : drv;
      if (name != "port" && name != "ctrl") return name;
    }
    dir = dir.substr(0, dir.rfind('/'));
  }
  return tty_name;
}

bool list_sysfs(std::vector<qd_serial_device>* out) {
  DIR* d = opendir("/sys/class/tty");
  if (!d) return linux_serial_fail(errno);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name = e->d_name;
    std::string dir = "/sys/class/tty/" + name;
    if (!exists(dir + "/device")) continue;  // virtual terminals, ptys
    // Fixed UART slots with no chip behind them report port type 0.
    std::string type;
    if (read_text_file(dir + "/type", &type) && type == "0") continue;
    names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end(), natural_less);
  unsigned n = 0;
  for (const auto& name : names) {
    ++n;
    out->push_back(make_device(sysfs_label(name) + " (COM" + std::to_string(n) + ")", "/dev/" + name));
  }
  return true;
}

bool list_all(std::vector<qd_serial_device>* out) {
  const char* dir = std::getenv("ORVEX_PORT_DIR");
  if (dir && *dir) return list_port_dir(dir, out);
  return list_sysfs(out);
}

}  // namespace

int qd_serial_list(qd_serial_visit_fn visit, void* ctx) {
  std::vector<qd_serial_device> devices;
  if (!list_all(&devices)) return 1;
  for (const auto& device : devices) {
    if (!visit(&device, ctx)) break;
  }
  return 0;
}

bool qd_serial_find(uint8_t number, qd_serial_device* device) {
  if (number == 0) return linux_serial_fail(ENOENT);
  std::vector<qd_serial_device> devices;
  if (!list_all(&devices)) return false;
  for (auto& listed : devices) {
    if (listed.has_number && listed.number == number) {
      *device = std::move(listed);
      return true;
    }
  }
  return linux_serial_fail(ENOENT);
}
