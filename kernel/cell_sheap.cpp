// cellSheap: per-instance bump allocators over buffers that the game provides.
#include <cstdio>
#include <cstring>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/syscall.h"

namespace {
// Keeps up to eight allocators in a host table, each handing out consecutive pieces of a guest
// buffer by moving a cursor forward. Initialize claims a free slot and returns its index, the id
// that the other calls take; Finalize makes the slot free for reuse. Free forgets the record of a
// piece but leaves the cursor where it is, so the room reported as free is what lies past the
// cursor.
constexpr uint32_t kSheapInvalid = 0x80410401, kSheapNoRoom = 0x80410402, kSheapAlign = 0x80410403;

struct sheap_instance {
  uint32_t in_use, buffer, size, alignment, cursor;
  // The first count entries are the live pieces, in the order they were handed out.
  struct {
    uint32_t addr, size;
  } allocs[256];
  int32_t count;
};
sheap_instance g_sheap[8];

// The id is tested as a full 64-bit value before it is used as an index.
sheap_instance* instance(uint64_t id) {
  if (id > 7 || !g_sheap[id].in_use) return nullptr;
  return &g_sheap[id];
}
// Works only when a is a power of two: round_up(20, 16) is 35 with the low four bits cleared, 32.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
}  // namespace

void cell_sheap_reset() { std::memset(g_sheap, 0, sizeof g_sheap); }

uint64_t cellSheapInitialize(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellSheap] Initialize()\n");
  uint32_t desc = uint32_t(r3), out = uint32_t(r4);
  // The descriptor is three words: buffer, size, alignment.
  if (!desc || !out || !guest_range_ok(desc, 12)) return lv2_err(kSheapInvalid);
  uint32_t buffer = guest_read32(desc), size = guest_read32(desc + 4), align = guest_read32(desc + 8);
  if (!size || !buffer) return lv2_err(kSheapInvalid);
  // The pieces handed out are guest addresses: a buffer that runs past the guest space
  // would hand out addresses that wrap to its start.
  if (!guest_range_ok(buffer, size)) return lv2_err(kSheapInvalid);
  if (!align) align = 16;
  // A power of two has one bit set, so 16 & 15 is 0 and passes, while 24 & 23 is 16 and is
  // refused. round_up relies on this.
  if (align & (align - 1)) return lv2_err(kSheapAlign);
  for (uint32_t i = 0; i < 8; i++)
    if (!g_sheap[i].in_use) {
      sheap_instance& s = g_sheap[i];
      std::memset(&s, 0, sizeof s);
      s.in_use = 1;
      s.buffer = buffer;
      s.size = size;
      s.alignment = align;
      guest_write32(out, i);
      return 0;
    }
  return lv2_err(kSheapNoRoom);
}

uint64_t cellSheapFinalize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellSheap] Finalize(%u)\n", uint32_t(r3));
  sheap_instance* s = instance(r3);
  if (!s) return lv2_err(kSheapInvalid);
  s->in_use = 0;
  return 0;
}

uint64_t cellSheapAllocate(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  sheap_instance* s = instance(r3);
  if (!s) return 0;
  // With alignment 16, cursor 32 and a request of 20, offset is 32, length is 32 and the cursor
  // moves to 64. The 64-bit sum below cannot wrap.
  uint64_t offset = round_up(s->cursor, s->alignment), length = round_up(uint32_t(r4), s->alignment);
  // Failure is address 0 here, not an error code, because the result is the address itself.
  if (offset + length > s->size || s->count >= 256) return 0;
  uint32_t addr = uint32_t(s->buffer + offset);
  s->allocs[s->count++] = {addr, uint32_t(length)};
  s->cursor = uint32_t(offset + length);
  return addr;
}

uint64_t cellSheapFree(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  sheap_instance* s = r3 < 8 ? instance(r3) : nullptr;
  uint32_t p = uint32_t(r4);
  if (!s || !p) return lv2_err(kSheapInvalid);
  for (int32_t i = 0; i < s->count; i++)
    if (s->allocs[i].addr == p) {
      // Closes the gap and keeps the order: freeing entry 0 of 3 moves two entries down.
      std::memmove(&s->allocs[i], &s->allocs[i + 1], sizeof s->allocs[0] * size_t(s->count - i - 1));
      s->count--;
      return 0;
    }
  return lv2_err(kSheapInvalid);
}

uint64_t cellSheapQueryFree(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  sheap_instance* s = instance(r3);
  uint32_t out = uint32_t(r4);
  if (!s || !out) return lv2_err(kSheapInvalid);
  int64_t left = int64_t(s->size) - int64_t(round_up(s->cursor, s->alignment));
  guest_write32(out, left > 0 ? uint32_t(left) : 0);
  return 0;
}

TW_HLE_MAIN(cellSheapInitialize, cellSheapInitialize);
TW_HLE_MAIN(cellSheapFinalize, cellSheapFinalize);
TW_HLE_MAIN(cellSheapAllocate, cellSheapAllocate);
TW_HLE_MAIN(cellSheapFree, cellSheapFree);
// The free room is one tail past the cursor, so the largest piece and the total are the same
// number.
TW_HLE_MAIN(cellSheapQueryMax, cellSheapQueryFree);
TW_HLE_MAIN(cellSheapQueryFree, cellSheapQueryFree);
