#include "bridge/bridge.h"

#include "bridge/trace.h"
#include "common/byte_order.h"
#include "common/console.h"
#include "common/status.h"
#include "os/os.h"
#include "port/discovery.h"

// Frame layout: start, command, checksum, length (LE16), address (LE32), value (LE32).
static constexpr uint8_t FRAME_START_POS = 0;
static constexpr uint8_t FRAME_COMMAND_POS = 1;
static constexpr uint8_t FRAME_CHECKSUM_POS = 2;
static constexpr uint8_t FRAME_LENGTH_POS = 3;
static constexpr uint8_t FRAME_ADDRESS_POS = 5;
static constexpr uint8_t FRAME_VALUE_POS = 9;
static constexpr uint8_t FRAME_CHECKSUM_SPAN = 12;  // bytes 1..12
// A register value: four bytes, most significant first.
static constexpr uint16_t REG_VALUE_SIZE = 4;

static uint32_t exchanges_begun = 0;

uint32_t qd_uart_exchanges() { return exchanges_begun; }

// The checksum is taken while its own byte is still 0, so a finished frame
// XORs to 0 over bytes 1..12.
static void build_frame(uint8_t* frame, uint8_t cmd, uint16_t length, uint32_t address, uint32_t value) {
  frame[FRAME_START_POS] = UART_FRAME_START;
  frame[FRAME_COMMAND_POS] = cmd;
  frame[FRAME_CHECKSUM_POS] = 0;
  qd_put_le16(frame + FRAME_LENGTH_POS, length);
  qd_put_le32(frame + FRAME_ADDRESS_POS, address);
  qd_put_le32(frame + FRAME_VALUE_POS, value);
  frame[FRAME_CHECKSUM_POS] = qd_uart_checksum(frame + FRAME_COMMAND_POS, FRAME_CHECKSUM_SPAN);
  bridge_trace_frame(frame);
  ++exchanges_begun;
}

static int8_t bus_write(const uint8_t* bytes, uint16_t size) {
  // The bus record is shared by reads and writes, hence the non-const buffer;
  // a write never modifies it.
  bus_transfer t{const_cast<uint8_t*>(bytes), size};
  int8_t status = qd_bus_ioctl(BUS_IOCTL_WRITE, &t);
  if (status != QD_OK) bridge_trace_write_failed();
  return status;
}

static int8_t bus_read(uint8_t* bytes, uint16_t size, trace_part part = trace_part::answer) {
  bus_transfer t{bytes, size};
  int8_t status = qd_bus_ioctl(BUS_IOCTL_READ, &t);
  bridge_trace_read(part, bytes, size, status == QD_OK);
  return status;
}

// One acknowledgement byte; false when it is missing or not 0xAC.
static bool read_ack() {
  uint8_t ack = 0;
  if (bus_read(&ack, 1, trace_part::ack) != QD_OK) return false;
  return ack == UART_ACK;
}

// Builds and sends a command frame and, unless the peer is the built-in
// UART (which never acknowledges), awaits its acknowledgement. Failures are
// logged in the caller's name: a failed send as "write error", a missing or
// wrong acknowledgement with no_ack_message.
static int8_t send_command(const char* func, int line, uint8_t cmd, uint16_t length, uint32_t address, uint32_t value,
                           const char* no_ack_message) {
  // Every exchange starts at a boundary where an interruption ends the run.
  qd_check_interrupt();
  uint8_t frame[UART_FRAME_SIZE];
  build_frame(frame, cmd, length, address, value);
  if (bus_write(frame, UART_FRAME_SIZE) != QD_OK) {
    con_log_err_status(QD_ERR_PORT, func, line, "write error\n");
    return QD_ERR_PORT;
  }
  if (qd_uart_is_builtin()) return QD_OK;
  if (!read_ack()) {
    con_log_err_status(QD_ERR_PORT, func, line, "%s", no_ack_message);
    return QD_ERR_PORT;
  }
  return QD_OK;
}
#define SEND_COMMAND(...) send_command(__func__, __LINE__, __VA_ARGS__)

uint8_t qd_uart_checksum(const uint8_t* bytes, uint8_t count) {
  uint8_t sum = 0;
  for (uint8_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum ^ bytes[i]);
  return sum;
}

// The synchronisation exchange; `announce` prints its lines.
static int8_t sync_exchange(bool announce) {
  qd_check_interrupt();
  int8_t result = QD_ERR_SYNC;
  uint8_t peer_kind = 0;
  uint8_t byte = UART_SYNC_BYTE;

  bridge_trace_sync(byte);
  ++exchanges_begun;
  if (bus_write(&byte, 1) != QD_OK) {
    if (announce) con_log_err_status(QD_ERR_PORT, "qd_uart_sync_cmd", __LINE__, "failed to send cfg bytes\n");
    result = QD_ERR_PORT;
  } else if (bus_read(&byte, 1) != QD_OK) {
    result = QD_ERR_PORT;
  }

  // After a failed write or read the buffer still holds the sync byte itself,
  // which matches neither answer.
  if (byte == UART_SYNC_BUILTIN) {
    result = QD_OK;
    peer_kind = 1;
    if (announce) con_log_info("Built-in ORVEX310 UART Found\n");
  } else if (byte == UART_SYNC_BRIDGE) {
    result = QD_OK;
    peer_kind = 0;
    if (announce) con_log_info("ORVEX310 Serial Bridge Found\n");
  }

  if (result == QD_OK) return static_cast<int8_t>(peer_kind);
  return result;
}

int8_t qd_uart_sync_cmd() { return sync_exchange(true); }

int8_t qd_uart_sync_quiet() { return sync_exchange(false); }

int8_t qd_uart_read_reg_with_ret(uint32_t address, uint32_t* value_out) {
  qd_check_interrupt();
  int8_t status = QD_OK;
  // The answer is read into the frame buffer itself.
  uint8_t frame[UART_FRAME_SIZE];
  build_frame(frame, UART_CMD_READ_REG, 0, address, 0);

  if (bus_write(frame, UART_FRAME_SIZE) != QD_OK) {
    QD_LOG_ERR("failed to send cfg bytes\n");
    status = QD_ERR_PORT;
  } else if (qd_uart_is_builtin()) {
    if (bus_read(frame, REG_VALUE_SIZE) != QD_OK) status = QD_ERR_PORT;
  } else {
    // The acknowledgement, then the value.
    if (bus_read(frame, 1, trace_part::ack) != QD_OK || frame[0] != UART_ACK ||
        bus_read(frame, REG_VALUE_SIZE) != QD_OK)
      status = QD_ERR_PORT;
  }

  // The value arrives most significant byte first; stored whatever the status.
  *value_out = qd_get_be32(frame);
  return status;
}

uint32_t qd_uart_read_reg(uint32_t address) {
  uint32_t value = 0;
  (void)qd_uart_read_reg_with_ret(address, &value);
  return value;
}

int8_t qd_uart_write_reg(uint32_t address, uint32_t value) {
  return SEND_COMMAND(UART_CMD_WRITE_REG, 0, address, value, "write error\n");
}

int8_t qd_uart_read_block(uint32_t address, uint8_t* buffer, uint16_t length) {
  int8_t status = SEND_COMMAND(UART_CMD_READ_BLOCK, length, address, 0,
                               "write error (Error sending the block read command)\n");
  // Straight into the caller's buffer.
  if (status == QD_OK && bus_read(buffer, length) != QD_OK) {
    QD_LOG_ERR("read error\n");
    status = QD_ERR_PORT;
  }
  return status;
}

int8_t qd_uart_write_block(uint32_t address, const uint8_t* buffer, uint16_t length) {
  int8_t status = SEND_COMMAND(UART_CMD_WRITE_BLOCK, length, address, 0,
                               "write error (Error sending the block write command)\n");
  if (status != QD_OK) return status;
  // Straight from the caller's buffer, in one write.
  bridge_trace_data(length);
  if (bus_write(buffer, length) != QD_OK) {
    QD_LOG_ERR("write error\n");
    return QD_ERR_PORT;
  }
  if (qd_uart_is_builtin()) return QD_OK;

  // A missing second acknowledgement fails silently; a wrong one is logged.
  uint8_t ack = 0;
  if (bus_read(&ack, 1, trace_part::data_ack) != QD_OK) return QD_ERR_PORT;
  if (ack != UART_ACK) {
    QD_LOG_ERR("write error\n");
    return QD_ERR_PORT;
  }
  return QD_OK;
}

int8_t qd_uart_reconfigure(const uart_config* config) {
  if (config == nullptr) {
    QD_LOG_ERR("NULL pointer\n");
    return QD_ERR_PORT;
  }
  return SEND_COMMAND(UART_CMD_RECONFIGURE, 0, 0, config->baud_rate, "write error\n");
}
