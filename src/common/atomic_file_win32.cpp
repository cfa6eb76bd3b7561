// Atomic file writes and file identity on Windows.
#include <windows.h>

#include <cstdio>

#include "common/atomic_file.h"
#include "common/win32/win32_error.h"

// Takes the text of the last Windows error, so callers call it before CloseHandle or DeleteFileA
// can replace that error.
static bool fail(std::string* reason, const char* what) {
  if (reason) *reason = std::string(what) + ": " + win32_last_error_text();
  return false;
}

bool atomic_write_file(const std::string& given_path, const uint8_t* data, size_t size, std::string* reason) {
  const std::string path = atomic_file_final_path(given_path);
  // Next to the target, so that the final move stays on one volume.
  char suffix[64];
  // Process id and tick count make a name such as ".tmp-4120-873451"; CREATE_NEW then fails rather
  // than overwrite a file of that name.
  std::snprintf(suffix, sizeof suffix, ".tmp-%lu-%lu", static_cast<unsigned long>(GetCurrentProcessId()),
                static_cast<unsigned long>(GetTickCount()));
  std::string temp = path + suffix;
  HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(reason, "cannot create a temporary file");
  size_t done = 0;
  while (done < size) {
    // WriteFile takes a DWORD count, so writes go in pieces of at most 1 MiB: 3 MiB takes three
    // calls.
    DWORD chunk = size - done > 0x100000 ? 0x100000 : static_cast<DWORD>(size - done);
    DWORD written = 0;
    // A write of zero bytes counts as a failure, since the loop would otherwise never advance.
    if (!WriteFile(h, data + done, chunk, &written, nullptr) || written == 0) {
      fail(reason, "write");
      CloseHandle(h);
      DeleteFileA(temp.c_str());
      return false;
    }
    done += written;
  }
  // The content reaches the disk before the move, so the target never names a partial file.
  if (!FlushFileBuffers(h)) {
    fail(reason, "flush");
    CloseHandle(h);
    DeleteFileA(temp.c_str());
    return false;
  }
  CloseHandle(h);
  if (!MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail(reason, "rename");
    DeleteFileA(temp.c_str());
    return false;
  }
  return true;
}

// Opens without access rights and shares everything, so files others hold open still answer;
// backup semantics lets folders open too.
static bool file_identity(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(h, info) != 0;
  CloseHandle(h);
  return ok;
}

bool same_existing_file(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia{};
  BY_HANDLE_FILE_INFORMATION ib{};
  if (!file_identity(a, &ia) || !file_identity(b, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}
