// The module model's public face, its trace and its statistics report.
#include <algorithm>
#include <cstdio>

#include "model_state.h"

namespace orvex_sim {

// Does nothing unless cfg.trace is set. It goes to trace_sink when one is given, and otherwise to
// standard error.
void ModuleModel::State::trace(const std::string& line) const {
  if (!cfg.trace) return;
  if (cfg.trace_sink) cfg.trace_sink(line);
  else std::fprintf(stderr, "%s\n", line.c_str());
}

void ModuleModel::State::update_floor() {
  // The least time the exchange can take: wire time, latency for each turnaround, flash busy time
  // and fixed pauses, less the poll time hidden under flash work. Example: 0.01 + 4 × 0.001 + 0.2
  // + 0 - 0.005 = 0.209 s.
  st.floor_s = st.wire_s + static_cast<double>(st.turnarounds) * latency_s() + st.flash_busy_s + st.fixed_pauses_s -
               st.overlap_s;
}

ModuleModel::ModuleModel(SimConfig cfg) : s_(std::make_unique<State>(std::move(cfg))) {
  // power_on runs first, because leave_as_killed_run overwrites the programmer state register it
  // sets.
  s_->power_on();
  s_->init_flash();
  if (s_->cfg.start_left_fast) s_->leave_as_killed_run();
}

ModuleModel::~ModuleModel() = default;
ModuleModel::ModuleModel(ModuleModel&&) noexcept = default;
ModuleModel& ModuleModel::operator=(ModuleModel&&) noexcept = default;

void ModuleModel::receive(const uint8_t* data, size_t n, double now, uint32_t tool_rate) {
  s_->receive(data, n, now, tool_rate);
}

double ModuleModel::advance(double now) { return s_->advance(now); }

// Drops answers from an earlier opening of the port. Returns the front chunk only once it is due,
// or at once without timing. The pointer is valid until consume or the next change to the queue.
const LineOutput* ModuleModel::next_output(double now) {
  State& m = *s_;
  while (!m.outq.empty() && m.outq.front().session != m.session) {
    m.outq.pop_front();
    m.trace("   answer to a closed port lost");
  }
  if (m.outq.empty() || (m.cfg.timing && m.outq.front().out.due > now)) return nullptr;
  return &m.outq.front().out;
}

// Removes at most the bytes that are left. A rate marker has no bytes, so consume(0) removes it.
void ModuleModel::consume(size_t n) {
  State& m = *s_;
  if (m.outq.empty()) return;
  std::vector<uint8_t>& b = m.outq.front().out.bytes;
  b.erase(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
  if (b.empty()) m.outq.pop_front();
}

// Collects the bytes of every due chunk into one vector. The rate that each chunk carries is not
// returned.
std::vector<uint8_t> ModuleModel::take_output(double now) {
  std::vector<uint8_t> all;
  while (const LineOutput* o = next_output(now)) {
    all.insert(all.end(), o->bytes.begin(), o->bytes.end());
    consume(o->bytes.size());
  }
  return all;
}

// Handles one batch of input and returns everything due by now.
std::vector<uint8_t> ModuleModel::exchange(const std::vector<uint8_t>& in, double now, uint32_t tool_rate) {
  receive(in.data(), in.size(), now, tool_rate);
  advance(now);
  return take_output(now);
}

void ModuleModel::port_opened() { s_->port_opened(); }
void ModuleModel::port_closed() { s_->port_closed(); }
bool ModuleModel::hung_up() const { return s_->hung; }

const SimConfig& ModuleModel::config() const { return s_->cfg; }
const std::vector<uint8_t>& ModuleModel::flash() const { return s_->flash; }

// An offset past the end is ignored and bytes beyond the end are cut. The flash file is saved
// afterwards.
void ModuleModel::set_flash(uint32_t offset, const std::vector<uint8_t>& bytes) {
  State& m = *s_;
  if (offset >= m.flash.size()) return;
  std::copy_n(bytes.begin(), std::min(bytes.size(), m.flash.size() - offset), m.flash.begin() + offset);
  m.save_flash();
}

std::vector<uint8_t> ModuleModel::memory(uint32_t addr, size_t len) const { return s_->mem.read(addr, len); }
uint32_t ModuleModel::reg(uint32_t addr) const { return s_->mem.word(addr); }
uint32_t ModuleModel::line_rate() const { return s_->side_rate; }
bool ModuleModel::programmer_running() const { return s_->prog_running; }

Stats ModuleModel::stats() const {
  // Refreshed here, because floor_s is otherwise updated only at the end of advance.
  s_->update_floor();
  return s_->st;
}

bool ModuleModel::idle() const {
  const State& m = *s_;
  // Idle means no queued input, no pending answers or state changes, and no unfinished frame.
  return m.inq.empty() && m.outq.empty() && m.events.empty() && m.ps == State::Parse::idle;
}

void ModuleModel::trace(const std::string& line) const { s_->trace(line); }

// One "name value" line for each statistic, with times given to 6 decimals.
std::string format_stats(const Stats& s) {
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  char b[1200];
  std::snprintf(b, sizeof b,
                "frames %llu\nmalformed_frames %llu\nstray_bytes %llu\nsync_bytes %llu\n"
                "bytes_in %llu\nbytes_out %llu\nignored_bytes %llu\ncommands %llu\n"
                "failed_commands %llu\nprogrammer_starts %llu\nchip_resets %llu\n"
                "rate_changes %llu\nrefused_rate_changes %llu\nport_opens %llu\nport_closes %llu\n"
                "turnarounds %llu\n"
                "wire_s %.6f\nflash_busy_s %.6f\nfixed_pauses_s %.6f\noverlap_s %.6f\nfloor_s %.6f\n",
                u(s.frames), u(s.malformed_frames), u(s.stray_bytes), u(s.sync_bytes), u(s.bytes_in), u(s.bytes_out),
                u(s.ignored_bytes), u(s.commands), u(s.failed_commands), u(s.programmer_starts), u(s.chip_resets),
                u(s.rate_changes), u(s.refused_rate_changes), u(s.port_opens), u(s.port_closes), u(s.turnarounds),
                s.wire_s, s.flash_busy_s, s.fixed_pauses_s, s.overlap_s, s.floor_s);
  return b;
}

}  // namespace orvex_sim
