// Vertex fetch from the register file: a plan built from the machine's vertex-array
// registers, each attribute's source window resolved once per draw, decoding of the
// seven big-endian storage types into float4 (per vertex or in bulk), and the
// deduplication of a draw's vertex references. The live-draw draw building calls it
// on the frame-clock thread; the scratch state is process-wide and not reentrant.
#pragma once
#include <cstdint>

#include "gcm/frame_clock.h"
#include "gcm/rsx_machine.h"

struct VertexRef {
  uint32_t index;  // array position, or the fetched index value
  uint32_t bias;   // added to the index of ordinary attributes
};

struct VertexFetchHeader {
  uint16_t attribute_mask;
  uint32_t vertex_bytes;  // 16 x slot count
  uint8_t slot_count;
  uint8_t slot_to_attribute[16];
  uint8_t attribute_to_slot[16];  // 0xFF = not fetched
};

struct VertexFetchAttribute {
  uint32_t type, size, stride, frequency, offset, location;
  uint32_t element_bytes;
  uint32_t effective_stride;  // the stride, or the element bytes when the stride is 0
  float default_value[4];     // the attribute's immediate value
  const uint8_t* window;      // null = no window
  uint32_t first, last;       // element indices the window covers
};

struct VertexFetchPlan {
  VertexFetchHeader header;
  VertexFetchAttribute attributes[16];
  uint32_t base_offset;     // register 0x1738
  uint32_t frequency_mode;  // bit a set: attribute a takes the index modulo its frequency, else divided by it
  guest_addr_resolver_fn resolver;
  void* resolver_context;
  const uint8_t* inline_data;  // null = guest arrays
  uint32_t inline_length;
  uint32_t inline_offsets[16];
  uint32_t inline_stride;
};

struct VertexDedupEntry {
  uint64_t key;  // bias << 32 | index
  uint32_t slot, generation;
};
// Grown on demand and never shrunk; generations stand in for clearing between draws.
struct VertexDedup {
  uint32_t* remap;
  uint32_t remap_capacity;
  VertexDedupEntry* hash;
  uint64_t hash_capacity;  // a power of two
  uint32_t hash_generation;
  uint32_t* direct_stamps;
  uint32_t* direct_slots;
  uint32_t direct_capacity;
  uint32_t direct_generation;
};

// Bytes of one element of a storage type with size components (0 = disabled type).
uint32_t rsx_attribute_element_bytes(uint32_t type, uint32_t size);
int rsx_decode_attribute(uint32_t type, uint32_t size, const uint8_t* src, float out[4]);
void rsx_fetch_plan_init(VertexFetchHeader* header, uint16_t attribute_mask);
void rsx_pack_draw_state(VertexFetchPlan* plan, const RsxMachine* m, const VertexFetchHeader* header,
                         guest_addr_resolver_fn resolver, void* resolver_context);
uint32_t rsx_vertex_attribute_offsets(const RsxMachine* m, uint32_t offsets[16]);
void rsx_vertex_layout_setup(VertexFetchPlan* plan, const RsxMachine* m, const uint8_t* data, uint32_t length);
void rsx_fetch_reset(VertexFetchPlan* plan, const VertexRef* refs, uint32_t count);
int rsx_fetch_attribute(const VertexFetchPlan* plan, uint32_t attribute, VertexRef ref, float out[4]);
int rsx_fetch_vertex(const VertexFetchPlan* plan, const VertexRef* ref, void* out);
int rsx_fetch_vertices(const VertexFetchPlan* plan, const VertexRef* refs, uint32_t count, void* out);
int rsx_expand_ranges(VertexDedup* d, VertexRef* refs, uint32_t count, uint32_t* unique_count);
uint32_t rsx_index_at(const VertexDedup* d, uint32_t position);
int rsx_primitive_is_triangles(uint32_t primitive, uint32_t flag, uint32_t* out);
// Frees the tables (benchmarks and tests; the renderer keeps its state for the process).
void rsx_dedup_release(VertexDedup* d);
