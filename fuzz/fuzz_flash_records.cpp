// The flash's image control block and the images' build headers, decoded
// from any flash content: a whole download task against the simulator's
// module, its flash preloaded from the input.
#include <cstdint>
#include <vector>

#include "app/download_task.h"
#include "chip/chip.h"
#include "common/byte_order.h"
#include "fake_platform.h"
#include "harness_support.h"
#include "port/discovery.h"
#include "programmer/spi_flash.h"

// Where the flash keeps what the version report reads.
constexpr uint32_t CONTROL_BLOCK_ADDR = 0x1000;
constexpr size_t CONTROL_BLOCK_SIZE = 40;
constexpr size_t WORKING_OFFSET_AT = 16;
constexpr size_t ROLLBACK_OFFSET_AT = 24;
constexpr uint32_t HEADER_IN_IMAGE = 0x810;
constexpr size_t HEADER_SIZE = 36;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness::quiet_stdout();
  harness::enter_workspace();
  return 0;
}

static std::vector<uint8_t> piece(const uint8_t* data, size_t size, size_t from, size_t n) {
  if (from >= size) return {};
  return std::vector<uint8_t>(data + from, data + (size - from < n ? size : from + n));
}

// The reads the tool makes return the input in the order it asks: its first
// 40 bytes are the control block, the next 36 the working image's header
// and the next 36 the rollback image's, each where the control block puts
// it. A later piece overwrites an earlier one it overlaps; the rest is erased.
static void preload(orvex_sim::ModuleModel& module, const uint8_t* data, size_t size) {
  std::vector<uint8_t> control = piece(data, size, 0, CONTROL_BLOCK_SIZE);
  module.set_flash(CONTROL_BLOCK_ADDR, control);
  control.resize(CONTROL_BLOCK_SIZE, orvex_sim::protocol::ERASED);
  uint32_t working = qd_get_le32(&control[WORKING_OFFSET_AT]) + HEADER_IN_IMAGE;
  uint32_t rollback = qd_get_le32(&control[ROLLBACK_OFFSET_AT]) + HEADER_IN_IMAGE;
  module.set_flash(working, piece(data, size, CONTROL_BLOCK_SIZE, HEADER_SIZE));
  module.set_flash(rollback, piece(data, size, CONTROL_BLOCK_SIZE + HEADER_SIZE, HEADER_SIZE));
}

extern "C" int ORVEX_FUZZ_ENTRY(const uint8_t* data, size_t size) {
  orvex_sim::ModuleModel& module = fake_line::start_module();
  preload(module, data, size);
  qd_discovery_reset();
  qd_chip_forget_id();
  spi_flash_forget_size();
  int8_t status = download_task(9);
  // A well-behaved module always takes the image, whatever its flash held.
  if (status != 0 || fake_line::port_left_open() || fake_line::closed_unrestored()) __builtin_trap();
  const std::vector<uint8_t>& flash = module.flash();
  for (size_t i = 0; i < harness::IMAGE_SIZE; ++i)
    if (flash[i] != harness::IMAGE_BYTE) __builtin_trap();
  return 0;
}
