// Regular files on Windows: the kind is judged on the opened handle, which
// a pipe or a device opens at once.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "common/file_open.h"

int8_t qd_file_open_regular(const char* path, bool update, std::FILE** file) {
  *file = nullptr;
  DWORD access = GENERIC_READ | (update ? GENERIC_WRITE : 0);
  // Directories open too (backup semantics), so that they are refused as
  // what they are rather than as a failed open.
  HANDLE handle = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (handle == INVALID_HANDLE_VALUE) return QD_FILE_CANNOT_OPEN;
  BY_HANDLE_FILE_INFORMATION info;
  bool regular = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) != 0 &&
                 (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (!regular) {
    CloseHandle(handle);
    return QD_FILE_NOT_REGULAR;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), (update ? _O_RDWR : _O_RDONLY) | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return QD_FILE_CANNOT_OPEN;
  }
  *file = _fdopen(fd, update ? "rb+" : "rb");
  if (*file) return QD_FILE_OPENED;
  _close(fd);
  return QD_FILE_CANNOT_OPEN;
}
