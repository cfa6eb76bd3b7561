// Bringing the programmer firmware up on the chip and releasing the link.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "chip/chip.h"
#include "common/console.h"
#include "common/diag.h"
#include "common/event.h"
#include "common/file_open.h"
#include "common/status.h"
#include "common/tree_path.h"
#include "os/os.h"
#include "port/discovery.h"
#include "port/port.h"
#include "port/port_report.h"
#include "programmer/programmer.h"

static constexpr uint32_t CHIP_ID_FAMILY_MASK = 0xFFFFF000;
static constexpr uint32_t CHIP_ID_FAMILY = 0x150000;
static constexpr uint32_t PROG_START_SETTLE_MS = 100;
// The payload must hold at least the 4 bytes copied to PROG_HEAD_COPY_ADDR,
// and one block write carries at most a 16-bit length.
static constexpr long PROG_FILE_MIN_SIZE = PROG_FILE_HEADER_SIZE + 4;
static constexpr long PROG_PAYLOAD_MAX_SIZE = 0xFFFF;

// The module runs at the fast rate: the serial bridge acknowledged the rate
// change, or the built-in UART's chip started the programmer firmware. Until
// the shutdown's own exchange has put it back, only that exchange reaches it
// again.
static bool module_fast = false;

// What a failed bring-up lets through before it sets the bridge back: more
// than any answer, fewer than a peer that never stops sending.
static constexpr uint32_t PROG_DRAIN_MAX_BYTES = 4096;

static uint32_t line_rate = PROG_FAST_BAUD;
static programmer_rate_failure_kind rate_failure = PROG_RATE_FINE;
// -baud auto: the ladder's rate in use (its index).
static bool auto_rate = false;
static size_t auto_rung = 0;
static constexpr size_t PROG_AUTO_RUNGS = sizeof PROG_AUTO_RATES / sizeof PROG_AUTO_RATES[0];

programmer_rate_failure_kind programmer_rate_failure() { return rate_failure; }

// Auto starts as the usual rate until the bring-up has found a faster one.
void programmer_set_line_rate(uint32_t baud_rate) {
  auto_rate = baud_rate == PROG_BAUD_AUTO;
  line_rate = auto_rate ? PROG_FAST_BAUD : baud_rate;
  auto_rung = PROG_AUTO_RUNGS - 1;
}
uint32_t programmer_line_rate() { return line_rate; }

// Reads the programmer firmware file whole into file_data; prints the reason
// and returns QD_ERR_FAIL when the file cannot be used.
static int8_t programmer_read_file(std::vector<uint8_t>* file_data) {
  // A directory or a device has no length to seek to, and a fifo would block
  // the open; only a plain file is read.
  const std::string tree_path = qd_tree_path(PROG_FILE_PATH);
  const char* const path = tree_path.c_str();
  std::FILE* file = nullptr;
  int8_t opened = qd_file_open_regular(path, false, &file);
  if (opened == QD_FILE_NOT_REGULAR) {
    con_fail(QD_ERR_FAIL, "Programmer fw file at \n%s\nis not a regular file\n", path);
    return QD_ERR_FAIL;
  }
  if (opened != QD_FILE_OPENED) {
    int open_error = errno;
    con_fail(QD_ERR_FAIL, "Failed to open programmer fw file at \n%s\n", path);
    diag_file_reason("the programmer firmware file", path, open_error);
    return QD_ERR_FAIL;
  }
  long length = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
  bool rewound = length >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
  if (!rewound) {
    std::fclose(file);
    con_fail(QD_ERR_FAIL, "Programmer fw file at \n%s\ncould not be read whole\n", path);
    return QD_ERR_FAIL;
  }
  if (length < PROG_FILE_MIN_SIZE) {
    std::fclose(file);
    con_fail(QD_ERR_FAIL, "Programmer fw file at \n%s\nis too short: %ld bytes, at least %ld needed\n", path, length,
             PROG_FILE_MIN_SIZE);
    return QD_ERR_FAIL;
  }
  if (length - static_cast<long>(PROG_FILE_HEADER_SIZE) > PROG_PAYLOAD_MAX_SIZE) {
    std::fclose(file);
    con_fail(QD_ERR_FAIL, "Programmer fw file at \n%s\nis too large: payload of %ld bytes, at most %ld allowed\n", path,
             length - static_cast<long>(PROG_FILE_HEADER_SIZE), PROG_PAYLOAD_MAX_SIZE);
    return QD_ERR_FAIL;
  }
  file_data->resize(static_cast<size_t>(length));
  size_t got = std::fread(file_data->data(), 1, file_data->size(), file);
  std::fclose(file);
  if (got != file_data->size()) {
    con_fail(QD_ERR_FAIL, "Programmer fw file at \n%s\ncould not be read whole\n", path);
    return QD_ERR_FAIL;
  }
  return QD_OK;
}

int8_t programmer_load_firmware() {
  std::vector<uint8_t> file_data;
  int8_t status = programmer_read_file(&file_data);
  if (status != QD_OK) return status;

  // A failure of these writes shows up as a failed or timed-out ready wait.
  const uint8_t* payload = file_data.data() + PROG_FILE_HEADER_SIZE;
  uint16_t payload_size = static_cast<uint16_t>(file_data.size() - PROG_FILE_HEADER_SIZE);
  qd_chip_write_block(PROG_LOAD_ADDR, payload, payload_size);
  qd_chip_write_block(PROG_HEAD_COPY_ADDR, payload, 4);
  qd_chip_write_reg(PROG_START_REG, PROG_START_VALUE);
  // The built-in UART follows the programmer firmware to the fast rate.
  if (qd_uart_is_builtin() != 0) module_fast = true;
  qd_sleep(PROG_START_SETTLE_MS);
  return QD_OK;
}

// Polls the state register until the programmer firmware reads ready:
// at most PROG_READY_POLLS + 1 reads with a 1 ms sleep between them.
// first_read_failed tells whether the very first read failed.
static int8_t programmer_wait_ready(bool* first_read_failed) {
  uint32_t polls = 0;
  *first_read_failed = false;
  for (;;) {
    uint32_t state = 0;
    int8_t status = qd_chip_read_reg_with_ret(PROG_STATE_REG, &state);
    if (status != QD_OK) {
      *first_read_failed = polls == 0;
      return status;
    }
    polls++;
    if (polls > PROG_READY_POLLS) {
      con_log_info("Time out for wait firmware Run\n");
      event_failure(QD_ERR_NOT_READY, "(APP)(INFO)Time out for wait firmware Run");
      return QD_ERR_NOT_READY;
    }
    if (state == PROG_STATE_READY) {
      con_print("OK.\n\r");
      return QD_OK;
    }
    qd_sleep(1);
  }
}

// One synchronisation; true when its byte went out and nothing at all came
// back (anything else ends the search).
static bool sync_unanswered(int8_t (*sync)(), int8_t* kind) {
  uint32_t sent = qd_uart_bytes_sent();
  uint32_t received = qd_uart_bytes_received();
  *kind = sync();
  return *kind < 0 && qd_uart_bytes_sent() != sent && qd_uart_bytes_received() == received;
}

// The rates where a run that never reached its shutdown may have left the
// module, besides 115200: the programmer's rate (a serial bridge, or a chip
// whose programmer runs with its built-in UART there) and a rate of the
// run's own (-baud), where such a run leaves a bridge; with every_offered,
// the other rates -baud is usually given too. Each once. Returns the count.
static size_t recovery_rates(bool every_offered, uint32_t* rates) {
  size_t count = 0;
  auto add = [&](uint32_t rate) {
    for (size_t i = 0; i < count; i++)
      if (rates[i] == rate) return;
    if (rate != UART_DEFAULT_BAUD) rates[count++] = rate;
  };
  add(PROG_FAST_BAUD);
  add(line_rate);
  // A run with auto may have been killed at any rate of its ladder.
  if (auto_rate)
    for (uint32_t rate : PROG_AUTO_RATES) add(rate);
  if (every_offered)
    for (uint32_t rate : PROG_OFFERED_RATES) add(rate);
  return count;
}

constexpr size_t PROG_RECOVERY_RATES_MAX = 2 + PROG_AUTO_RUNGS +
                                           sizeof PROG_OFFERED_RATES / sizeof PROG_OFFERED_RATES[0];

// The synchronisation at 115200 and, when the byte went out and nothing at
// all came back, once more at each of the recovery rates in turn. The port
// stays at the rate that got the answer; a silent port costs a time-out per
// rate tried and sees only the sync byte.
static int8_t sync_at_known_rates(int8_t (*sync)(), bool every_offered) {
  uint32_t others[PROG_RECOVERY_RATES_MAX] = {};
  const size_t count = recovery_rates(every_offered, others);
  int8_t kind = QD_ERR_SYNC;
  if (!sync_unanswered(sync, &kind)) return kind;
  for (size_t i = 0; i < count; i++) {
    // A rate the PC's adapter cannot take is passed over.
    uart_config other = {others[i]};
    if (qd_bus_reinit(&other) == QD_OK && !sync_unanswered(sync, &kind)) return kind;
  }
  return kind;
}

// Detection over many ports keeps to two rates (three with -baud): each
// costs every silent port a time-out.
int8_t programmer_probe() { return sync_at_known_rates(qd_uart_sync_cmd, false); }

// The far end back in its starting state: a serial bridge at 115200, a chip
// on its built-in UART reset (which stops the programmer and brings its UART
// back to 115200). Sent at the rate the far end runs at now.
static void programmer_restore_peer() {
  if (qd_uart_is_builtin() != 0) {
    qd_chip_reset();
  } else {
    uart_config slow = {UART_DEFAULT_BAUD};
    qd_chip_set_rate(&slow);
  }
}

// A module found at another rate than 115200 is put back into its starting
// state at that rate, and the PC side follows; the run then goes on as any
// other from the open. Only stderr tells: the output stays a healthy run's.
static void programmer_recover_peer() {
  uint32_t found_rate = qd_uart_peer_rate();
  if (found_rate == UART_DEFAULT_BAUD) return;
  uart_config found = {found_rate};
  uart_config slow = {UART_DEFAULT_BAUD};
  qd_bus_reinit(&found);
  programmer_restore_peer();
  qd_bus_reinit(&slow);
  qd_uart_set_peer(qd_uart_is_builtin(), UART_DEFAULT_BAUD);
  run_event e;
  e.kind = EV_RECOVERED;
  e.value = found_rate;
  event_emit(e);
  con_note("module found at %lu baud, put back to %lu\n", static_cast<unsigned long>(found_rate),
           static_cast<unsigned long>(UART_DEFAULT_BAUD));
}

static void emit_rate(uint32_t rate) {
  run_event e;
  e.kind = EV_RATE;
  e.value = rate;
  event_emit(e);
}

// The port the run goes on with, its peer kind and rate.
static void report_port() {
  const qd_serial_device* device = qd_uart_device();
  if (!device) return;
  run_event e;
  e.kind = EV_PORT;
  e.value = device->has_number ? device->number : 0;
  e.text = device->identity;
  e.name = device->friendly_name;
  e.peer = qd_uart_is_builtin();
  event_emit(e);
  emit_rate(qd_uart_rate());
}

// A port given by number or by device gets no synchronisation, so a healthy
// module sees the same bytes as ever. Only when its first command frame got
// no answer at all: the synchronisation (without its lines) at 115200, then
// at every recovery rate, the offered ones too (one port: a time-out each is
// affordable, and a bridge left at any -baud rate is found without that
// -baud); a module found is put back and the chip id read again.
static uint32_t chip_id_after_silence() {
  uart_config slow = {UART_DEFAULT_BAUD};
  int8_t kind = sync_at_known_rates(qd_uart_sync_quiet, true);
  if (kind < 0) {
    if (qd_uart_rate() != UART_DEFAULT_BAUD) qd_bus_reinit(&slow);
    return 0;
  }
  qd_uart_set_peer(static_cast<uint8_t>(kind), qd_uart_rate());
  programmer_recover_peer();
  report_port();
  return qd_chip_get_id();
}

// Lets through what is still coming in after an exchange that went wrong,
// until the line is quiet (one read time-out) or PROG_DRAIN_MAX_BYTES came.
static void drain_line() {
  uint8_t stray = 0;
  for (uint32_t n = 0; n < PROG_DRAIN_MAX_BYTES && qd_uart_read(&stray, 1) == QD_OK; n++) {
  }
}

// A port given by number or by device is taken for a serial bridge's, but
// the chip's built-in UART may be wired to it: that peer answers a command
// frame with the value alone, no acknowledgement, so the first frame fails
// on its first byte with the rest of the value still coming. That rest is
// let through, then the synchronisation (without its lines) asks who is
// there: the built-in UART (0x5A) is taken from here on as detection would
// have found it, and the chip id read again. Any other answer keeps the
// failure, with the reason on standard error. A lone wrong byte and nothing
// after it is a serial bridge refusing the frame: that failure stays as it
// was, and the line sees nothing more.
static uint32_t chip_id_after_unacknowledged() {
  uint32_t answered = qd_uart_bytes_received();
  drain_line();
  if (qd_uart_bytes_received() == answered) return 0;
  int8_t kind = qd_uart_sync_quiet();
  if (kind == 1) {
    qd_uart_set_peer(1, qd_uart_rate());
    report_port();
    return qd_chip_get_id();
  }
  const char* answer = kind == 0 ? "answers the synchronisation as a serial bridge"
                                 : "answers neither as a serial bridge nor as a built-in UART";
  diag_reason("the chip id read on %s was not acknowledged, and the peer %s", qd_port_current_name().c_str(), answer);
  return 0;
}

// The built-in UART's rate after the bring-up is the programmer firmware's:
// another rate is refused before anything reaches the chip's memory.
static bool rate_refused_for_builtin() {
  if (line_rate == PROG_FAST_BAUD || qd_uart_is_builtin() == 0) return false;
  rate_failure = PROG_RATE_NEEDS_BRIDGE;
  return true;
}

// One stderr line and an event for each rate -baud auto gives up.
static void note_step_down(uint32_t from, uint32_t to, const char* why) {
  run_event e;
  e.kind = EV_RATE_STEP_DOWN;
  e.value = from;
  e.count = to;
  e.text = why;
  event_emit(e);
  con_note("-baud auto: %lu baud %s, trying %lu\n", static_cast<unsigned long>(from), why,
           static_cast<unsigned long>(to));
}

enum rung_result : uint8_t { RUNG_TAKEN, RUNG_GIVEN_UP, RUNG_LOST };

// One rate of the ladder, tried on a serial bridge at 115200 with the
// programmer firmware started: the rate command, then the first exchange at
// the new rate. Their failures are this function's to tell. A refused rate
// (the bridge keeps 115200) costs the one frame; a rate the line does not
// carry costs the set-back, sent once as the plain path sends it, and a
// synchronisation at 115200 that proves the bridge came back (RUNG_LOST if
// it did not).
static rung_result try_rung(uint32_t rate, const char** why) {
  uart_config fast = {rate};
  uart_config slow = {UART_DEFAULT_BAUD};
  con_hold_back_failures(true);
  if (qd_chip_set_rate(&fast) != QD_OK) {
    con_hold_back_failures(false);
    *why = "refused by the bridge";
    return RUNG_GIVEN_UP;
  }
  module_fast = true;
  uint32_t state = 0;
  if (qd_bus_reinit(&fast) == QD_OK) {
    emit_rate(rate);
    if (qd_chip_read_reg_with_ret(PROG_STATE_REG, &state) == QD_OK) {
      con_hold_back_failures(false);
      return RUNG_TAKEN;
    }
    drain_line();
    qd_chip_set_rate(&slow);
  }
  module_fast = false;
  qd_bus_reinit(&slow);
  emit_rate(UART_DEFAULT_BAUD);
  const bool back = qd_uart_sync_quiet() == 0;
  con_hold_back_failures(false);
  *why = "not carried by the line";
  return back ? RUNG_GIVEN_UP : RUNG_LOST;
}

// -baud auto on a serial bridge: the ladder from the top. Ends with the
// fastest rate that works in force (module_fast), or with the bridge at
// 115200 and the lowest rate left to the plain bring-up, which reports its
// failures as ever. QD_ERR_PORT: a rate was lost with the bridge not back.
static int8_t climb_down_ladder() {
  for (size_t i = 0; i + 1 < PROG_AUTO_RUNGS; i++) {
    const char* why = "";
    rung_result result = try_rung(PROG_AUTO_RATES[i], &why);
    if (result == RUNG_TAKEN) {
      auto_rung = i;
      line_rate = PROG_AUTO_RATES[i];
      return QD_OK;
    }
    if (result == RUNG_LOST) {
      line_rate = PROG_AUTO_RATES[i];
      rate_failure = PROG_RATE_NOT_CARRIED;
      return QD_ERR_PORT;
    }
    note_step_down(PROG_AUTO_RATES[i], PROG_AUTO_RATES[i + 1], why);
  }
  auto_rung = PROG_AUTO_RUNGS - 1;
  line_rate = PROG_AUTO_RATES[auto_rung];
  return QD_OK;
}

bool programmer_rate_step_down() {
  if (!auto_rate || qd_uart_is_builtin() != 0 || auto_rung + 1 >= PROG_AUTO_RUNGS) return false;
  const uint32_t from = PROG_AUTO_RATES[auto_rung];
  uart_config next = {PROG_AUTO_RATES[auto_rung + 1]};
  // Its acknowledgement may be lost on this line: the resync that follows
  // is the proof.
  con_hold_back_failures(true);
  qd_chip_set_rate(&next);
  con_hold_back_failures(false);
  qd_bus_reinit(&next);
  emit_rate(next.baud_rate);
  auto_rung++;
  line_rate = next.baud_rate;
  note_step_down(from, next.baud_rate, "failing in two windows in a row");
  return true;
}

int8_t programmer_init(uint8_t port) {
  module_fast = false;
  rate_failure = PROG_RATE_FINE;
  int port_number = port;
  // A device named with -device is used as it is.
  if (port == 0 && !qd_port_given_device()) {
    uint8_t found[PORT_LIST_SIZE] = {};
    uint32_t detect_tick = qd_tick_ms();
    event_step_begin(STEP_DETECT);
    uint8_t answered = qd_bus_port_detect(found, programmer_probe);
    event_step_end(STEP_DETECT, qd_tick_ms() - detect_tick, answered == 0 ? QD_ERR_SYNC : QD_OK);
    if (answered == 0) return QD_ERR_SYNC;
    // Several answering ports: 0 makes the open ask the user.
    port_number = answered == 1 ? found[0] : 0;
  }

  int8_t status = qd_chip_open(&port_number);
  if (status != QD_OK) {
    con_fail(status, ">>(ERR):Connect Fail\n");
    std::string reason;
    if (qd_port_open_failure(&reason)) diag_reason("%s", reason.c_str());
    return status;
  }
  programmer_recover_peer();
  report_port();
  if (rate_refused_for_builtin()) return QD_ERR_FAIL;

  uint32_t chip_id = qd_chip_get_id();
  if (chip_id == 0 && (port != 0 || qd_port_given_device())) {
    chip_id = qd_uart_bytes_received() == 0 ? chip_id_after_silence() : chip_id_after_unacknowledged();
    // The peer may have turned out to be the built-in UART.
    if (rate_refused_for_builtin()) return QD_ERR_FAIL;
  }
  const bool accepted = (chip_id & CHIP_ID_FAMILY_MASK) == CHIP_ID_FAMILY;
  run_event chip;
  chip.kind = EV_CHIP;
  chip.value = chip_id;
  // A status, not a character: its sign is what it says.
  chip.status = static_cast<int>(accepted ? QD_OK : QD_ERR_FAIL);  // NOLINT(bugprone-signed-char-misuse)
  event_emit(chip);
  if (!accepted) {
    con_fail(QD_ERR_FAIL, ">>(ERR):Invalid chip ID = 0x%08lx\n", static_cast<unsigned long>(chip_id));
    con_fail(QD_ERR_FAIL, ">>(ERR):Connect ORV3100 Dx Fail\n");
    // Nothing at all came back: the port is not the module's, or the module
    // is off or at another rate.
    if (qd_uart_bytes_received() == 0)
      diag_reason("no answer from the module on %s at %lu baud", qd_port_current_name().c_str(),
                  static_cast<unsigned long>(qd_uart_rate()));
    return QD_ERR_FAIL;
  }
  con_print("Chip id %lx\n", static_cast<unsigned long>(chip_id));

  status = programmer_load_firmware();
  if (status != QD_OK) return status;

  con_print(">Waiting for chip permission...\n");
  bool bridge = qd_uart_is_builtin() == 0;
  // The ladder leaves a rate above the usual one in force, port and bridge.
  bool ladder_moved = false;
  if (bridge && auto_rate) {
    status = climb_down_ladder();
    if (status != QD_OK) return status;
    ladder_moved = module_fast;
  }
  uart_config fast = {line_rate};
  // Only a rate other than the usual one adds lines and the way back.
  bool chosen_rate = line_rate != PROG_FAST_BAUD;
  // The built-in UART follows the firmware on its own; only a bridge is
  // told, unless the ladder has already moved it.
  if (bridge && !ladder_moved) {
    status = qd_chip_set_rate(&fast);
    if (status != QD_OK) {
      if (chosen_rate) rate_failure = PROG_RATE_REFUSED;
      return status;
    }
    module_fast = true;
  }
  // A failed move of the PC side shows up in the ready wait.
  if (!ladder_moved && qd_bus_reinit(&fast) == QD_OK) emit_rate(line_rate);
  bool first_read_failed = false;
  status = programmer_wait_ready(&first_read_failed);
  if (status != QD_OK && bridge && chosen_rate) {
    // The first read at the new rate is the proof that the line carries it.
    if (first_read_failed) rate_failure = PROG_RATE_NOT_CARRIED;
    // The bridge is not left at a rate the next run does not expect; this
    // goes out at the new rate, as the shutdown's would, once the rest of a
    // garbled answer has been let through (it would be taken for the
    // acknowledgement).
    drain_line();
    // Sent once: were its acknowledgement lost too, the same command again
    // at this rate would reach a bridge already back at 115200 as garbage;
    // the next run finds the bridge at either rate.
    uart_config slow = {UART_DEFAULT_BAUD};
    qd_chip_set_rate(&slow);
    module_fast = false;
  }
  return status;
}

// From the rate in force: the rate command or the reset goes out at the rate
// the port runs at now.
int8_t programmer_deinit() {
  programmer_restore_peer();
  module_fast = false;
  return qd_bus_deinit();
}

void programmer_unwind() {
  uint32_t start_tick = qd_tick_ms();
  event_step_begin(STEP_SHUTDOWN);
  if (module_fast) {
    programmer_deinit();
  } else {
    // Nothing to put back but the port.
    qd_bus_deinit();
  }
  event_step_end(STEP_SHUTDOWN, qd_tick_ms() - start_tick, QD_OK);
}
