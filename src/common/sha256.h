// SHA-256 of data in memory, for the run record's image and backup digests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct sha256_state {
  uint32_t h[8];
  uint8_t block[64];
  uint32_t block_used;
  uint64_t total_bytes;
};

void sha256_begin(sha256_state* state);
void sha256_add(sha256_state* state, const uint8_t* data, size_t size);
// The 32-byte digest; the state is spent.
void sha256_end(sha256_state* state, uint8_t digest[32]);
// The digest of data as 64 lower-case hexadecimal digits.
std::string sha256_hex(const uint8_t* data, size_t size);
