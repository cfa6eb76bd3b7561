// The peer's side of the line: bytes in at the rate in force, the frame
// receiver, the answers of a serial bridge or a built-in UART with their
// wire timing, the faults that hit bytes, and the port's users.
#include <algorithm>
#include <cstdio>

#include "model_state.h"

namespace orvex_sim {

using namespace protocol;

namespace {
// Only the first MALFORMED_KEPT malformed frames keep their bytes in the statistics, but the count
// goes on.
constexpr size_t MALFORMED_KEPT = 64;
}

// Only queues bytes with the times they are handled. advance carries them out. Bytes sent at a
// rate other than side_rate are counted and ignored. A silent or dead peer takes bytes only as
// wire time. After a hang-up, everything is dropped uncounted.
void ModuleModel::State::receive(const uint8_t* in, size_t n, double now, uint32_t tool_rate) {
  if (hung || n == 0) return;
  // The gap before these bytes ended an unfinished frame, even if the caller came late.
  if (ps != Parse::idle && inq.empty() && now - last_rx >= partial_s()) drop_partial();
  last_rx = now;
  size_t take = n;
  bool hang = false;
  // Example: a limit of 100 with rx_total 95 and 10 bytes arriving takes 5 and then hangs up.
  if (cfg.faults.hangup_after_bytes && rx_total + take >= *cfg.faults.hangup_after_bytes) {
    take = static_cast<size_t>(*cfg.faults.hangup_after_bytes - rx_total);
    hang = true;
  }
  rx_total += take;
  bytes_since_open += take;
  if (tool_rate != side_rate) {
    st.ignored_bytes += take;
    st.wire_s += static_cast<double>(take) * byte_s(tool_rate);
    trace("<- " + std::to_string(take) + " bytes at " + std::to_string(tool_rate) + " baud while the module runs at " +
          std::to_string(side_rate) + ": ignored");
  } else if (cfg.kind == PeerKind::silent || dead) {
    st.bytes_in += take;
    st.wire_s += static_cast<double>(take) * byte_s(side_rate);
  } else {
    st.bytes_in += take;
    for (size_t i = 0; i < take; ++i) {
      double t = now;
      // A byte following an answer is a turnaround. It is counted once per change of direction
      // and, with timing, costs latency_s.
      bool turn = last_dir == Dir::out;
      if (turn) ++st.turnarounds;
      if (cfg.timing) {
        // Each byte finishes one byte time after the later of its arrival and the previous byte's
        // finish, so a burst is spread out at the line rate, for example 20 us apart at 500000
        // baud.
        t = std::max(now, in_free) + (turn ? latency_s() : 0) + byte_s(side_rate);
        in_free = t;
      }
      last_dir = Dir::in;
      st.wire_s += byte_s(side_rate);
      uint8_t b = in[i];
      // rx_pos counts only the bytes that reach the queue, while rx_total also counts ignored
      // bytes.
      if (cfg.faults.corrupt_received_byte_at && *cfg.faults.corrupt_received_byte_at == ++rx_pos) {
        trace("!! corrupting received byte " + std::to_string(rx_pos));
        b = static_cast<uint8_t>(~b);
      }
      // The session travels with the byte, so its answer is tagged with the opening it belongs to.
      inq.push_back({b, t, turn, session});
    }
  }
  // hang_up clears the queues, so even the bytes taken just now are never handled.
  if (hang) hang_up();
}

double ModuleModel::State::advance(double now) {
  // Received bytes and the programmer's state changes are carried out in
  // the order of their times (a byte first on a tie), however late the call.
  auto due = [&](double t) { return !cfg.timing || t <= now; };
  // Each pass carries out a single item, either the earliest due byte or the earliest due event,
  // and a byte goes first on a tie. Without timing, everything is due, so the loop drains all of
  // it.
  for (;;) {
    size_t first = events.size();  // the earliest state change that is due
    for (size_t i = 0; i < events.size(); ++i)
      if (due(events[i].t) && (first == events.size() || events[i].t < events[first].t)) first = i;
    const bool event_due = first < events.size();
    if (!inq.empty() && due(inq.front().t) && (!cfg.timing || !event_due || inq.front().t <= events[first].t)) {
      InByte ib = inq.front();
      inq.pop_front();
      cur_turn = ib.turn;
      cur_session = ib.session;
      handle_byte(ib.b, ib.t);
    } else if (event_due) {
      mem.set_word(REG_PROG_STATE, events[first].state);
      events.erase(events.begin() + static_cast<long>(first));
    } else {
      break;
    }
  }
  // Checked again after the queue is drained, because the bytes just handled may have left a frame
  // unfinished.
  if (ps != Parse::idle && inq.empty() && now - last_rx >= partial_s()) drop_partial();
  update_floor();

  // A return of 0 means there is nothing to wake for. Otherwise it is the earliest time that needs
  // another call.
  double next = 0;
  auto consider = [&](double t) {
    if (next == 0 || t < next) next = t;
  };
  // Received bytes are handled at the latest byte's time, each with its own
  // time, so that their answers fall due exactly as before: waking for every
  // byte (every 20 us at 500000 baud) only costs the host's processor.
  if (!inq.empty()) consider(inq.back().t);
  // Answers go out in queue order, so only the front answer's due time matters.
  if (!outq.empty()) consider(outq.front().out.due);
  for (const Event& e : events) consider(e.t);
  // Wake when an unfinished frame would reach its timeout.
  if (ps != Parse::idle) consider(last_rx + partial_s());
  return next;
}

void ModuleModel::State::send(std::vector<uint8_t> bytes, double t, uint32_t rate_after) {
  // A silent peer never answers.
  if (cfg.kind == PeerKind::silent) return;
  const Faults& f = cfg.faults;
  if (f.line_max_rate && side_rate > *f.line_max_rate &&
      (!f.line_max_rate_from_frame || st.frames >= *f.line_max_rate_from_frame)) {
    trace("!! " + std::to_string(bytes.size()) + " bytes lost: the line does not carry " + std::to_string(side_rate) +
          " baud");
    st.lost_bytes += bytes.size();
    return;
  }
  std::vector<uint8_t> out;
  for (uint8_t b : bytes) {
    // tx_pos numbers every byte sent since start, across all answers, for the drop and corrupt
    // faults.
    ++tx_pos;
    if (cfg.faults.drop_byte_at && *cfg.faults.drop_byte_at == tx_pos) {
      trace("!! dropping byte " + std::to_string(tx_pos));
      continue;
    }
    if (cfg.faults.corrupt_byte_at && *cfg.faults.corrupt_byte_at == tx_pos) {
      trace("!! corrupting byte " + std::to_string(tx_pos));
      b = static_cast<uint8_t>(~b);
    }
    out.push_back(b);
  }
  if (last_dir == Dir::in) ++st.turnarounds;
  last_dir = Dir::out;
  st.bytes_out += out.size();
  st.wire_s += static_cast<double>(out.size()) * byte_s(side_rate);
  double when = t;
  if (cfg.timing) {
    // With timing, an answer is due after the latency plus its own bytes, and never before the
    // previous answer has ended. Example: t = 0, latency 1 ms, 5 bytes at 20 us and an idle line
    // give 1.1 ms.
    when = std::max(t + latency_s(), out_free) + static_cast<double>(out.size()) * byte_s(side_rate);
    out_free = when;
  }
  trace("-> " + hex_bytes(out.data(), out.size(), 24));
  // rate_after is nonzero only for a rate-change acknowledgement.
  outq.push_back({LineOutput{std::move(out), when, rate_after}, cur_session});
}

void ModuleModel::State::record_malformed(const uint8_t* b, size_t n, const std::string& why) {
  ++st.malformed_frames;
  if (st.malformed.size() < MALFORMED_KEPT) st.malformed.emplace_back(b, b + n);
  trace("<- " + hex_bytes(b, n, 16) + "  malformed: " + why + ", not answered");
}

// Checks the checksum, then the command, then the length, then the rate, and only the first
// failure is recorded. A malformed frame is neither answered nor counted in frames. Command 4, and
// CMD_SET_RATE on a built-in UART, count as unknown. Bridges start each answer with ACK, while a
// built-in UART sends only the data.
void ModuleModel::State::handle_frame(double t) {
  const uint8_t cmd = fr[FRAME_COMMAND];
  // The length is 16-bit little-endian.
  const uint16_t len = static_cast<uint16_t>(fr[FRAME_LENGTH] | fr[FRAME_LENGTH + 1] << 8);
  const uint32_t addr = get_le32(fr + FRAME_ADDRESS), value = get_le32(fr + FRAME_VALUE);
  const bool bridge = cfg.kind == PeerKind::bridge;
  std::string why;
  if (frame_checksum(fr) != fr[FRAME_CHECKSUM]) why = "bad checksum";
  else if (cmd > CMD_SET_RATE || cmd == 4 || (cmd == CMD_SET_RATE && !bridge)) why = "unknown command";
  else if ((cmd == CMD_READ_REG || cmd == CMD_WRITE_REG || cmd == CMD_SET_RATE) && len != 0)
    why = "length on a command that takes none";
  else if (cmd == CMD_SET_RATE && (value == 0 || addr != 0)) why = "bad line rate";
  if (!why.empty()) {
    record_malformed(fr, FRAME_SIZE, why);
    return;
  }
  ++st.frames;
  trace("<- " + hex_bytes(fr, FRAME_SIZE) + "  " + describe_frame(fr));
  // Frames are counted before this check, so the first n valid frames are answered. From then on
  // the peer stays dead, and receive only counts the bytes.
  if (cfg.faults.silent_after_frames && st.frames > *cfg.faults.silent_after_frames) {
    if (!dead) trace("!! module goes silent");
    dead = true;
    return;
  }
  // A refused frame gets only the wrong byte and has no effect.
  if (bridge && ((cfg.faults.wrong_ack_at_frame && *cfg.faults.wrong_ack_at_frame == st.frames) ||
                 (cmd == CMD_SET_RATE && cfg.faults.wrong_ack_at_rate_change))) {
    trace("!! wrong acknowledgement, frame refused");
    if (cmd == CMD_SET_RATE) ++st.refused_rate_changes;
    send({cfg.faults.wrong_ack_byte}, t);
    return;
  }
  switch (cmd) {
    case CMD_READ_REG: {
      restore_readonly();
      uint32_t v = mem.word(addr);
      std::vector<uint8_t> a;
      if (bridge) a.push_back(ACK);
      // The register value goes out most significant byte first, unlike the little-endian fields
      // of the frame.
      for (int s = 24; s >= 0; s -= 8) a.push_back(static_cast<uint8_t>(v >> s));
      // A poll that finds the programmer still busy runs while the flash
      // works: its exchange is time the busy flash takes anyway.
      if (addr == REG_PROG_STATE && prog_running && !events.empty() &&
          (v == PROG_CMD_WRITE || v == PROG_CMD_READ || v == PROG_CMD_ERASE)) {
        // A poll that finds a command code still in the state register while an event is pending
        // is hidden under flash busy time. Its frame and answer bytes, plus any turnaround latency
        // on either side, go into overlap_s, which update_floor subtracts.
        st.overlap_s += static_cast<double>(FRAME_SIZE + a.size()) * byte_s(side_rate) + (fr_turn ? latency_s() : 0) +
                        (last_dir == Dir::in ? latency_s() : 0);
      }
      send(a, t);
      break;
    }
    case CMD_WRITE_REG:
      // The ACK is queued before write_reg runs, so it still goes out at the old rate, ahead of
      // any rate marker that a reset or programmer start queues.
      if (bridge) send({ACK}, t);
      write_reg(addr, value, t);
      break;
    case CMD_READ_BLOCK: {
      restore_readonly();
      std::vector<uint8_t> a;
      if (bridge) a.push_back(ACK);
      std::vector<uint8_t> d = mem.read(addr, len);
      for (uint8_t& b : d) {
        ++read_data_pos;
        // The guard against 0 avoids a modulo by zero.
        bool every = cfg.faults.corrupt_read_data_every && *cfg.faults.corrupt_read_data_every != 0 &&
                     read_data_pos % *cfg.faults.corrupt_read_data_every == 0;
        if ((cfg.faults.corrupt_read_data_at && *cfg.faults.corrupt_read_data_at == read_data_pos) || every) {
          trace("!! corrupting block-read data byte " + std::to_string(read_data_pos));
          b = static_cast<uint8_t>(~b);
        }
      }
      a.insert(a.end(), d.begin(), d.end());
      send(a, t);
      break;
    }
    case CMD_WRITE_BLOCK:
      // The next len bytes are taken as raw data, not as frames. A length of 0 completes at once.
      if (bridge) send({ACK}, t);
      data_addr = addr;
      data_len = len;
      data.clear();
      if (len == 0) finish_data(t);
      else ps = Parse::data;
      break;
    case CMD_SET_RATE:
      // A refused rate keeps the current rate, and the answer is the wrong-ack byte.
      if (value > cfg.bridge_max_rate) {
        ++st.refused_rate_changes;
        trace("!! rate " + std::to_string(value) + " above the bridge's maximum " +
              std::to_string(cfg.bridge_max_rate) + ": refused, rate kept");
        send({cfg.faults.wrong_ack_byte}, t);
        break;
      }
      ++st.rate_changes;
      // The ACK carries the new rate, so whoever sends it knows the rate to use after it.
      send({ACK}, t, value);
      side_rate = value;  // the bridge moves once its acknowledgement is out
      trace("   line rate now " + std::to_string(value));
      break;
  }
}

// Runs only once all data_len bytes have arrived. Data that is cut short is dropped by
// drop_partial without being written.
void ModuleModel::State::finish_data(double t) {
  mem.write(data_addr, data.data(), data.size());
  restore_readonly();
  ps = Parse::idle;
  trace("<- " + std::to_string(data.size()) + " data bytes: " + hex_bytes(data.data(), data.size(), 16));
  if (cfg.kind == PeerKind::bridge) send({ACK}, t);
}

void ModuleModel::State::handle_byte(uint8_t b, double t) {
  switch (ps) {
    case Parse::idle:
      // Each kind answers the sync at the rate in force now. A silent peer gives no answer.
      if (b == SYNC) {
        ++st.sync_bytes;
        trace("<- 12  sync");
        // Answered at whatever rate the peer runs at now.
        if (cfg.kind == PeerKind::bridge) send({SYNC_BRIDGE}, t);
        if (cfg.kind == PeerKind::builtin_uart) send({SYNC_UART}, t);
      } else if (b == FRAME_START) {
        fr[0] = b;
        fr_n = 1;
        // Remembers whether the frame began after a turnaround, for the overlap time in
        // handle_frame.
        fr_turn = cur_turn;
        ps = Parse::frame;
      } else {
        ++st.stray_bytes;
        char line[48];
        std::snprintf(line, sizeof line, "<- %02X  stray byte, ignored", b);
        trace(line);
      }
      break;
    case Parse::frame:
      fr[fr_n++] = b;
      if (fr_n == FRAME_SIZE) {
        // The parser returns to idle before handle_frame, so a block write can switch it on to
        // data.
        ps = Parse::idle;
        handle_frame(t);
      }
      break;
    case Parse::data:
      // data_rx_pos counts block data bytes across all block writes.
      if (cfg.faults.corrupt_data_byte_at && *cfg.faults.corrupt_data_byte_at == ++data_rx_pos) {
        trace("!! corrupting block data byte " + std::to_string(data_rx_pos));
        b = static_cast<uint8_t>(~b);
      }
      data.push_back(b);
      if (data.size() == data_len) finish_data(t);
      break;
  }
}

// Records the unfinished frame or data as malformed and returns the parser to idle. Partial block
// data is never written to memory.
void ModuleModel::State::drop_partial() {
  if (ps == Parse::frame) {
    record_malformed(fr, fr_n, "frame cut short");
  } else if (ps == Parse::data) {
    char why[80];
    std::snprintf(why, sizeof why, "block data cut short (%zu of %zu bytes), nothing written", data.size(), data_len);
    record_malformed(data.data(), data.size(), why);
  }
  ps = Parse::idle;
}

// Once hung, receive drops everything, and the queued input and answers are discarded.
void ModuleModel::State::hang_up() {
  trace("!! hanging up the line");
  hung = true;
  inq.clear();
  outq.clear();
}

// bytes_since_open is reset on every opening, for the close pause in port_closed.
void ModuleModel::State::port_opened() {
  ++st.port_opens;
  ++open_count;
  bytes_since_open = 0;
  trace("   port opened");
}

void ModuleModel::State::port_closed() {
  ++st.port_closes;
  // Only a port that was used gets the tool's pause before its close.
  if (bytes_since_open > 0) st.fixed_pauses_s += CLOSE_PAUSE_S;
  bytes_since_open = 0;
  // The clamp keeps a close without a matching open from driving the count negative.
  open_count = std::max(0, open_count - 1);
  trace("   port closed");
  // Answers still on their way when the last user closed the port are lost.
  if (open_count == 0) {
    // A new session means answers queued for the old one are dropped here, and any that come later
    // are dropped in next_output.
    ++session;
    if (!outq.empty()) trace("   " + std::to_string(outq.size()) + " pending answers lost");
    outq.clear();
  }
}

}  // namespace orvex_sim
