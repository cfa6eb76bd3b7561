// The module model's state, shared by its two halves: the peer's line
// handling (model_line.cpp) and the chip with its flash and programmer
// (model_chip.cpp).
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "image_format.h"
#include "orvex_sim/module_model.h"

namespace orvex_sim {

// The chip's 32-bit address space, stored sparsely; unwritten bytes read 0.
class Memory {
 public:
  uint8_t get(uint32_t a) const {
    auto it = pages_.find(a >> 12);
    return it == pages_.end() ? 0 : it->second[a & 0xFFF];
  }
  void set(uint32_t a, uint8_t v) { page(a >> 12)[a & 0xFFF] = v; }
  std::vector<uint8_t> read(uint32_t a, size_t n) const {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = get(static_cast<uint32_t>(a + i));
    return v;
  }
  void write(uint32_t a, const uint8_t* d, size_t n) {
    for (size_t i = 0; i < n; ++i) set(static_cast<uint32_t>(a + i), d[i]);
  }
  uint32_t word(uint32_t a) const {
    uint8_t b[4] = {get(a), get(a + 1), get(a + 2), get(a + 3)};
    return get_le32(b);
  }
  void set_word(uint32_t a, uint32_t v) {
    for (uint32_t i = 0; i < 4; ++i) set(a + i, static_cast<uint8_t>(v >> (8 * i)));
  }

 private:
  std::array<uint8_t, 4096>& page(uint32_t p) {
    auto it = pages_.find(p);
    if (it == pages_.end()) it = pages_.emplace(p, std::array<uint8_t, 4096>{}).first;
    return it->second;
  }
  std::unordered_map<uint32_t, std::array<uint8_t, 4096>> pages_;
};

struct ModuleModel::State {
  explicit State(SimConfig c) : cfg(std::move(c)) {}

  SimConfig cfg;
  Memory mem;
  std::vector<uint8_t> flash;
  bool prog_running = false;
  uint32_t side_rate = protocol::START_RATE;
  Stats st;

  // ---- the peer's receiver ----
  enum class Parse { idle, frame, data } ps = Parse::idle;
  uint8_t fr[protocol::FRAME_SIZE] = {};
  size_t fr_n = 0;
  uint32_t data_addr = 0;
  size_t data_len = 0;
  std::vector<uint8_t> data;
  double last_rx = 0;  // arrival of the latest bytes (for unfinished frames)

  struct InByte {
    uint8_t b;
    double t;
    bool turn;  // the line turned round before this byte
    uint64_t session;
  };
  struct OutChunk {
    LineOutput out;
    uint64_t session;  // answers to an earlier opening of the port are never sent
  };
  struct Event {
    double t;
    uint32_t state;
  };
  std::deque<InByte> inq;
  std::deque<OutChunk> outq;
  std::vector<Event> events;  // programmer state changes still to come
  double in_free = 0, out_free = 0;
  enum class Dir { none, in, out } last_dir = Dir::none;
  bool cur_turn = false, fr_turn = false;  // turnaround before the byte handled / the frame
  uint64_t rx_total = 0, tx_pos = 0, bytes_since_open = 0, data_rx_pos = 0, rx_pos = 0;
  uint64_t read_data_pos = 0, write_commands = 0;
  int open_count = 0;  // others holding the port open
  // Counts the times the port was left closed by everyone; an answer belongs
  // to the session of the bytes it answers.
  uint64_t session = 0, cur_session = 0;
  bool dead = false;  // silent after n frames (fault)
  bool hung = false;  // the line was hung up (fault)

  double byte_s(uint32_t rate) const { return rate ? double(protocol::BITS_PER_BYTE) / rate : 0; }
  double latency_s() const { return cfg.latency_ms / 1000.0; }
  // An unfinished frame is dropped after this, as a real peer's receive timer would.
  double partial_s() const { return cfg.partial_timeout_ms / 1000.0; }
  void trace(const std::string& line) const;
  void update_floor();

  // ---- line (model_line.cpp) ----
  void receive(const uint8_t* data, size_t n, double now, uint32_t tool_rate);
  double advance(double now);
  void send(std::vector<uint8_t> bytes, double t, uint32_t rate_after = 0);
  void handle_byte(uint8_t b, double t);
  void handle_frame(double t);
  void finish_data(double t);
  void record_malformed(const uint8_t* b, size_t n, const std::string& why);
  void drop_partial();
  void hang_up();
  void port_opened();
  void port_closed();

  // ---- chip, programmer and flash (model_chip.cpp) ----
  void power_on();
  void leave_as_killed_run();
  void init_flash();
  void save_flash();
  void restore_readonly();
  void set_side_rate_now(uint32_t rate, double t);
  void write_reg(uint32_t addr, uint32_t value, double t);
  void chip_reset(double t);
  void start_programmer(double t);
  void spi_transfer();
  void run_command(uint32_t code, double t);
  uint32_t execute(uint32_t code, double* busy, bool* changed);
};

size_t flash_size_for(uint32_t jedec);

}  // namespace orvex_sim
