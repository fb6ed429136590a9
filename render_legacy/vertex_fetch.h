// Reading one vertex from guest memory as the RSX vertex arrays describe it, into
// the 256-byte vertex-program form (sixteen float4 attributes) or the 36-byte fixed
// form {position float3, colour float4, texture coordinate float2}. A direct-mapped
// cache by the index's low 13 bits saves repeated fetches within one draw.
// Frame-clock thread only.
#pragma once
#include <cstdint>
#include <cstring>

#include "core/guest_mem.h"
#include "gcm/rsx_backend.h"

// The renderer's one bounded guest read: false (and nothing copied) unless the whole
// range lies inside the space and off the stack guard pages.
inline bool legacy_guest_read(uint64_t ea, void* dst, uint32_t n) {
  if (!guest_range_ok(ea, n)) return false;
  std::memcpy(dst, vm_base + ea, n);
  return true;
}
// Non-zero bytes among every step-th byte of [ea, ea + bytes); unreadable ones count as zero.
uint32_t legacy_count_nonzero(uint64_t ea, uint64_t bytes, uint32_t step);
// A report's look at one guest byte: 0 where the byte is not committed or not
// readable; nothing is committed by looking.
uint8_t legacy_peek8(uint64_t ea);
// Non-zero bytes among every step-th byte of [ea, ea + bytes), looked at with legacy_peek8.
uint32_t legacy_peek_count_nonzero(uint64_t ea, uint64_t bytes, uint32_t step);

float rsx_load_be_float(const void* p);
// The half-float widening of the fetch: subnormals flush to a signed zero.
float legacy_half_to_float(uint16_t h);
void vertex_fetch_attribute(const RsxState* s, uint32_t attribute, uint32_t index, float out[4]);
// All sixteen attributes into a 256-byte slot, without the cache.
void legacy_fetch_vp_vertex_direct(const RsxState* s, uint32_t index, uint8_t* out);
// Through the cache while it is on; a direct fetch otherwise.
void legacy_fetch_vp_vertex(const RsxState* s, uint32_t index, uint8_t* out);
// Once per draw that uses the cache: a new generation, so hits stay within one draw.
void legacy_vertex_cache_advance();
void legacy_fetch_vertex36(const RsxState* s, uint32_t index, uint8_t* out);
// VTX_CACHE_CHECK's counters.
void legacy_vertex_cache_check_counts(uint64_t* lookups, uint64_t* mismatches);
