// Opening the files the tool reads (the image, the input firmware, the
// programmer firmware) without ever blocking: a fifo or a device opens at
// once and is refused, since only a regular file has a size to read whole.
// One backend per platform: common/posix/, common/win32/.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr int8_t QD_FILE_OPENED = 0;
constexpr int8_t QD_FILE_CANNOT_OPEN = -1;  // missing, no permission, ...
constexpr int8_t QD_FILE_NOT_REGULAR = -2;  // a directory, a fifo, a device

// Binary stream for reading (update: reading and writing, the file must
// exist) in *file, only for a regular file; *file is null otherwise.
int8_t qd_file_open_regular(const char* path, bool update, std::FILE** file);
