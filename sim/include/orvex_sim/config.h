// What the simulated module is configured with and what it counts: the
// peer kind, chip and flash, wire timing, faults, and the statistics that
// the module model and orvex_sim report.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvex_sim/protocol.h"

namespace orvex_sim {

enum class PeerKind {
  bridge,        // answers sync with 0x5B, acknowledges with 0xAC, obeys rate changes
  builtin_uart,  // answers sync with 0x5A, never acknowledges
  silent,        // never answers anything
};

// Initial flash content when no flash file is loaded.
enum class FlashContent {
  erased,  // all 0xFF; an existing flash file is loaded instead
  demo,    // image control block at 0x1000 and two images with build headers
           // (overrides an existing flash file)
};

// The programmer's failure states, also under orvex_sim:: for its users.
using protocol::PROG_FAIL_BAD_COMMAND;
using protocol::PROG_FAIL_BAD_LENGTH;
using protocol::PROG_FAIL_CHECKSUM;
using protocol::PROG_FAIL_CROSSES_BLOCK;
using protocol::PROG_FAIL_OUT_OF_BOUNDS;
using protocol::PROG_FAIL_UNALIGNED;
using protocol::PROG_FAIL_VERIFY;

// Faults on demand. Counts and positions are 1-based; unset means never.
struct Faults {
  bool programmer_never_ready = false;
  uint32_t fail_command = 0;  // programmer command 6/7/8 that ends in fail_state
  uint32_t fail_state = 0x55;
  std::optional<uint64_t> wrong_ack_at_frame;  // the n-th frame gets wrong_ack_byte instead of 0xAC
  bool wrong_ack_at_rate_change = false;       // every rate change gets wrong_ack_byte (rate kept)
  uint8_t wrong_ack_byte = 0xEE;
  std::optional<uint64_t> silent_after_frames;       // after n frames nothing more is answered
  std::optional<uint64_t> corrupt_byte_at;           // n-th byte sent by the module is inverted
  std::optional<uint64_t> drop_byte_at;              // n-th byte sent by the module is never sent
  std::optional<uint64_t> hangup_after_bytes;        // line hung up once n bytes have been received
  std::optional<uint64_t> corrupt_data_byte_at;      // n-th byte of block-write data received is inverted
  std::optional<uint64_t> corrupt_received_byte_at;  // n-th byte received (at the right rate) is inverted
  // Read path: the n-th data byte of the block-read answers (acknowledgements
  // not counted) is sent inverted, so what the tool reads back differs.
  std::optional<uint64_t> corrupt_read_data_at;
  // A line that keeps garbling: every n-th such byte is sent inverted (0 or
  // unset: never).
  std::optional<uint64_t> corrupt_read_data_every;
  // A weak cell: the n-th programmer write that programs the flash reports
  // success, but the last byte of its window holds the inverted value (the
  // write checksum leaves that byte out; the damage comes after the
  // programmer's own read-back).
  std::optional<uint64_t> corrupt_flash_write_at;
  // A line that does not carry rates above this: answers the module sends
  // faster are lost on their way (the module acts on what it receives).
  // From the n-th frame on when line_max_rate_from_frame is set, else from
  // the start: a cable that goes bad during a run.
  std::optional<uint32_t> line_max_rate;
  std::optional<uint64_t> line_max_rate_from_frame;
};

struct SimConfig {
  PeerKind kind = PeerKind::bridge;
  // Publish the pty as <port_dir>/<friendly_name> (a symlink); empty: not published.
  std::string port_dir;
  std::string friendly_name = "Board Bridge (COM9)";
  // Attach to this existing tty instead of creating a pty (real null-modem line).
  std::string attach_tty;
  // An emulator's trace of the rates its guest's driver asked for (a USB
  // serial adapter in a virtual machine, its far end on this pty): the
  // tool's rate is taken from there, not from the pty's rounding of it.
  std::string rate_trace;

  // Start as a run killed after its rate change left the module: a serial
  // bridge at 500000 baud; a built-in UART with the programmer firmware
  // loaded, running and ready at 500000 baud.
  bool start_left_fast = false;
  // The rate such a run left a serial bridge at: a run with another line
  // rate than 500000 leaves its own.
  uint32_t left_fast_rate = protocol::PROGRAMMER_RATE;
  // A serial bridge refuses (wrong acknowledgement, rate kept) a rate command above this.
  uint32_t bridge_max_rate = protocol::BRIDGE_MAX_RATE_DEFAULT;

  uint32_t chip_id = 0x1002A0;     // register 0x1000
  uint32_t revision = 1;           // register 0x13F4
  uint32_t jedec_id = 0x001440EF;  // 8 Mbit; 0xFFFFFFFF: no flash answers

  // The file is the flash: loaded at start (if it exists) and saved after every change.
  std::string flash_file;
  FlashContent flash_content = FlashContent::erased;

  // Wire timing; off: everything answers at once.
  bool timing = false;
  double latency_ms = 1.0;          // each turnaround of the line
  double page_program_ms = 0.7;     // per 256 bytes programmed
  double erase_ms_per_64k = 150.0;  // per 64 KiB erased
  double startup_ms = 50.0;         // programmer start to ready

  // A frame or block data left unfinished this long is dropped as malformed.
  double partial_timeout_ms = 250.0;

  // Decoded exchanges, one line each. Sink empty: standard error.
  bool trace = false;
  std::function<void(const std::string&)> trace_sink;

  Faults faults;
};

struct Stats {
  uint64_t frames = 0;            // well-formed frames received
  uint64_t malformed_frames = 0;  // recorded, never answered
  uint64_t stray_bytes = 0;       // bytes outside any frame (not 0x12 or 0xA5), such as
                                  // console text written down the line
  uint64_t sync_bytes = 0;
  uint64_t bytes_in = 0;       // bytes received at the right rate
  uint64_t bytes_out = 0;      // bytes sent
  uint64_t ignored_bytes = 0;  // bytes that arrived at a wrong line rate
  uint64_t lost_bytes = 0;     // answers lost on a line too slow for the rate (line_max_rate)
  uint64_t commands = 0;       // programmer commands run
  uint64_t failed_commands = 0;
  uint64_t programmer_starts = 0;
  uint64_t chip_resets = 0;
  uint64_t rate_changes = 0;
  uint64_t refused_rate_changes = 0;  // rate commands answered with a wrong acknowledgement
  uint64_t port_opens = 0;            // opens of the port by others (pty only; seen by inotify)
  uint64_t port_closes = 0;
  uint64_t turnarounds = 0;
  double flash_busy_s = 0;                      // time the flash and programmer were busy
  double fixed_pauses_s = 0;                    // pauses the tool must make (start, close, reset)
  double wire_s = 0;                            // bytes each way at the rate in force
  double overlap_s = 0;                         // polls answered "busy": their bytes and turnarounds
                                                // pass while the flash works anyway
  double floor_s = 0;                           // wire + turnarounds x latency + busy + pauses - overlap
  std::vector<std::vector<uint8_t>> malformed;  // the first 64 malformed frames
  // Per 4 KiB sector of the flash (index: address / 4096), since the start:
  // erase commands that covered it, and write commands that reached it.
  std::vector<uint32_t> sector_erases;
  std::vector<uint32_t> sector_writes;
};

// Formats statistics as "name value" lines (the exit report of orvex_sim).
std::string format_stats(const Stats& s);

}  // namespace orvex_sim
