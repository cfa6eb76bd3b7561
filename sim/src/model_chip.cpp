// The chip behind the peer: its registers and memory, the SPI flash
// controller, the programmer firmware's start and command service, and the
// flash itself (with its file).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "model_state.h"

namespace orvex_sim {

using namespace protocol;

// Returns the flash size in bytes from the identification: bits 16 to 23 hold the size as a power
// of two, which is accepted only from 10 to 26. Anything else, and JEDEC_NO_FLASH, gives 0, which
// leaves the flash empty. For example, 0x001440EF gives (0x001440EF >> 16) & 0xFF = 0x14 = 20, and
// 1 << 20 = 1048576 bytes.
size_t flash_size_for(uint32_t jedec) {
  if (jedec == JEDEC_NO_FLASH) return 0;
  unsigned code = (jedec >> 16) & 0xFF;
  return (code >= 10 && code <= 26) ? size_t{1} << code : 0;
}

// ---- flash ----

// One more for each 4 KiB sector that [addr, addr + count) touches.
static void count_sectors(std::vector<uint32_t>* per_sector, uint32_t addr, uint32_t count) {
  // Callers pass count > 0, because count - 1 would wrap at zero. Example: addr 0x0F00 with count
  // 0x200 covers bytes 0x0F00..0x10FF, so last = 0x10FF / 4096 = 1, and sectors 0 and 1 each gain
  // one.
  const size_t last = (static_cast<size_t>(addr) + count - 1) / SECTOR;
  // The vector grows with zeros on demand, so it only reaches as far as the highest sector touched
  // so far.
  if (per_sector->size() <= last) per_sector->resize(last + 1, 0);
  for (size_t s = addr / SECTOR; s <= last; ++s) ++(*per_sector)[s];
}

// Starts from an erased flash of the configured size. Demo content, or as much of the file as
// fits, is then laid over it. A shorter file leaves the rest erased, a longer one is cut, and a
// file that cannot be opened leaves everything erased. The flash is then saved at once, so the
// file is rewritten at the flash's size.
void ModuleModel::State::init_flash() {
  flash.assign(flash_size_for(cfg.jedec_id), ERASED);
  if (cfg.flash_content == FlashContent::demo) {
    flash = demo_flash(flash.size());
  } else if (!cfg.flash_file.empty()) {
    std::ifstream f(cfg.flash_file, std::ios::binary);
    if (f) {
      std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::copy_n(file.begin(), std::min(file.size(), flash.size()), flash.begin());
    }
  }
  save_flash();
}

// Writes a ".tmp" file and renames it over the flash file, so a failed write leaves the previous
// file untouched. Failures are only traced and are not reported to the caller. Without a flash
// file, nothing is written.
void ModuleModel::State::save_flash() {
  if (cfg.flash_file.empty()) return;
  std::string tmp = cfg.flash_file + ".tmp";
  {
    // The inner scope closes the stream before the rename moves the file.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    if (!f) {
      trace("!! cannot save flash file " + cfg.flash_file);
      return;
    }
  }
  if (std::rename(tmp.c_str(), cfg.flash_file.c_str()) != 0) trace("!! cannot save flash file " + cfg.flash_file);
}

// ---- chip ----

void ModuleModel::State::power_on() {
  // Power-on leaves the identity registers set, the programmer off and no SPI transfer done.
  mem.set_word(REG_CHIP_ID, cfg.chip_id);
  mem.set_word(REG_REVISION, cfg.revision);
  mem.set_word(REG_PROG_STATE, PROG_STATE_OFF);
  mem.set_word(REG_SPI_DONE, 0);
}

// What a run killed after its rate change leaves behind. Nothing is counted:
// that run's work is not this one's.
void ModuleModel::State::leave_as_killed_run() {
  // A bridge only keeps the faster rate. A built-in UART is also given the programmer as the
  // killed run left it: the payload is loaded, its first 4 bytes are copied to where
  // start_programmer checks for them, the start value is written and the state is set to ready. No
  // start is counted in the statistics.
  if (cfg.kind == PeerKind::bridge) {
    side_rate = cfg.left_fast_rate;
  } else if (cfg.kind == PeerKind::builtin_uart) {
    std::vector<uint8_t> file = programmer_firmware_file();
    // The payload follows the firmware file's header.
    const uint8_t* payload = file.data() + PROG_FILE_HEADER_SIZE;
    mem.write(PROG_LOAD_ADDR, payload, file.size() - PROG_FILE_HEADER_SIZE);
    mem.write(PROG_HEAD_COPY_ADDR, payload, 4);
    mem.set_word(REG_PROG_START, PROG_START_VALUE);
    mem.set_word(REG_PROG_STATE, PROG_STATE_READY);
    prog_running = true;
    side_rate = PROGRAMMER_RATE;
  }
}

// Block writes go straight to memory and can overwrite the identity registers, so every read and
// every block write puts them back.
void ModuleModel::State::restore_readonly() {
  mem.set_word(REG_CHIP_ID, cfg.chip_id);
  mem.set_word(REG_REVISION, cfg.revision);
}

// The chip moves its own side of the line (built-in UART): a rate change
// with no bytes, queued behind the answers already on their way.
void ModuleModel::State::set_side_rate_now(uint32_t rate, double t) {
  // A call at the current rate queues nothing.
  if (rate == side_rate) return;
  trace("   line rate now " + std::to_string(rate));
  side_rate = rate;
  // A chunk with no bytes that only carries the new rate. It queues behind earlier answers, so
  // those still go out at the old rate. It is tagged with cur_session, so it is dropped along with
  // them if the port closes.
  outq.push_back({LineOutput{{}, t, rate}, cur_session});
}

// Clearing events discards a pending ready or command result, so nothing scheduled before the
// reset can show up after it. A built-in UART falls back to START_RATE.
void ModuleModel::State::chip_reset(double t) {
  ++st.chip_resets;
  st.fixed_pauses_s += RESET_PAUSE_S;
  prog_running = false;
  events.clear();
  mem.set_word(REG_PROG_STATE, PROG_STATE_OFF);
  if (cfg.kind == PeerKind::builtin_uart) set_side_rate_now(START_RATE, t);
  trace("   chip reset: programmer stopped");
}

// The start pause is counted even when the start fails. The length field in the first 8 bytes at
// PROG_LOAD_ADDR decides how much payload to read. The payload must pass valid_programmer_payload,
// and PROG_HEAD_COPY_ADDR must hold its first 4 bytes. Any failure is only traced and leaves the
// programmer as it was.
void ModuleModel::State::start_programmer(double t) {
  st.fixed_pauses_s += START_PAUSE_S;
  std::vector<uint8_t> head = mem.read(PROG_LOAD_ADDR, 8);
  size_t len = payload_length_field(head.data());
  std::vector<uint8_t> payload = mem.read(PROG_LOAD_ADDR, len);
  if (len == 0 || !valid_programmer_payload(payload)) {
    trace("   programmer not started: no valid payload at 0x000D0000");
    return;
  }
  if (mem.read(PROG_HEAD_COPY_ADDR, 4) != std::vector<uint8_t>(payload.begin(), payload.begin() + 4)) {
    trace("   programmer not started: 0x00060000 does not hold the payload's first 4 bytes");
    return;
  }
  ++st.programmer_starts;
  prog_running = true;
  // Results pending from an earlier run of the programmer must not land after this start.
  events.clear();
  mem.set_word(REG_PROG_STATE, PROG_STATE_OFF);
  if (cfg.kind == PeerKind::builtin_uart) set_side_rate_now(PROGRAMMER_RATE, t);
  double startup = cfg.startup_ms / 1000.0;
  // Only the start-up time beyond the fixed START_PAUSE_S counts as busy time, so no part of it is
  // counted twice. The max keeps the value from going negative when the start-up is shorter than
  // the pause.
  st.flash_busy_s += std::max(0.0, startup - START_PAUSE_S);
  if (cfg.faults.programmer_never_ready) {
    trace("   programmer started (never becomes ready)");
    return;
  }
  trace("   programmer started");
  // With timing, the state reads PROG_STATE_OFF until advance applies the ready at t + startup.
  // Without timing, the programmer is ready at once.
  if (cfg.timing) events.push_back({t + startup, PROG_STATE_READY});
  else mem.set_word(REG_PROG_STATE, PROG_STATE_READY);
}

void ModuleModel::State::spi_transfer() {
  // The count is capped at SPI_MAX_TRANSFER and only the low 8 bits of the instruction register
  // are used. Every byte reads 0xFF, except the first 4 of SPI_READ_ID, which give the
  // identification least significant byte first.
  uint32_t n = std::min<uint32_t>(mem.word(REG_SPI_COUNT), SPI_MAX_TRANSFER);
  uint8_t instr = static_cast<uint8_t>(mem.word(REG_SPI_INSTR));
  uint32_t dest = mem.word(REG_SPI_DEST);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t b = 0xFF;
    if (instr == SPI_READ_ID && i < 4) b = static_cast<uint8_t>(cfg.jedec_id >> (8 * i));
    mem.set(dest + i, b);
  }
  mem.set_word(REG_SPI_DONE, 1);
}

// Returns the final state and how long the flash was busy.
uint32_t ModuleModel::State::execute(uint32_t code, double* busy, bool* changed) {
  // The code written to the state register must match the code field of the command block, or the
  // command fails. *changed tells run_command that the flash must be saved.
  std::vector<uint8_t> blk = mem.read(PROG_CMD_ADDR, PROG_CMD_SIZE);
  uint32_t blk_code = get_le32(&blk[CMD_FIELD_CODE]), checksum = get_le32(&blk[CMD_FIELD_CHECKSUM]),
           count = get_le32(&blk[CMD_FIELD_COUNT]), buffer = get_le32(&blk[CMD_FIELD_BUFFER]),
           addr = get_le32(&blk[CMD_FIELD_FLASH]);
  char line[160];
  std::snprintf(line, sizeof line, "   command %u: count %u, buffer 0x%08X, flash 0x%08X, checksum 0x%02X",
                static_cast<unsigned>(blk_code), static_cast<unsigned>(count), static_cast<unsigned>(buffer),
                static_cast<unsigned>(addr), static_cast<unsigned>(checksum));
  trace(line);
  *busy = 0;
  *changed = false;
  if (blk_code != code) return PROG_FAIL_BAD_COMMAND;
  // The end is 64-bit, so addr + count cannot wrap past 2^32 and slip through the bounds checks.
  uint64_t end = static_cast<uint64_t>(addr) + count;
  if (code == PROG_CMD_WRITE || code == PROG_CMD_READ) {
    if (count == 0 || count > WINDOW) return PROG_FAIL_BAD_LENGTH;
    if (end > flash.size()) return PROG_FAIL_OUT_OF_BOUNDS;
    if (code == PROG_CMD_READ) {
      mem.write(buffer, flash.data() + addr, count);
      return PROG_STATE_READY;
    }
    // A write must stay within one WINDOW-aligned block. Example: addr = WINDOW - 1 with count 2
    // gives 0 and 1 on the two sides, so it is refused.
    if (addr / WINDOW != (end - 1) / WINDOW) return PROG_FAIL_CROSSES_BLOCK;
    std::vector<uint8_t> d = mem.read(buffer, count);
    uint8_t x = 0;
    for (size_t i = 0; i + 1 < count; ++i) x ^= d[i];
    if (checksum != x) return PROG_FAIL_CHECKSUM;
    bool ok = true;
    for (size_t i = 0; i < count; ++i) {
      flash[addr + i] &= d[i];  // NOR: programming only clears bits
      // ok turns false wherever data needs a 1 bit that the flash has already cleared, which
      // happens when the area was not erased. The ANDed bytes still stay in flash, and the write
      // counts as a change.
      ok = ok && flash[addr + i] == d[i];
    }
    *changed = true;
    count_sectors(&st.sector_writes, addr, count);
    *busy = cfg.page_program_ms / 1000.0 * count / PAGE;
    ++write_commands;
    // The weak-cell fault fires only on a write that verified, counted by write_commands. The
    // result still reports ready.
    if (ok && cfg.faults.corrupt_flash_write_at && *cfg.faults.corrupt_flash_write_at == write_commands) {
      trace("!! weak cell: last byte of write " + std::to_string(write_commands) + " lands inverted");
      flash[end - 1] = static_cast<uint8_t>(~d[count - 1]);
    }
    return ok ? PROG_STATE_READY : PROG_FAIL_VERIFY;
  }
  if (code == PROG_CMD_ERASE) {
    if (count == 0) return PROG_FAIL_BAD_LENGTH;
    if (end > flash.size()) return PROG_FAIL_OUT_OF_BOUNDS;
    // An erase needs a sector-aligned start and length, checked only after the bounds.
    if (addr % SECTOR || count % SECTOR) return PROG_FAIL_UNALIGNED;
    std::fill_n(flash.begin() + addr, count, ERASED);
    *changed = true;
    count_sectors(&st.sector_erases, addr, count);
    // Pro rata: any run of 4 KiB sectors costs its share of the 64 KiB time.
    *busy = cfg.erase_ms_per_64k / 1000.0 * count / ERASE_UNIT;
    return PROG_STATE_READY;
  }
  // Codes other than write, read and erase.
  return PROG_FAIL_BAD_COMMAND;
}

// A configured fault replaces the command entirely, so the flash stays untouched and no busy time
// is added. With timing, the state register holds the command code itself until the event at t +
// busy sets the result. handle_frame's overlap check looks for exactly that busy code.
void ModuleModel::State::run_command(uint32_t code, double t) {
  ++st.commands;
  events.clear();
  double busy = 0;
  bool changed = false;
  uint32_t result;
  if (cfg.faults.fail_command == code) {
    result = cfg.faults.fail_state;
  } else {
    result = execute(code, &busy, &changed);
  }
  if (result != PROG_STATE_READY) ++st.failed_commands;
  st.flash_busy_s += busy;
  // Each command that changed the flash saves the whole file.
  if (changed) save_flash();
  char line[64];
  std::snprintf(line, sizeof line, "   command %u ends in state 0x%X", static_cast<unsigned>(code),
                static_cast<unsigned>(result));
  trace(line);
  if (cfg.timing) {
    mem.set_word(REG_PROG_STATE, code);
    events.push_back({t + busy, result});
  } else {
    mem.set_word(REG_PROG_STATE, result);
  }
}

// The value is stored before its side effects run. Command codes written while no programmer is
// running only sit in the state register.
void ModuleModel::State::write_reg(uint32_t addr, uint32_t value, double t) {
  if (addr == REG_CHIP_ID || addr == REG_REVISION) return;  // read-only
  mem.set_word(addr, value);
  if (addr == REG_RESET && value == 0) {
    chip_reset(t);
  } else if (addr == REG_PROG_START && value == PROG_START_VALUE) {
    start_programmer(t);
  } else if (addr == REG_PROG_STATE && prog_running &&
             (value == PROG_CMD_WRITE || value == PROG_CMD_READ || value == PROG_CMD_ERASE)) {
    run_command(value, t);
  } else if (addr == REG_SPI_START && value == SPI_GO) {
    spi_transfer();
  }
}

}  // namespace orvex_sim
