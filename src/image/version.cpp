/*
 * Reads firmware version records from two places and reports them. The input file's build
 * information header, at file offset 12, gives one record. In the flash, the image control block
 * at 0x1000 gives the working and rollback versions and each image's start offset; the build
 * header 0x810 past that start adds the date and time texts. report_firmware_versions runs both
 * reads, then prints each record found and emits an event for it; the records are kept in static
 * storage.
 */
#include "image/version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/byte_order.h"
#include "common/console.h"
#include "common/diag.h"
#include "common/event.h"
#include "common/file_open.h"
#include "common/status.h"
#include "common/tree_path.h"
#include "programmer/programmer.h"

// The build information header: in the input file and in each flash image.
constexpr uint32_t BUILD_INFO_MARKER = 0xDADBABBA;
// The 36 bytes hold the marker at 0, the version word at 8, the 12-byte date at 12 and the 9-byte
// time at 24, which ends at byte 33.
constexpr uint32_t BUILD_INFO_SIZE = 36;
constexpr uint32_t BUILD_INFO_FILE_OFFSET = 12;
constexpr uint32_t BUILD_INFO_IMAGE_OFFSET = 0x810;
// The image control block in the flash.
constexpr uint32_t IMAGE_CONTROL_MARKER = 0x1ABCDEF9;
// The words of the block that are used here sit at 16, 20, 24 and 32; the last one ends at byte 36
// of the 40.
constexpr uint32_t IMAGE_CONTROL_ADDR = 0x1000;
constexpr uint32_t IMAGE_CONTROL_SIZE = 40;

// Offsets inside the build information header.
constexpr uint32_t BUILD_INFO_VERSION_AT = 8;
constexpr uint32_t BUILD_INFO_DATE_AT = 12;
constexpr uint32_t BUILD_INFO_TIME_AT = 24;
constexpr uint32_t BUILD_DATE_SIZE = 12;
constexpr uint32_t BUILD_TIME_SIZE = 9;

// Offsets inside the image control block.
constexpr uint32_t CONTROL_WORKING_OFFSET_AT = 16;
constexpr uint32_t CONTROL_WORKING_VERSION_AT = 20;
constexpr uint32_t CONTROL_ROLLBACK_OFFSET_AT = 24;
constexpr uint32_t CONTROL_ROLLBACK_VERSION_AT = 32;

// The three records of the report, kept for the run.
static firmware_version_record input_record;
static firmware_version_record working_record;
static firmware_version_record rollback_record;

// Fixed-width copies with no terminator added, hence the strnlen bounds wherever the texts are
// read.
static void copy_build_texts(const uint8_t* header, firmware_version_record* record) {
  std::memcpy(record->build_date, header + BUILD_INFO_DATE_AT, BUILD_DATE_SIZE);
  std::memcpy(record->build_time, header + BUILD_INFO_TIME_AT, BUILD_TIME_SIZE);
}

// Firmware patch and minor take one nibble each of the low byte, and major takes the next byte;
// the driver fields repeat that layout in the high half. For example, 0x13410543 gives firmware
// 5.4.3 and driver 19.4.1.
void unpack_version(uint32_t word, firmware_version_record* record) {
  record->firmware_patch = static_cast<uint8_t>(word & 0x0F);
  record->firmware_minor = static_cast<uint8_t>((word >> 4) & 0x0F);
  record->firmware_major = static_cast<uint8_t>((word >> 8) & 0xFF);
  record->driver_patch = static_cast<uint8_t>((word >> 16) & 0x0F);
  record->driver_minor = static_cast<uint8_t>((word >> 20) & 0x0F);
  record->driver_major = static_cast<uint8_t>((word >> 24) & 0xFF);
}

// On success, fills record when it is not null; each failure returns QD_ERR_FAIL with its own
// message.
int8_t read_input_firmware_version(const char* path, firmware_version_record* record) {
  // Only a regular file: a fifo would hold the open, a device has no size.
  std::FILE* file = nullptr;
  int8_t opened = qd_file_open_regular(path, false, &file);
  if (opened != QD_FILE_OPENED) {
    int open_error = opened == QD_FILE_NOT_REGULAR ? DIAG_NOT_REGULAR_FILE : errno;
    con_fail_plain(QD_ERR_FAIL, "failed to open firmware file \n%s\n", path);
    diag_file_reason("the input firmware file", path, open_error);
    return QD_ERR_FAIL;
  }
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  // The header position is sought whatever the size query gave; a failed query leaves size at -1,
  // which the check below refuses.
  std::fseek(file, static_cast<long>(BUILD_INFO_FILE_OFFSET), SEEK_SET);
  // 37 bytes pass: the header is then judged by its marker alone, the
  // missing bytes reading as zero.
  if (size <= static_cast<long>(BUILD_INFO_SIZE)) {
    con_plain("Incorrect file size \n%s\n", path);
    std::fclose(file);
    return QD_ERR_FAIL;
  }
  uint8_t header[BUILD_INFO_SIZE] = {};
  size_t got = std::fread(header, 1, sizeof header, file);
  (void)got;
  if (qd_get_le32(header) != BUILD_INFO_MARKER) {
    con_fail_plain(QD_ERR_FAIL, "File is not eligable for firmware version number <17.2 \n%s\n", path);
    std::fclose(file);
    return QD_ERR_FAIL;
  }
  // Built separately, so record stays untouched on every failure.
  firmware_version_record found{};
  unpack_version(qd_get_le32(header + BUILD_INFO_VERSION_AT), &found);
  copy_build_texts(header, &found);
  if (record) *record = found;
  std::fclose(file);
  return QD_OK;
}

// Both outputs are cleared first, so any failure leaves zero records, and a missing control marker
// fails without a message. The result is the status of the rollback header read alone: a failed
// working header read only leaves the working texts empty.
int8_t read_flash_firmware_versions(firmware_version_record* working, firmware_version_record* rollback) {
  if (working) *working = firmware_version_record{};
  if (rollback) *rollback = firmware_version_record{};

  uint8_t control[IMAGE_CONTROL_SIZE] = {};
  if (programmer_read(control, IMAGE_CONTROL_ADDR, IMAGE_CONTROL_SIZE) != QD_OK) {
    con_fail(QD_ERR_FAIL, "Failed to read spi flash\n");
    return QD_ERR_FAIL;
  }
  if (qd_get_le32(control) != IMAGE_CONTROL_MARKER) return QD_ERR_FAIL;

  // These are image start offsets in the flash: a working image at 0x2000 has its build header
  // read at 0x2810.
  uint32_t working_offset = qd_get_le32(control + CONTROL_WORKING_OFFSET_AT);
  uint32_t rollback_offset = qd_get_le32(control + CONTROL_ROLLBACK_OFFSET_AT);
  if (working) unpack_version(qd_get_le32(control + CONTROL_WORKING_VERSION_AT), working);
  if (rollback) unpack_version(qd_get_le32(control + CONTROL_ROLLBACK_VERSION_AT), rollback);

  // The headers only add the build texts; the versions come from the control block.
  uint8_t header[BUILD_INFO_SIZE] = {};
  int8_t status = programmer_read(header, working_offset + BUILD_INFO_IMAGE_OFFSET, BUILD_INFO_SIZE);
  // Texts are copied only behind a matching marker; otherwise they stay cleared, while the
  // versions taken from the control block remain.
  if (status == QD_OK && qd_get_le32(header) == BUILD_INFO_MARKER && working) copy_build_texts(header, working);

  // Cleared so that a failed rollback read is not judged on the working header's bytes.
  std::memset(header, 0, sizeof header);
  status = programmer_read(header, rollback_offset + BUILD_INFO_IMAGE_OFFSET, BUILD_INFO_SIZE);
  if (status == QD_OK && qd_get_le32(header) == BUILD_INFO_MARKER && rollback) copy_build_texts(header, rollback);
  return status;
}

void print_version_record(const char* title, const firmware_version_record* record) {
  con_print("%s", title);
  con_print("Firmware ver   : %u.%u.%u\n", record->firmware_major, record->firmware_minor, record->firmware_patch);
  con_print("Min driver ver : %u.%u.%u\n", record->driver_major, record->driver_minor, record->driver_patch);
  // The texts need not be NUL-terminated inside their fields.
  con_print("Firmware Build %.*s Time %.*s\n", static_cast<int>(strnlen(record->build_date, sizeof record->build_date)),
            record->build_date, static_cast<int>(strnlen(record->build_time, sizeof record->build_time)),
            record->build_time);
}

// Only major and minor count, so 0.0.5 is treated as absent.
static bool has_firmware_version(const firmware_version_record* record) {
  return record->firmware_major != 0 || record->firmware_minor != 0;
}

// The six numbers go firmware major, minor, patch, then driver major, minor, patch; each text is
// cut at its first NUL or at the end of its field.
static void record_version(version_slot slot, const firmware_version_record* record) {
  const uint8_t numbers[6] = {record->firmware_major, record->firmware_minor, record->firmware_patch,
                              record->driver_major,   record->driver_minor,   record->driver_patch};
  run_event e;
  e.kind = EV_VERSION;
  e.slot = slot;
  e.data = numbers;
  e.text.assign(record->build_date, strnlen(record->build_date, sizeof record->build_date));
  e.name.assign(record->build_time, strnlen(record->build_time, sizeof record->build_time));
  event_emit(e);
}

// A failed input file read does not stop the flash read. The result is the flash read's status
// only, and flash records are reported only when that read succeeds.
int8_t report_firmware_versions() {
  const std::string input_path = qd_tree_path(INPUT_FIRMWARE_PATH);
  int8_t status = read_input_firmware_version(input_path.c_str(), &input_record);
  if (status == QD_OK) print_version_record("----- Input Firmware File Version-----\n", &input_record);
  if (status == QD_OK) record_version(VERSION_INPUT, &input_record);

  status = read_flash_firmware_versions(&working_record, &rollback_record);
  if (status == QD_OK) {
    // As printed: an image whose version reads 0.0 is not there.
    if (has_firmware_version(&working_record)) record_version(VERSION_WORKING, &working_record);
    if (has_firmware_version(&rollback_record)) record_version(VERSION_ROLLBACK, &rollback_record);
    if (has_firmware_version(&working_record))
      print_version_record("----- Flash Curren working Firmware Image Version-----\n", &working_record);
    if (has_firmware_version(&rollback_record))
      print_version_record("----- Flash Ota Rollback Firmware Image Version-----\n", &rollback_record);
  }
  return status;
}
