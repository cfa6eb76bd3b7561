// The log file and the host name on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/run_record.h"

// The file's last byte is not a line end: the text starts on a fresh line.
static bool ends_inside_a_line(int fd) {
  struct stat st = {};
  if (fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  // Not readable (a log opened for writing only): taken as whole.
  return pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// A piece of `written` bytes that a cut-short append left at the end is
// taken off again, unless another run has appended behind it since.
static bool take_back(int fd, ssize_t written) {
  off_t end = lseek(fd, 0, SEEK_CUR);
  struct stat st = {};
  if (end < written || fstat(fd, &st) != 0 || st.st_size != end) return false;
  return ftruncate(fd, end - written) == 0;
}

bool log_append(const std::string& path, const std::string& text, std::string* reason) {
  int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (reason) *reason = std::strerror(errno);
    return false;
  }
  std::string line = ends_inside_a_line(fd) ? "\n" + text : text;
  // One write: with O_APPEND the kernel puts it at the end in one piece, so
  // lines of runs logging at once do not mix. A write cut short by a signal
  // is not continued, as a second write could land after another run's line.
  ssize_t n = write(fd, line.data(), line.size());
  int error = errno;
  bool taken_back = n > 0 && static_cast<size_t>(n) < line.size() && take_back(fd, n);
  bool closed = close(fd) == 0;
  if (n < 0) {
    if (reason) *reason = std::strerror(error);
    return false;
  }
  if (static_cast<size_t>(n) != line.size()) {
    if (reason) {
      *reason = "only " + std::to_string(n) + " of " + std::to_string(line.size()) + " bytes written";
      if (n > 0)
        *reason += taken_back ? ", taken off the file again"
                              : ", left in the file: the next line starts on a line of its own";
    }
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
