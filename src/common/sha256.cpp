/*
 * Computes SHA-256 over data fed in pieces. sha256_begin loads the initial hash words; sha256_add
 * buffers bytes and compresses each full 64-byte block into the eight state words; sha256_end
 * feeds the padding and bit length through sha256_add itself, then writes the digest big-endian.
 * sha256_hex runs the three calls on one buffer and spells the digest in lower-case hexadecimal.
 * The calls go in that order: begin, any number of adds, then one end.
 */
#include "common/sha256.h"

// The standard's 64 round constants, one used per round in compress.
static const uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Called only with shifts from 1 to 31; a shift of 0 would make x << 32 undefined.
static uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// The digest's words are big-endian, unlike everything else the tool handles.
static uint32_t get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

static void compress(uint32_t h[8], const uint8_t* block) {
  uint32_t w[64];
  // The first 16 schedule words are the block read as big-endian words; each of the other 48 mixes
  // four earlier ones.
  for (size_t i = 0; i < 16; i++) w[i] = get_be32(block + 4 * i);
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // k holds the eighth working variable, since h already names the state array.
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + ROUND_CONSTANTS[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The block's result is added into the state rather than replacing it, so blocks chain.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

void sha256_begin(sha256_state* state) {
  static const uint32_t INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (int i = 0; i < 8; i++) state->h[i] = INITIAL[i];
  state->block_used = 0;
  state->total_bytes = 0;
}

void sha256_add(sha256_state* state, const uint8_t* data, size_t size) {
  // Counts bytes, not bits; sha256_end multiplies by 8.
  state->total_bytes += size;
  for (size_t i = 0; i < size; i++) {
    state->block[state->block_used++] = data[i];
    // A full block is compressed at once, so block_used stays within 0 to 63 between calls.
    if (state->block_used == 64) {
      compress(state->h, state->block);
      state->block_used = 0;
    }
  }
}

void sha256_end(sha256_state* state, uint8_t digest[32]) {
  uint64_t bits = state->total_bytes * 8;
  // 0x80, zeros up to 56 bytes into a block, then the length in bits.
  const uint8_t one = 0x80;
  const uint8_t zero = 0;
  uint64_t total = state->total_bytes;
  sha256_add(state, &one, 1);
  while (state->block_used != 56) sha256_add(state, &zero, 1);
  for (int i = 7; i >= 0; i--) {
    uint8_t b = static_cast<uint8_t>(bits >> (8 * i));
    sha256_add(state, &b, 1);
  }
  // The padding went through sha256_add and raised total_bytes; restoring it keeps the count of
  // bytes the caller gave.
  state->total_bytes = total;
  for (size_t i = 0; i < 8; i++) {
    digest[4 * i] = static_cast<uint8_t>(state->h[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(state->h[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(state->h[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(state->h[i]);
  }
}

std::string sha256_hex(const uint8_t* data, size_t size) {
  sha256_state state;
  sha256_begin(&state);
  sha256_add(&state, data, size);
  uint8_t digest[32];
  sha256_end(&state, digest);
  // Each byte gives two digits, high nibble first, for 64 in all.
  static const char HEX[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : digest) {
    text += HEX[b >> 4];
    text += HEX[b & 0x0F];
  }
  return text;
}
