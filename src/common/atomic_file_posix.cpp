// Atomic file writes and file identity on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"

static std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

static bool fail(std::string* reason, const char* what, int error) {
  if (reason) *reason = std::string(what) + ": " + std::strerror(error);
  return false;
}

bool atomic_write_file(const std::string& given_path, const uint8_t* data, size_t size, std::string* reason) {
  const std::string path = atomic_file_final_path(given_path);
  // The temporary file sits next to the target: a rename within one file
  // system is atomic, across file systems it is not possible at all.
  std::string temp = path + ".tmp-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return fail(reason, "cannot create a temporary file", errno);
  // mkstemp makes the file private; give it the mode a new file would get.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);

  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      close(fd);
      unlink(temp.c_str());
      return fail(reason, "write", error);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a full disk only at the flush or the close.
  if (fsync(fd) != 0) {
    int error = errno;
    close(fd);
    unlink(temp.c_str());
    return fail(reason, "fsync", error);
  }
  if (close(fd) != 0) {
    int error = errno;
    unlink(temp.c_str());
    return fail(reason, "close", error);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temp.c_str());
    return fail(reason, "rename", error);
  }
  // The rename itself lives in the folder: flush it too, or a power loss
  // may bring back the old name.
  int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool same_existing_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
