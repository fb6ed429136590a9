// sceNpMatching2's core: module and contexts, starting a context against the relay,
// request records with process-wide ids, the 64-slot event store that the game
// copies results out of (pointer words relocated to the guest buffer), and the
// requests answered locally (server and world lists, server contexts).
#include <cstdio>
#include <cstring>

#include "core/hle.h"
#include "net/np.h"
#include "net/np_matching.h"

// Turns the game's matching calls into request records and returns results through queued
// callbacks. matching2_request_new makes a record, which matching2_send passes to the relay or
// local_request answers at once. matching2_complete puts result bytes in the event table under a
// new key and queues a callback carrying key and size; the game then fetches the bytes with
// sceNpMatching2GetEventData. Calls need an order: Init, CreateContext, then ContextStart, as
// local requests are refused until matching2_online holds. This lock guards the request and key
// counters and the event table, which other threads may reach.
std::mutex matching2_lock;

namespace {

// One stored result. key tells which event the slot holds now, since many keys share a slot.
// data.relocs lists where pointer words sit in data.bytes, and targets[i] is the host-order offset
// found at relocs[i].
struct matching2_event_slot {
  uint32_t key = 0;
  matching2_buf data;
  std::vector<uint32_t> targets;  // the offset each pointer word holds, beside its place
};

// Slot 0 is left unused so that a context id is its own index. Init clears the whole struct with
// memset, so matching2_context must remain plain data without owning members such as vectors.
struct {
  bool initialized;
  matching2_context contexts[kM2Contexts + 1];
} matching2_state;

// Init does not reset these counters, so ids and keys from before a Term do not come back straight
// after the next Init.
uint32_t next_request_id = 1;
uint32_t next_event_key = 1;
// A key lives in slot key % 64, so an event stays readable until 64 newer ones are stored: key 65
// replaces key 1.
matching2_event_slot event_table[64];

uint64_t err(uint32_t code) { return lv2_err(code); }

// Does nothing if the game registered no context callback; the event is then lost and not kept for
// a later registration.
void queue_context_event(matching2_context* c, uint16_t ctx, uint32_t event, uint32_t cause, uint32_t error) {
  if (c->context_cb.fn) np_queue_callback(c->context_cb.fn, {ctx, event, cause, error, c->context_cb.arg});
}

// The request calls answered here: started and connected, then one callback now.
uint64_t local_request(uint64_t ctx, uint64_t opt, uint64_t id_out, uint16_t event, matching2_buf* data) {
  matching2_context* c = matching2_ctx(ctx);
  if (!c) return err(kM2BadContext);
  if (!matching2_online(c)) return err(kM2NotStarted);
  // Fails only on an unreadable option block or a bad id pointer, hence kM2BadArg.
  matching2_request* r = matching2_request_new(c, uint16_t(ctx), event, uint32_t(opt), uint32_t(id_out));
  if (!r) return err(kM2BadArg);
  matching2_complete(r, 0, data);
  // matching2_complete copies what it needs into the queued callback and does not free the record,
  // so it is released here.
  delete r;
  return 0;
}

void store_callback(matching2_callback* cb, uint64_t fn, uint64_t arg) { *cb = {uint32_t(fn), uint32_t(arg)}; }

}  // namespace

// The full 64-bit value is compared before it is used as an index, so a register with high bits
// set is refused and not cut down to a valid id.
matching2_context* matching2_ctx(uint64_t ctx) {
  return ctx >= 1 && ctx <= kM2Contexts && matching2_state.contexts[ctx].in_use ? &matching2_state.contexts[ctx]
                                                                                  : nullptr;
}

// c must point into the context table: the distance from its start is the id, so the entry at
// contexts + 3 gives 3.
uint16_t matching2_ctx_id(const matching2_context* c) { return uint16_t(c - matching2_state.contexts); }

// started only records that ContextStart succeeded. The link can drop later, so the connection is
// asked about each time.
bool matching2_online(const matching2_context* c) { return c->started && ubra_is_connected(); }

matching2_request* matching2_request_new(matching2_context* c, uint16_t ctx, uint16_t event, uint32_t opt,
                                         uint32_t id_out) {
  // The context's callback is copied into the request, so changing the default later does not
  // redirect requests already made.
  matching2_callback cb = c->request_cb;
  if (opt) {
    uint32_t words[2];
    // The option block begins with two big-endian words, the callback and its argument. They
    // replace the default completely, so a zero callback there means this request reports nothing.
    if (!guest_range_ok(opt, 8) || !guest_read_bytes(opt, words, 8)) return nullptr;
    cb = {__builtin_bswap32(words[0]), __builtin_bswap32(words[1])};
  }
  // Both pointers are checked before the record is allocated, so a refused call leaks nothing and
  // uses up no id. From the allocation on, the caller owns the record.
  if (id_out && !guest_range_ok(id_out, 4)) return nullptr;
  auto* r = new matching2_request{};
  r->ctx = ctx;
  r->event = event;
  r->cb = cb;
  {
    std::lock_guard<std::mutex> lk(matching2_lock);
    r->id = next_request_id++;
  }
  // The guest gets its id before the request is sent or completed, so it can recognize the
  // callback however soon that comes.
  if (id_out) guest_ptr<uint32_t>(id_out).store(r->id);
  std::printf("[sceNpMatching2] request %u: event 0x%04X\n", r->id, r->event);
  return r;
}

uint32_t matching2_event_store(matching2_buf* data) {
  std::lock_guard<std::mutex> lk(matching2_lock);
  uint32_t key = next_event_key++;
  // Whatever event was in this slot is dropped, whether or not the game has read it.
  matching2_event_slot& s = event_table[key % 64];
  s.key = key;
  // Swapping moves the result in without copying. The caller's buffer gets the slot's old storage
  // and is then cleared, so it comes back empty but with capacity it can reuse.
  s.data.bytes.swap(data->bytes);
  s.data.relocs.swap(data->relocs);
  data->bytes.clear();
  data->relocs.clear();
  s.targets.resize(s.data.relocs.size());
  // Each pointer word was written as a big-endian offset by matching2_buf_put_ptr. Decoding it
  // once here lets a full GetEventData copy only add the guest address.
  for (size_t i = 0; i < s.targets.size(); i++) s.targets[i] = get_be32(&s.data.bytes[s.data.relocs[i]]);
  return key;
}

void matching2_complete(matching2_request* r, uint32_t error, matching2_buf* data) {
  uint32_t key = 0, size = 0;
  if (data && data->size()) {
    // The size must be read before storing, because matching2_event_store empties the buffer.
    // Without data both key and size stay 0 in the callback.
    size = data->size();
    key = matching2_event_store(data);
  }
  std::printf("[sceNpMatching2] -> request %u event 0x%04X err 0x%08X, %u bytes%s\n", r->id, r->event, error, size,
              r->cb.fn ? "" : " (no callback)");
  if (r->cb.fn) np_queue_callback(r->cb.fn, {r->ctx, r->id, r->event, key, error, size, r->cb.arg, 0});
}

// Takes over the record. Once the send is accepted, r belongs to the reply side and is not touched
// here again, as it may already have been handled.
uint64_t matching2_send(matching2_request* r, uint8_t type, const std::vector<uint8_t>& payload, ubra_reply_fn reply) {
  // Everything the reply handler reads is set before the send: another thread's pump
  // may hold the reply before ubra_request returns.
  if (ubra_request(type, payload.data(), uint32_t(payload.size()), reply, r)) return 0;
  // A refused send leaves no reply to come, so the record is freed here; the caller must not use r
  // after either result.
  delete r;
  return err(kM2NotSent);
}

// Maps a reply that is not the expected answer to a guest error. Type 0 means the request did not
// get through. A 0x8F reply carries a big-endian code, so payload 00 00 00 03 gives kM2Full. Short
// 0x8F replies, other codes and other types all become kM2Malformed.
uint32_t matching2_answer_error(const ubra_message* m) {
  if (m->type == 0) return kM2NotSent;
  if (m->type == 0x8F && m->length >= 4) {
    switch (get_be32(m->payload)) {
      case 2: return kM2Forbidden;
      case 3: return kM2Full;
      case 4: return kM2Gone;
    }
  }
  return kM2Malformed;
}

// ---- the event-data buffer ----

uint32_t matching2_buf_reserve(matching2_buf* b, uint32_t count, uint32_t align) {
  // Rounds the end up to the alignment: size 13 with align 4 gives (13 + 3) / 4 * 4 = 16. The
  // result is an offset and not a pointer, because growing can move the bytes.
  uint32_t off = (b->size() + align - 1) / align * align;
  if (b->bytes.capacity() < off + count) {
    // Capacity doubles from 1024 until the new end fits, so a first need of 3000 bytes reserves
    // 4096 and many small additions cause few moves.
    size_t cap = b->bytes.capacity() ? b->bytes.capacity() : 1024;
    while (cap < off + count) cap *= 2;
    b->bytes.reserve(cap);
  }
  // Padding and new space are zero-filled, so fields a caller does not set read as 0 in the guest.
  b->bytes.resize(off + count, 0);
  return off;
}

// The put functions do not grow the buffer; the bytes at the given offset must have been reserved
// first.
void matching2_buf_put8(matching2_buf* b, uint32_t at, uint8_t v) { b->bytes[at] = v; }
void matching2_buf_put16(matching2_buf* b, uint32_t at, uint16_t v) { put_be16(&b->bytes[at], v); }
void matching2_buf_put32(matching2_buf* b, uint32_t at, uint32_t v) { put_be32(&b->bytes[at], v); }
void matching2_buf_put64(matching2_buf* b, uint32_t at, uint64_t v) {
  // High word first, which is the guest's byte order for 64-bit values.
  put_be32(&b->bytes[at], uint32_t(v >> 32));
  put_be32(&b->bytes[at + 4], uint32_t(v));
}

// Stores an offset within the buffer and notes its place. A pointer word written with plain put32
// would miss the relocs list and reach the game as a bare offset.
void matching2_buf_put_ptr(matching2_buf* b, uint32_t at, uint32_t target) {
  matching2_buf_put32(b, at, target);
  if (b->relocs.capacity() == b->relocs.size()) b->relocs.reserve(b->relocs.empty() ? 32 : 2 * b->relocs.size());
  b->relocs.push_back(at);
}

// Writes the attributes of one class, integers for kind 0 and binary data for any other kind, and
// returns the array's offset. With no match, count is 0 and nothing is reserved.
uint32_t matching2_buf_put_attrs(matching2_buf* b, const matching2_attr_table& t, uint8_t kind, uint32_t* count) {
  uint32_t n = 0;
  for (int i = 0; i < t.count; i++) n += (t.e[i].kind != 0) == (kind != 0);
  *count = n;
  if (!n) return 0;
  // An integer entry is 8 bytes: id at 0, value at 4. A binary entry is 12: id at 0, pointer at 4,
  // length at 8. Three binary attributes take 36 bytes, with their data placed after the array.
  uint32_t width = kind ? 12 : 8;
  uint32_t arr = matching2_buf_reserve(b, n * width, 4), at = arr;
  for (int i = 0; i < t.count; i++) {
    const matching2_attr& a = t.e[i];
    if ((a.kind != 0) != (kind != 0)) continue;
    matching2_buf_put16(b, at, a.id);
    if (!kind) {
      matching2_buf_put32(b, at + 4, a.value);
    } else {
      // An empty attribute still gets one byte, so its pointer has a place of its own inside the
      // buffer. The call may move the storage, so addresses are taken only after it.
      uint32_t data = matching2_buf_reserve(b, a.length ? a.length : 1, 4);
      std::memcpy(&b->bytes[data], a.data, a.length);
      matching2_buf_put_ptr(b, at + 4, data);
      matching2_buf_put32(b, at + 8, a.length);
    }
    at += width;
  }
  return arr;
}

void matching2_buf_put_user_info(matching2_buf* b, uint32_t at, const char* online_id) {
  // The id may fill all 16 characters without a terminator, hence the bounded length. The 48-byte
  // name block is zero-filled, so the copy there ends in a zero.
  size_t n = strnlen(online_id, 16);
  std::memcpy(&b->bytes[at], online_id, n);
  uint32_t name = matching2_buf_reserve(b, 48, 4);
  std::memcpy(&b->bytes[name], online_id, n);
  uint32_t avatar = matching2_buf_reserve(b, 128, 4);
  // The pointer words at 36 and 40 mean the caller must have reserved at least 44 bytes at offset
  // at. The avatar block stays all zero, an empty string.
  matching2_buf_put_ptr(b, at + 36, name);
  matching2_buf_put_ptr(b, at + 40, avatar);
}

// ---- wire attributes ----

void matching2_attrs_wire(const matching2_attr_table& t, std::vector<uint8_t>& out) {
  // Each attribute is a 2-byte id and a kind byte, then either a 4-byte value or a 2-byte length
  // and the data. An integer takes 7 bytes and a 10-byte binary 15; matching2_attrs_parse reads
  // the same layout.
  for (int i = 0; i < t.count; i++) {
    const matching2_attr& a = t.e[i];
    push_be16(out, a.id);
    out.push_back(a.kind);
    if (a.kind == 0) {
      push_be32(out, a.value);
    } else {
      push_be16(out, a.length);
      out.insert(out.end(), a.data, a.data + a.length);
    }
  }
}

void matching2_attrs_parse(const uint8_t* p, uint32_t length, matching2_attr_table* t) {
  *t = {};
  uint32_t off = 0;
  // off moves only past bytes already checked, so length - off cannot underflow. Entries beyond
  // kM2Attrs are ignored.
  while (t->count < kM2Attrs && length - off >= 3) {
    matching2_attr& a = t->e[t->count];
    a = {};
    a.id = get_be16(p + off);
    a.kind = p[off + 2];
    if (a.kind == 0) {
      if (length - off < 7) break;
      a.value = get_be32(p + off + 3);
      off += 7;
    } else {
      if (length - off < 5) break;
      uint32_t n = get_be16(p + off + 3);
      // The length comes from the wire, so it is held against both the fixed array and the bytes
      // left. With 20 bytes left, 15 data bytes fit after the 5-byte head and 16 end the parse.
      if (n > kM2AttrBytes || length - off - 5 < n) break;
      a.length = uint16_t(n);
      std::memcpy(a.data, p + off + 5, n);
      off += 5 + n;
    }
    // Counted only once complete, so a cut-off last attribute is left out while those before it
    // are kept.
    t->count++;
  }
}

// ---- module and context calls ----

uint64_t sceNp2Init(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint64_t r = sceNpInit(r3, r4, 0, 0, 0, 0, 0, 0);
  // A game may already have called sceNpInit itself, so the already-initialized code counts as
  // success. The comparison uses err() because the result is in that form.
  return r == err(0x8002AA02) ? 0 : r;
}

uint64_t sceNp2Term(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return sceNpTerm(0, 0, 0, 0, 0, 0, 0, 0);
}

uint64_t sceNpMatching2Init(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (matching2_state.initialized) return err(kM2AlreadyInit);
  // Old contexts are wiped here; Term only drops the flag and leaves the table as it is.
  std::memset(&matching2_state, 0, sizeof matching2_state);
  matching2_state.initialized = true;
  ubra_set_room_handler(matching2_room_push);
  ubra_set_tick(matching2_signaling_tick);
  std::printf("[sceNpMatching2] Init (%s)\n", ubra_settings_online() ? "online via ubra" : "offline");
  return 0;
}

uint64_t sceNpMatching2Term(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  matching2_state.initialized = false;
  return 0;
}

uint64_t sceNpMatching2CreateContext(uint64_t, uint64_t r4, uint64_t, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  if (!matching2_state.initialized) return err(kM2NotInit);
  uint8_t rec[11];
  // The record and the out pointer are both checked before a slot is claimed, so a refused call
  // leaves no context behind.
  if (!r4 || !r6 || !guest_range_ok(r6, 2) || !guest_range_ok(r4, 11) || !guest_read_bytes(uint32_t(r4), rec, 11))
    return err(kM2BadArg);
  for (uint16_t id = 1; id <= kM2Contexts; id++) {
    matching2_context& c = matching2_state.contexts[id];
    if (c.in_use) continue;
    // Clears the callbacks and started state of the slot's previous user, which DestroyContext
    // leaves in place.
    c = {};
    c.in_use = 1;
    char chars[10] = {};
    std::memcpy(chars, rec, 9);
    // The name joins the first 9 bytes and the number in byte 10; byte 9 is skipped. ABCD12345
    // with number 0 becomes ABCD12345_00. The tenth byte of chars stays 0 to end the string.
    std::snprintf(c.comm_id, sizeof c.comm_id, "%s_%02u", chars, unsigned(rec[10]));
    guest_ptr<uint16_t>(r6).store(id);
    std::printf("[sceNpMatching2] CreateContext(%s) -> %u\n", c.comm_id, id);
    return 0;
  }
  return err(kM2NoContext);
}

uint64_t sceNpMatching2DestroyContext(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  matching2_context* c = matching2_ctx(r3);
  if (!c) return err(kM2BadContext);
  c->in_use = 0;
  return 0;
}

uint64_t sceNpMatching2ContextStart(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  matching2_context* c = matching2_ctx(r3);
  if (!c) return err(kM2BadContext);
  // The outcome is reported only by the context event, 0x6F02 on success or 0x6F01 on failure. The
  // call returns 0 both times, so the game has to wait for its callback.
  if (ubra_ensure_connected(c->comm_id) != 0) {
    c->started = 0;
    queue_context_event(c, uint16_t(r3), 0x6F01, 10, kM2NotStarted);
  } else {
    c->started = 1;
    queue_context_event(c, uint16_t(r3), 0x6F02, 11, 0);
  }
  return 0;
}

uint64_t sceNpMatching2ContextStop(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  matching2_context* c = matching2_ctx(r3);
  if (!c) return err(kM2BadContext);
  // Only this context is marked stopped; the relay connection is not closed here. Later local
  // requests on it get kM2NotStarted.
  c->started = 0;
  queue_context_event(c, uint16_t(r3), 0x6F03, 11, 0);
  return 0;
}

uint64_t sceNpMatching2SetDefaultRequestOptParam(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t) {
  matching2_context* c = matching2_ctx(r3);
  if (!c) return err(kM2BadContext);
  uint32_t words[2];
  if (!r4 || !guest_range_ok(r4, 8) || !guest_read_bytes(uint32_t(r4), words, 8)) return err(kM2BadArg);
  c->request_cb = {__builtin_bswap32(words[0]), __builtin_bswap32(words[1])};
  return 0;
}

// Generates the registration calls, which differ only in the field they set. Each one replaces the
// earlier callback, and registering 0 for the context callback silences its events.
#define M2_REGISTER(name, field)                                                                          \
  uint64_t name(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { \
    matching2_context* c = matching2_ctx(r3);                                                             \
    if (!c) return err(kM2BadContext);                                                                    \
    store_callback(&c->field, r4, r5);                                                                    \
    return 0;                                                                                             \
  }
M2_REGISTER(sceNpMatching2RegisterContextCallback, context_cb)
M2_REGISTER(sceNpMatching2RegisterRoomEventCallback, room_event_cb)
M2_REGISTER(sceNpMatching2RegisterRoomMessageCallback, room_message_cb)
M2_REGISTER(sceNpMatching2RegisterSignalingCallback, signaling_cb)
#undef M2_REGISTER

// Lobby callbacks and AbortRequest: the context is checked, nothing else happens.
uint64_t sceNpMatching2CheckContext(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  return matching2_ctx(r3) ? 0 : err(kM2BadContext);
}

uint64_t sceNpMatching2GetEventData(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  uint32_t ea = uint32_t(r5);
  if (!ea) return err(kM2BadArg);
  // Held through the whole copy, since a result stored by another thread could otherwise swap the
  // slot's vectors away midway.
  std::lock_guard<std::mutex> lk(matching2_lock);
  const matching2_event_slot& s = event_table[uint32_t(r4) % 64];
  // Detects a replaced event: asking for key 1 after key 65 was stored finds 65 in the slot and
  // gives kM2NoData. A read does not clear the slot, so the same key can be fetched again.
  if (s.key != uint32_t(r4) || !s.data.size()) return err(kM2NoData);
  // The copy is cut to the game's buffer size, and the return value is the number of bytes copied.
  uint32_t n = s.data.size() < r6 ? s.data.size() : uint32_t(r6);
  if (!guest_range_ok(ea, n)) return err(kM2BadArg);
  // The pointer words become guest addresses. While runtime code may write guest
  // bytes in place, the copy and its patch are one pass, then one notice; else the
  // bytes are copied line by line and each word goes through the guest-store sequence.
  const uint8_t* __restrict src = s.data.bytes.data();
  const uint32_t* __restrict d = s.data.relocs.data();
  size_t count = s.data.relocs.size();
  if (guest_write_in_place()) {
    uint8_t* __restrict dst = vm_base + ea;
    std::memcpy(dst, src, n);
    if (n == s.data.size()) {
      const uint32_t* __restrict t = s.targets.data();
      // With the buffer at 0x10000, a stored offset of 8 becomes 0x10008.
      for (size_t i = 0; i < count; i++) put_be32(dst + d[i], t[i] + ea);
    } else {
      // In a shortened copy a pointer word is patched only if all 4 bytes fit: with n = 10, the
      // word at offset 8 ends at 12 and is skipped, as patching it would write past the range
      // checked above.
      for (size_t i = 0; i < count; i++)
        if (uint64_t(d[i]) + 4 <= n) put_be32(dst + d[i], get_be32(src + d[i]) + ea);
    }
    // The notice must follow the patching so that it covers the final bytes.
    guest_notify_written(ea, n);
  } else {
    guest_write_bytes(ea, src, n);
    for (size_t i = 0; i < count; i++)
      if (uint64_t(d[i]) + 4 <= n) guest_write32(ea + d[i], get_be32(src + d[i]) + ea);
  }
  return n;
}

uint64_t sceNpMatching2GetServerInfo(uint64_t r3, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  matching2_buf b;
  matching2_buf_reserve(&b, 4, 4);
  // The same 16-bit 1 that GetServerIdListLocal hands out, so both calls describe one server.
  matching2_buf_put16(&b, 0, 1);
  matching2_buf_put8(&b, 2, 1);
  return local_request(r3, r5, r6, 0x0001, &b);
}

uint64_t sceNpMatching2GetWorldInfoList(uint64_t r3, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
  matching2_buf b;
  // An 8-byte head, with the pointer at 0 and the count at 4, followed by one 60-byte entry at
  // offset 8. Only the entry's first word is set, to 1.
  matching2_buf_reserve(&b, 68, 4);
  matching2_buf_put_ptr(&b, 0, 8);
  matching2_buf_put32(&b, 4, 1);
  matching2_buf_put32(&b, 8, 1);
  return local_request(r3, r5, r6, 0x0002, &b);
}

uint64_t sceNpMatching2CreateServerContext(uint64_t r3, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
  // There is no result data, so the callback arrives with key and size 0 and the game has nothing
  // to fetch.
  return local_request(r3, r5, r6, 0x0009, nullptr);
}

uint64_t sceNpMatching2DeleteServerContext(uint64_t r3, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
  return local_request(r3, r5, r6, 0x000A, nullptr);
}

uint64_t sceNpMatching2GetServerIdListLocal(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t) {
  matching2_context* c = matching2_ctx(r3);
  if (!c) return err(kM2BadContext);
  if (!matching2_online(c)) return err(kM2NotStarted);
  // The id is written only when there is a buffer with room for it. The count of 1 is returned
  // either way, so a game can ask for the count first.
  if (r4 && r5 && !np_put<uint16_t>(r4, 1)) return err(kM2BadArg);
  return 1;
}

TW_HLE_MAIN(sceNp2Init, sceNp2Init);
TW_HLE_MAIN(sceNp2Term, sceNp2Term);
TW_HLE_MAIN(sceNpMatching2Init, sceNpMatching2Init);
TW_HLE_MAIN(sceNpMatching2Init2, sceNpMatching2Init);
TW_HLE_MAIN(sceNpMatching2Term, sceNpMatching2Term);
TW_HLE_MAIN(sceNpMatching2Term2, sceNpMatching2Term);
TW_HLE_MAIN(sceNpMatching2CreateContext, sceNpMatching2CreateContext);
TW_HLE_MAIN(sceNpMatching2DestroyContext, sceNpMatching2DestroyContext);
TW_HLE_MAIN(sceNpMatching2ContextStart, sceNpMatching2ContextStart);
// The plain and Async names share a handler, since both report their outcome through the context
// callback.
TW_HLE_MAIN(sceNpMatching2ContextStartAsync, sceNpMatching2ContextStart);
TW_HLE_MAIN(sceNpMatching2ContextStop, sceNpMatching2ContextStop);
TW_HLE_MAIN(sceNpMatching2ContextStopAsync, sceNpMatching2ContextStop);
TW_HLE_MAIN(sceNpMatching2SetDefaultRequestOptParam, sceNpMatching2SetDefaultRequestOptParam);
TW_HLE_MAIN(sceNpMatching2RegisterContextCallback, sceNpMatching2RegisterContextCallback);
TW_HLE_MAIN(sceNpMatching2RegisterRoomEventCallback, sceNpMatching2RegisterRoomEventCallback);
TW_HLE_MAIN(sceNpMatching2RegisterRoomMessageCallback, sceNpMatching2RegisterRoomMessageCallback);
TW_HLE_MAIN(sceNpMatching2RegisterSignalingCallback, sceNpMatching2RegisterSignalingCallback);
TW_HLE_MAIN(sceNpMatching2RegisterLobbyEventCallback, sceNpMatching2CheckContext);
TW_HLE_MAIN(sceNpMatching2RegisterLobbyMessageCallback, sceNpMatching2CheckContext);
TW_HLE_MAIN(sceNpMatching2AbortRequest, sceNpMatching2CheckContext);
TW_HLE_MAIN(sceNpMatching2GetEventData, sceNpMatching2GetEventData);
TW_HLE_MAIN(sceNpMatching2GetServerInfo, sceNpMatching2GetServerInfo);
TW_HLE_MAIN(sceNpMatching2GetWorldInfoList, sceNpMatching2GetWorldInfoList);
TW_HLE_MAIN(sceNpMatching2CreateServerContext, sceNpMatching2CreateServerContext);
TW_HLE_MAIN(sceNpMatching2DeleteServerContext, sceNpMatching2DeleteServerContext);
TW_HLE_MAIN(sceNpMatching2GetServerIdListLocal, sceNpMatching2GetServerIdListLocal);
