// Regular files on POSIX: the kind is judged on the opened descriptor, so
// nothing can swap the file between the check and the open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_open.h"

int8_t qd_file_open_regular(const char* path, bool update, std::FILE** file) {
  *file = nullptr;
  // A path that already names something else is not opened at all: opening
  // a device (a serial port, say) can itself act on it.
  struct stat before {};
  if (stat(path, &before) == 0 && !S_ISREG(before.st_mode)) return QD_FILE_NOT_REGULAR;
  // Non-blocking, so that a fifo without a writer cannot hold the open.
  int fd = open(path, (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return QD_FILE_CANNOT_OPEN;
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(fd);
    return QD_FILE_NOT_REGULAR;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return QD_FILE_CANNOT_OPEN;
  }
  *file = fdopen(fd, update ? "rb+" : "rb");
  if (*file) return QD_FILE_OPENED;
  close(fd);
  return QD_FILE_CANNOT_OPEN;
}
