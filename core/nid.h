// NIDs: the 32-bit identifiers of firmware functions, derived from their names.
// Used by the HLE registry, the firmware-image loader and the NID-table generator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <array>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

// SHA-1 over a byte string (one pass, any length).
std::array<uint8_t, 20> sha1_digest(const void* data, size_t len);

// First four bytes of SHA-1(name || platform suffix), read little-endian.
uint32_t nid_from_name(const char* name);

// Tables of NIDs are scanned linearly on every firmware call; the NIDs sit in a
// column of their own, 16-byte aligned.
// The first index i < n with nids[i] == nid, or n.
inline uint32_t nid_first_row(const uint32_t* nids, uint32_t n, uint32_t nid) {
  uint32_t i = 0;
#ifdef __SSE2__
  const __m128i key = _mm_set1_epi32(int(nid));
  auto at = [&](uint32_t k) { return _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(nids + k)), key); };
  for (; i + 16 <= n; i += 16) {
    __m128i a = at(i), b = at(i + 4), c = at(i + 8), d = at(i + 12);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)))) break;
  }
#endif
  for (; i < n; i++)
    if (nids[i] == nid) return i;
  return n;
}
