// The part of the serial-device seam every backend shares.
#include "port/serial_device.h"

#include <cstring>

#include "common/decimal.h"

static const char* const COM_TAG = "(COM";

bool qd_port_name_number(const char* friendly_name, uint8_t* number) {
  const char* tag = friendly_name ? std::strstr(friendly_name, COM_TAG) : nullptr;
  if (!tag) return false;
  *number = qd_decimal_low8(tag + std::strlen(COM_TAG));
  return true;
}
