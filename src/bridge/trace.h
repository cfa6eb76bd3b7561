// -trace: every exchange with the peer decoded on standard error, one line
// each: the time since the run began, the line rate, what was sent (the
// frame's command, address, length and value, or the sync byte) and what
// came back (acknowledgements and answer bytes). A line is written once its
// exchange is over, that is when the next one begins or at the end.
#pragma once
#include <cstdint>

enum class trace_part : uint8_t { answer, ack, data_ack };

void bridge_trace_enable(bool on);
bool bridge_trace_on();
// A command frame (13 bytes) about to be sent: a new exchange.
void bridge_trace_frame(const uint8_t* frame);
// The sync byte about to be sent: a new exchange.
void bridge_trace_sync(uint8_t byte);
// Block data about to be sent in the current exchange.
void bridge_trace_data(uint16_t size);
// A write of the current exchange failed.
void bridge_trace_write_failed();
// A read of the current exchange: the bytes when it succeeded.
void bridge_trace_read(trace_part part, const uint8_t* bytes, uint16_t size, bool ok);
// Writes out the last exchange and everything buffered.
void bridge_trace_flush();
