// cellDmux and cellPamf. The demultiplexer does not split a stream: each stream the
// guest sets becomes one access unit for every enabled elementary stream, with a
// synthetic time stamp. The PAMF reader answers from the header and the stream table
// of a container in guest memory.
#include <cstdio>
#include <cstring>

#include "core/error_codes.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "kernel/process.h"
#include "media/image_source.h"
#include "media/media_hle.h"

namespace {
// A full handle table and a full elementary stream table both answer kDmuxNoFree. kDmuxNoAu is
// GetAu's answer when a valid stream has no unit waiting.
constexpr uint32_t kDmuxArg = 0x80610201, kDmuxNoFree = 0x80610203, kDmuxNoAu = 0x80610204;
constexpr uint32_t kPamfArg = 0x80610301, kPamfMagic = 0x80610302, kPamfNoStream = 0x80610303,
                   kPamfNoEp = 0x80610304, kPamfNoInfo = 0x80610305;
// Sizes in bytes of guest records. The last header word read is at offset 40, so the 44 bytes
// checked at initialisation cover the fixed header fields read later.
constexpr uint32_t kPamfHeader = 44, kPamfEntry = 24, kPamfEp = 8, kAuRecord = 64;

uint64_t err(uint32_t code) { return lv2_err(code); }

// A zero function address or an absent hook drops the call silently, so a guest that registered no
// callback needs no special case in the callers.
void guest_callback(uint32_t fn, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4) {
  if (fn && g_guest_call_hook) g_guest_call_hook(fn, a0, a1, a2, a3, a4, 0, 0, 0);
}

// cellDmuxOpen fills this by position, so a field added or moved here must be matched there.
// au_counter counts SetStream calls since the last restart and is the source of the time stamps.
struct DmuxHandle {
  int32_t in_use;
  uint32_t callback, callback_arg, stream_type, stream_addr, stream_size;
  uint64_t user_data;
  uint32_t au_counter;
};
// Dropping a unit clears `available` and leaves the other fields stale, so that flag has to be
// tested before the rest is read.
struct DmuxAu {
  uint32_t addr, size;
  uint64_t pts, dts, user_data;
  int32_t first, available;
};
// Each stream holds a single unit: a second SetStream before the guest releases the first one
// overwrites it. `dmux` is the index of the owning handle.
struct DmuxEs {
  int32_t in_use;
  uint32_t dmux, filter_major, callback, callback_arg;
  DmuxAu au;
};
DmuxHandle g_dmux[8];
DmuxEs g_es[16];
uint32_t g_au_records;  // 16 x 64 bytes of guest memory, taken on first use

// The comparison uses the full 64-bit register, so a value with high bits set is refused instead
// of being cut down to a valid index.
DmuxHandle* dmux_handle(uint64_t h) { return h < 8 && g_dmux[h].in_use ? &g_dmux[h] : nullptr; }
DmuxEs* dmux_es(uint64_t es) { return es < 16 && g_es[es].in_use ? &g_es[es] : nullptr; }
// Marks the waiting units of one handle's streams as gone while the streams themselves stay
// enabled.
void drop_aus(uint32_t handle) {
  for (DmuxEs& e : g_es)
    if (e.in_use && e.dmux == handle) e.au.available = 0;
}
}  // namespace

// Takes the lowest free handle. The type record and the output address are both required, and
// nothing is allocated when either fails its check.
uint64_t cellDmuxOpen(MEDIA_HLE_ARGS) {
  uint32_t type_rec = image_record(r3, 4), out = image_record(r7, 4);
  uint32_t type = type_rec ? guest_read32(type_rec) : 0;
  std::printf("[cellDmux] Open(streamType=%u)\n", type);
  if (!type_rec || !out) return err(kDmuxArg);
  uint32_t h = 0;
  while (h < 8 && g_dmux[h].in_use) ++h;
  if (h == 8) return err(kDmuxNoFree);
  // The callback address comes from r5 and its argument from r6. The counter starts at 0, so the
  // first stream set produces a unit flagged as first.
  g_dmux[h] = DmuxHandle{1, uint32_t(r5), uint32_t(r6), type, 0, 0, 0, 0};
  guest_write32(out, h);
  std::printf("[cellDmux] Open -> handle=%u\n", h);
  return 0;
}
TW_HLE_MAIN(cellDmuxOpen, cellDmuxOpen);

uint64_t cellDmuxClose(MEDIA_HLE_ARGS) {
  std::printf("[cellDmux] Close(handle=%u)\n", uint32_t(r3));
  DmuxHandle* d = dmux_handle(r3);
  if (!d) return err(kDmuxArg);
  // The streams go with their handle. Left enabled, they would attach themselves to whichever
  // demultiplexer is next given the same number.
  for (DmuxEs& e : g_es)
    if (e.in_use && e.dmux == uint32_t(r3)) e = DmuxEs{};
  *d = DmuxHandle{};
  return 0;
}
TW_HLE_MAIN(cellDmuxClose, cellDmuxClose);

// Binds a new elementary stream to an open handle and returns its index, which GetAu, ReleaseAu,
// FlushEs and DisableEs take. The message is printed before the checks, hence the guarded reads of
// the filter.
uint64_t cellDmuxEnableEs(MEDIA_HLE_ARGS) {
  uint32_t filter = image_record(r4, 8), out = image_record(r8, 4);
  std::printf("[cellDmux] EnableEs(dmux=%u, major=%u, minor=%u)\n", uint32_t(r3),
              filter ? guest_read32(filter) : 0, filter ? guest_read32(filter + 4) : 0);
  if (!filter || !out || !dmux_handle(r3)) return err(kDmuxArg);
  uint32_t n = 0;
  while (n < 16 && g_es[n].in_use) ++n;
  if (n == 16) return err(kDmuxNoFree);
  // r6 is the callback and r7 its argument. The empty unit means GetAu answers kDmuxNoAu until the
  // next SetStream.
  g_es[n] = DmuxEs{1, uint32_t(r3), guest_read32(filter), uint32_t(r6), uint32_t(r7), DmuxAu{}};
  guest_write32(out, n);
  return 0;
}
TW_HLE_MAIN(cellDmuxEnableEs, cellDmuxEnableEs);

uint64_t cellDmuxDisableEs(MEDIA_HLE_ARGS) {
  std::printf("[cellDmux] DisableEs(es=%u)\n", uint32_t(r3));
  DmuxEs* e = dmux_es(r3);
  if (!e) return err(kDmuxArg);
  *e = DmuxEs{};
  return 0;
}
TW_HLE_MAIN(cellDmuxDisableEs, cellDmuxDisableEs);

// Stores the new buffer in the handle, gives each enabled stream of that handle a unit covering
// the whole buffer, calls each stream's callback, then advances the counter and calls the handle's
// own callback.
uint64_t cellDmuxSetStream(MEDIA_HLE_ARGS) {
  uint32_t h = uint32_t(r3);
  bool discont = uint8_t(r6) != 0;
  std::printf("[cellDmux] SetStream(handle=%u, addr=0x%X, size=%u, discont=%d)\n", h, uint32_t(r4),
              uint32_t(r5), int(discont));
  DmuxHandle* d = dmux_handle(r3);
  if (!d) return err(kDmuxArg);
  d->stream_addr = uint32_t(r4);
  d->stream_size = uint32_t(r5);
  d->user_data = r7;
  // A discontinuity restarts the synthetic clock: waiting units are dropped, and the units made
  // below get time stamp 0 and the first flag.
  if (discont) {
    d->au_counter = 0;
    drop_aus(h);
  }
  for (uint32_t n = 0; n < 16; ++n) {
    DmuxEs& e = g_es[n];
    if (!e.in_use || e.dmux != h) continue;
    // The step is 3003 per SetStream call. The third call after a restart sees a counter of 2 and
    // stamps 6006.
    uint64_t pts = uint64_t(d->au_counter) * 3003;
    // The unit is stored before the callback runs, so a callback that asks for it at once finds
    // it. The decode stamp equals the presentation stamp.
    e.au = DmuxAu{d->stream_addr, d->stream_size, pts, pts, d->user_data, d->au_counter == 0 ? 1 : 0, 1};
    std::printf("[cellDmux] ES %d: AU_FOUND (addr=0x%X, size=%u, pts=%llu)\n", int(n), e.au.addr, e.au.size,
                static_cast<unsigned long long>(pts));
    // The third argument is 0 for a found unit, where FlushEs passes 1. The guest's own argument
    // goes last.
    guest_callback(e.callback, h, n, 0, 0, e.callback_arg);
  }
  // Advanced once per call, after the loop, so that all streams fed by the same buffer share one
  // time stamp. It also advances when no stream is enabled.
  ++d->au_counter;
  // Here the guest's argument is the fourth value, not the fifth as in the stream callbacks.
  guest_callback(d->callback, h, 0, 0, d->callback_arg, 0);
  return 0;
}
TW_HLE_MAIN(cellDmuxSetStream, cellDmuxSetStream);

// Keeps the handle, its callbacks and its enabled streams. With the counter back at 0, the next
// SetStream behaves as after a discontinuity.
uint64_t cellDmuxResetStream(MEDIA_HLE_ARGS) {
  std::printf("[cellDmux] ResetStream(handle=%u)\n", uint32_t(r3));
  DmuxHandle* d = dmux_handle(r3);
  if (!d) return err(kDmuxArg);
  drop_aus(uint32_t(r3));
  d->stream_addr = d->stream_size = d->au_counter = 0;
  return 0;
}
TW_HLE_MAIN(cellDmuxResetStream, cellDmuxResetStream);
// The reset is complete when the function returns, so the waiting variant can share it.
TW_HLE_MAIN(cellDmuxResetStreamAndWaitDone, cellDmuxResetStream);

// Copies the waiting unit into a guest record and hands out that record's address. The unit stays
// available, so repeated calls return it again until it is released, dropped or replaced; this is
// why PeekAu can be the same function.
uint64_t cellDmuxGetAu(MEDIA_HLE_ARGS) {
  DmuxEs* e = dmux_es(r3);
  if (!e) return err(kDmuxArg);
  if (!e->au.available) return err(kDmuxNoAu);
  // One block of 16 x 64 = 1024 bytes serves all streams. If the allocation fails the variable
  // stays 0 and the next call tries again.
  if (!g_au_records) g_au_records = guest_bump_alloc(16 * kAuRecord, 128);
  if (!g_au_records) return err(kDmuxArg);
  // A fixed place per stream index: stream 3 uses offset 192. A later GetAu on the same stream
  // rewrites the record the guest already holds.
  uint32_t rec = g_au_records + uint32_t(r3) * kAuRecord;
  guest_write32(rec, e->au.addr);
  guest_write32(rec + 4, e->au.size);
  guest_write64(rec + 8, e->au.pts);
  guest_write64(rec + 16, e->au.dts);
  guest_write64(rec + 24, e->au.user_data);
  guest_write32(rec + 32, uint32_t(e->au.first));
  // Both outputs are optional: one that fails its check is skipped and the call still succeeds.
  // The second receives the number of units, here 1.
  if (uint32_t out = image_record(r4, 4)) guest_write32(out, rec);
  if (uint32_t out = image_record(r5, 4)) guest_write32(out, 1);
  return 0;
}
TW_HLE_MAIN(cellDmuxGetAu, cellDmuxGetAu);
TW_HLE_MAIN(cellDmuxPeekAu, cellDmuxGetAu);

// Releasing when nothing is waiting also succeeds.
uint64_t cellDmuxReleaseAu(MEDIA_HLE_ARGS) {
  DmuxEs* e = dmux_es(r3);
  if (!e) return err(kDmuxArg);
  e->au.available = 0;
  return 0;
}
TW_HLE_MAIN(cellDmuxReleaseAu, cellDmuxReleaseAu);

// Drops the waiting unit first, then reports completion through the stream's callback with 1 as
// the third argument.
uint64_t cellDmuxFlushEs(MEDIA_HLE_ARGS) {
  std::printf("[cellDmux] FlushEs(es=%u)\n", uint32_t(r3));
  DmuxEs* e = dmux_es(r3);
  if (!e) return err(kDmuxArg);
  e->au.available = 0;
  guest_callback(e->callback, e->dmux, r3, 1, 0, e->callback_arg);
  return 0;
}
TW_HLE_MAIN(cellDmuxFlushEs, cellDmuxFlushEs);

// ---- cellPamf ----
namespace {
// Host-side state for one guest reader, found by the reader's address. A nonzero key means the
// slot is taken; in_use says separately that a header was accepted.
struct PamfSlot {
  uint32_t key;
  int32_t in_use;  // initialised: the header below is valid
  uint32_t data, size, data_offset, data_size, table_offset;
  uint8_t streams, current;
};
PamfSlot g_pamf[8];

// Looks for the key first and claims an empty slot only when that fails, so a reader never owns
// two. Any lookup can claim a slot, even before initialisation. A key keeps its slot, so with
// eight held a ninth gets null.
PamfSlot* pamf_reader_slot(uint32_t key) {
  if (!key) return nullptr;
  for (PamfSlot& s : g_pamf)
    if (s.key == key) return &s;
  for (PamfSlot& s : g_pamf)
    if (!s.key) {
      s = PamfSlot{};
      s.key = key;
      return &s;
    }
  return nullptr;
}
// The stricter lookup, for calls that read the header through `data`: it gives null until
// ReaderInitialize has succeeded.
PamfSlot* pamf_header(uint64_t reader) {
  PamfSlot* s = pamf_reader_slot(uint32_t(reader));
  return s && s->in_use ? s : nullptr;
}
// A record of n bytes at offset `at` of the container: its guest address, or 0 when
// any of it lies outside the container or the guest space.
uint32_t pamf_record(const PamfSlot& s, uint64_t at, uint64_t n) {
  // Offsets arrive as 64-bit sums of 32-bit values, so they cannot wrap past this test. In a
  // container of 100 bytes, 24 bytes at offset 80 would end at 104 and are refused.
  if (at + n > s.size) return 0;
  return image_record(uint64_t(s.data) + at, n);
}
// With the table at offset 44, entry 2 starts at 44 + 2 x 24 = 92.
uint32_t pamf_entry(const PamfSlot& s, uint32_t i) {
  return pamf_record(s, uint64_t(s.table_offset) + uint64_t(i) * kPamfEntry, kPamfEntry);
}
// The order is not a plain shift by one: raw 4 maps to 4 and raw 5 maps to 3. Raw 0 and values
// above 6 give -1.
int pamf_stream_type(uint8_t raw) {
  static const int kType[7] = {-1, 0, 1, 2, 4, 3, 5};
  return raw < 7 ? kType[raw] : -1;
}
// Counts 0 streams for a reader without a header, which lets the selection calls answer
// kPamfNoStream without a separate test.
uint32_t pamf_streams(const PamfSlot* s) { return s && s->in_use ? s->streams : 0; }
// The n-th present entry whose raw type maps to the type (compared as a byte), or -1.
int pamf_find(const PamfSlot& s, uint8_t type, uint64_t n) {
  for (uint32_t i = 0; i < pamf_streams(&s); ++i) {
    uint32_t e = pamf_entry(s, i);
    // n is decremented on matching entries only, because && stops earlier for the others. With n =
    // 1 the first match is passed over and the second returned. An unknown raw type becomes 255 as
    // a byte and is found under that value.
    if (e && uint8_t(pamf_stream_type(guest_read8(e))) == type && n-- == 0) return int(i);
  }
  return -1;
}
// On failure the current stream stays as it was. The index fits a byte because the header's stream
// count is itself one byte.
uint64_t pamf_set_with_type(uint64_t reader, uint64_t type, uint64_t n) {
  PamfSlot* s = pamf_reader_slot(uint32_t(reader));
  if (!s) return err(kPamfArg);
  int i = pamf_find(*s, uint8_t(type), n);
  if (i < 0) return err(kPamfNoStream);
  s->current = uint8_t(i);
  return 0;
}
uint32_t pamf_channels(uint8_t code) {
  static const uint8_t kChannels[9] = {2, 1, 2, 2, 2, 2, 6, 2, 8};
  return code < 9 ? kChannels[code] : 2;
}
// `at` must lie within the fixed header, since that is the part checked at initialisation. The
// 32-bit field is widened to the 64-bit value the guest expects.
uint64_t pamf_time(uint64_t reader, uint64_t out_ea, uint32_t at) {
  PamfSlot* s = pamf_header(reader);
  uint32_t out = image_record(out_ea, 8);
  if (!s || !out) return err(kPamfArg);
  guest_write64(out, guest_read32(s->data + at));
  return 0;
}
}  // namespace

// Validates the header, caches the fields used later and selects stream 0. A refused call leaves
// an earlier successful initialisation of the same reader in place.
uint64_t cellPamfReaderInitialize(MEDIA_HLE_ARGS) {
  PamfSlot* s = pamf_reader_slot(uint32_t(r3));
  uint32_t addr = uint32_t(r4), size = uint32_t(r5);
  std::printf("[cellPamf] ReaderInitialize(addr=%p, size=%u)\n",
              reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), size);
  if (size < kPamfHeader || !addr || !s || !image_record(addr, kPamfHeader)) return err(kPamfArg);
  uint32_t magic = guest_read32(addr);
  if (magic != 0x50414D46u) {
    std::printf("[cellPamf] Invalid PAMF magic: 0x%08X\n", magic);
    return err(kPamfMagic);
  }
  s->in_use = 1;
  s->data = addr;
  s->size = size;
  s->data_offset = guest_read32(addr + 8);
  s->data_size = guest_read32(addr + 12);
  s->table_offset = guest_read32(addr + 16);
  s->streams = guest_read8(addr + 21);
  s->current = 0;
  std::printf("[cellPamf] PAMF v%08X: %u streams, dataOffset=0x%X, dataSize=%u, streamTableOff=0x%X, muxRate=%u\n",
              guest_read32(addr + 4), s->streams, s->data_offset, s->data_size, s->table_offset,
              guest_read32(addr + 32));
  // This loop only logs. Entries outside the container are skipped here but still counted in
  // `streams`, so later users must check each entry again.
  for (uint32_t i = 0; i < s->streams; ++i) {
    uint32_t e = pamf_entry(*s, i);
    if (!e) continue;
    uint8_t raw = guest_read8(e);
    std::printf("[cellPamf]   stream[%u]: rawType=%u (sdk=%d) channel=%u\n", i, raw, pamf_stream_type(raw),
                guest_read8(e + 1));
  }
  return 0;
}
TW_HLE_MAIN(cellPamfReaderInitialize, cellPamfReaderInitialize);

uint64_t cellPamfReaderGetPresentationStartTime(MEDIA_HLE_ARGS) { return pamf_time(r3, r4, 24); }
TW_HLE_MAIN(cellPamfReaderGetPresentationStartTime, cellPamfReaderGetPresentationStartTime);
uint64_t cellPamfReaderGetPresentationEndTime(MEDIA_HLE_ARGS) { return pamf_time(r3, r4, 28); }
TW_HLE_MAIN(cellPamfReaderGetPresentationEndTime, cellPamfReaderGetPresentationEndTime);

// Answers 0, not an error code, for a reader without a header.
uint64_t cellPamfReaderGetMuxRateBound(MEDIA_HLE_ARGS) {
  PamfSlot* s = pamf_header(r3);
  return s ? guest_read32(s->data + 32) : 0;
}
TW_HLE_MAIN(cellPamfReaderGetMuxRateBound, cellPamfReaderGetMuxRateBound);

uint64_t cellPamfReaderGetNumberOfStreams(MEDIA_HLE_ARGS) {
  PamfSlot* s = pamf_header(r3);
  return s ? s->streams : err(kPamfArg);
}
TW_HLE_MAIN(cellPamfReaderGetNumberOfStreams, cellPamfReaderGetNumberOfStreams);

// Counts by asking for match 0, 1, 2 and so on until one is missing. With three matching entries
// the search fails at n = 3, which is the answer.
uint64_t cellPamfReaderGetNumberOfSpecificStreams(MEDIA_HLE_ARGS) {
  PamfSlot* s = pamf_reader_slot(uint32_t(r3));
  if (!s) return err(kPamfArg);
  uint32_t n = 0;
  while (pamf_find(*s, uint8_t(r4), n) >= 0) ++n;
  return n;
}
TW_HLE_MAIN(cellPamfReaderGetNumberOfSpecificStreams, cellPamfReaderGetNumberOfSpecificStreams);

uint64_t cellPamfReaderSetStreamWithType(MEDIA_HLE_ARGS) { return pamf_set_with_type(r3, r4, r5); }
TW_HLE_MAIN(cellPamfReaderSetStreamWithType, cellPamfReaderSetStreamWithType);
uint64_t cellPamfReaderSetStreamWithTypeAndChannel(MEDIA_HLE_ARGS) { return pamf_set_with_type(r3, r4, r5); }
TW_HLE_MAIN(cellPamfReaderSetStreamWithTypeAndChannel, cellPamfReaderSetStreamWithTypeAndChannel);

uint64_t cellPamfReaderSetStreamWithIndex(MEDIA_HLE_ARGS) {
  PamfSlot* s = pamf_reader_slot(uint32_t(r3));
  if (!s) return err(kPamfArg);
  // Tested on the full register before the cast; a value that passes is below 255 and survives the
  // cast to a byte.
  if (r4 >= pamf_streams(s)) return err(kPamfNoStream);
  s->current = uint8_t(r4);
  return 0;
}
TW_HLE_MAIN(cellPamfReaderSetStreamWithIndex, cellPamfReaderSetStreamWithIndex);

// Builds the guest's info record for the current stream in a local buffer, by the entry's raw
// type, and copies it out in one write at the end.
uint64_t cellPamfReaderGetStreamInfo(MEDIA_HLE_ARGS) {
  PamfSlot* s = pamf_reader_slot(uint32_t(r3));
  uint32_t out = uint32_t(r4), size = uint32_t(r5);
  if (!s || !out) return err(kPamfArg);
  // Also catches a reader without a header and a container with no streams, where the default
  // selection of 0 names nothing.
  if (s->current >= pamf_streams(s)) return err(kPamfNoStream);
  uint32_t e = pamf_entry(*s, s->current);
  if (!e) return err(kPamfNoStream);
  uint8_t ent[kPamfEntry];
  guest_read_bytes(e, ent, sizeof ent);
  uint8_t info[18] = {};
  // Stores the high byte first, whatever the host's byte order: 1280 becomes 05 00.
  auto put16 = [&](int at, uint16_t v) {
    info[at] = uint8_t(v >> 8);
    info[at + 1] = uint8_t(v);
  };
  uint32_t need = 8;
  switch (ent[0]) {
    case 1: {
      need = 18;
      if (size < need) return 0;
      uint16_t w = uint16_t(ent[14] << 8 | ent[15]), h = uint16_t(ent[16] << 8 | ent[17]);
      info[0] = ent[2];
      info[1] = ent[3];
      put16(2, w);
      put16(4, h);
      std::memcpy(info + 6, ent + 18, 4);
      // Two flags are taken from the top bits of byte 4. Byte 5 is then split into halves: 0x41
      // gives 4 and 1.
      info[10] = ent[4] >> 7 & 1;
      info[11] = ent[4] >> 6 & 1;
      info[12] = ent[5] >> 4;
      info[13] = ent[5] & 15;
      put16(14, uint16_t(ent[6] << 8 | ent[7]));
      put16(16, uint16_t(ent[8] << 8 | ent[9]));
      std::printf("[cellPamf] AVC info: profile=%u level=%u %ux%u frameRate=%u aspect=%u\n", info[0], info[1], w, h,
                  info[12], info[13]);
      break;
    }
    case 3:
    case 4:
    case 5: {
      if (size < need) return 0;
      // The rate is written as four bytes, high byte first: 48000 becomes 00 00 BB 80.
      uint32_t rate = ent[12] == 1 ? 44100 : 48000, ch = pamf_channels(ent[10]);
      info[0] = uint8_t(rate >> 24);
      info[1] = uint8_t(rate >> 16);
      put16(2, uint16_t(rate));
      info[4] = uint8_t(ch);
      // Only raw type 5 carries a sample width; for 3 and 4 that byte stays 0 from the buffer's
      // initialisation.
      if (ent[0] == 5) {
        info[5] = ent[11] == 2 ? 24 : 16;
        std::printf("[cellPamf] LPCM info: %u ch, %u Hz, %u bits\n", ch, rate, info[5]);
      } else {
        std::printf(ent[0] == 3 ? "[cellPamf] ATRAC3+ info: %u ch, %u Hz\n" : "[cellPamf] AC3 info: %u ch, %u Hz\n",
                    ch, rate);
      }
      break;
    }
    default:
      return err(kPamfNoInfo);
  }
  // `need` is 18 for raw type 1 and 8 for the audio types, so no more than the matching record is
  // written.
  if (!guest_write_bytes(out, info, need)) return err(kPamfArg);
  return 0;
}
TW_HLE_MAIN(cellPamfReaderGetStreamInfo, cellPamfReaderGetStreamInfo);

uint64_t cellPamfReaderGetStreamIndex(MEDIA_HLE_ARGS) {
  PamfSlot* s = pamf_reader_slot(uint32_t(r3));
  return s ? s->current : err(kPamfArg);
}
TW_HLE_MAIN(cellPamfReaderGetStreamIndex, cellPamfReaderGetStreamIndex);

uint64_t cellPamfStreamTypeToEsFilterId(MEDIA_HLE_ARGS) {
  uint32_t out = image_record(r5, 2);
  if (!out) return err(kPamfArg);
  guest_write8(out, uint8_t(r3));
  guest_write8(out + 1, uint8_t(r4));
  return 0;
}
TW_HLE_MAIN(cellPamfStreamTypeToEsFilterId, cellPamfStreamTypeToEsFilterId);

uint64_t cellPamfReaderGetNumberOfEp(MEDIA_HLE_ARGS) {
  PamfSlot* s = pamf_header(r3);
  uint32_t out = image_record(r4, 4);
  if (!s || !out) return err(kPamfArg);
  guest_write32(out, guest_read32(s->data + 40));
  return 0;
}
TW_HLE_MAIN(cellPamfReaderGetNumberOfEp, cellPamfReaderGetNumberOfEp);

// Entry points are read from the container on demand. The header gives their count at 40 and the
// table's offset at 36.
uint64_t cellPamfReaderGetEp(MEDIA_HLE_ARGS) {
  PamfSlot* s = pamf_header(r3);
  uint32_t out = image_record(r5, kPamfEp);
  if (!s || !out) return err(kPamfArg);
  if (uint32_t(r4) >= guest_read32(s->data + 40)) return err(kPamfNoEp);
  // The sum is made in 64 bits and checked against the container, because count and offset come
  // from the file. Index 3 lies 24 bytes into the table.
  uint32_t e = pamf_record(*s, uint64_t(guest_read32(s->data + 36)) + uint64_t(uint32_t(r4)) * kPamfEp, kPamfEp);
  if (!e) return err(kPamfNoEp);
  guest_write32(out, guest_read32(e));
  guest_write32(out + 4, guest_read32(e + 4));
  return 0;
}
TW_HLE_MAIN(cellPamfReaderGetEp, cellPamfReaderGetEp);
