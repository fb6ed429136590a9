/*
 * Turns a function name into its 32-bit NID: the name's bytes, without the terminator, are joined
 * to a fixed 16-byte suffix and hashed, and the digest is cut to four bytes. nid_from_name builds
 * the message, sha1_digest splits it into 64-byte blocks and pads the end, and sha1_block folds
 * each block into the running state. No state outlives a call.
 */
#include "core/nid.h"

#include <cstring>
#include <vector>

namespace {

inline uint32_t rol(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

// The platform's fixed suffix appended to every name before hashing.
constexpr uint8_t kNidSuffix[16] = {0x67, 0x59, 0x65, 0x99, 0x04, 0x25, 0x04, 0x90,
                                    0x56, 0x64, 0x27, 0x49, 0x94, 0x89, 0x74, 0x1A};

// Adds its result to the h it was given, so blocks must be fed in message order.
void sha1_block(uint32_t h[5], const uint8_t* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
  for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
    else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
    else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
    else { f = b ^ c ^ d; k = 0xCA62C1D6; }
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d; d = c; c = rol(b, 30); b = a; a = t;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
}

}  // namespace

std::array<uint8_t, 20> sha1_digest(const void* data, size_t len) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t full = len / 64;
  for (size_t i = 0; i < full; i++) sha1_block(h, p + 64 * i);
  uint8_t tail[128] = {};
  size_t rem = len - full * 64;
  if (rem) std::memcpy(tail, p + full * 64, rem);
  tail[rem] = 0x80;
  // The 0x80 marker and the 8-byte bit length must fit behind the remainder: 55 left-over bytes
  // fill one block exactly, 56 need a second.
  size_t tail_len = rem + 1 + 8 <= 64 ? 64 : 128;
  uint64_t bits = uint64_t(len) * 8;
  for (int i = 0; i < 8; i++) tail[tail_len - 1 - i] = uint8_t(bits >> (8 * i));
  sha1_block(h, tail);
  if (tail_len == 128) sha1_block(h, tail + 64);
  std::array<uint8_t, 20> out{};
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = uint8_t(h[i] >> (24 - 8 * j));
  return out;
}

uint32_t nid_from_name(const char* name) {
  // A null name counts as empty, which hashes the suffix alone.
  size_t n = name ? std::strlen(name) : 0;
  std::vector<uint8_t> msg(n + sizeof kNidSuffix);
  if (n) std::memcpy(msg.data(), name, n);
  std::memcpy(msg.data() + n, kNidSuffix, sizeof kNidSuffix);
  auto d = sha1_digest(msg.data(), msg.size());
  return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
}
