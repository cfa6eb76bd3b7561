// The log file and the host name on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/run_record.h"

bool log_append(const std::string& path, const std::string& text, std::string* reason) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (reason) *reason = std::strerror(errno);
    return false;
  }
  // One write: with O_APPEND the kernel puts it at the end in one piece, so
  // lines of runs logging at once do not mix. A write cut short by a signal
  // is not continued, as a second write could land after another run's line.
  ssize_t n = write(fd, text.data(), text.size());
  int error = errno;
  bool closed = close(fd) == 0;
  if (n < 0) {
    if (reason) *reason = std::strerror(error);
    return false;
  }
  if (static_cast<size_t>(n) != text.size()) {
    if (reason) *reason = "only " + std::to_string(n) + " of " + std::to_string(text.size()) + " bytes written";
    return false;
  }
  if (!closed) {
    if (reason) *reason = std::strerror(errno);
    return false;
  }
  return true;
}

std::string log_host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}
