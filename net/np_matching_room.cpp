// sceNpMatching2's rooms: create, join, leave, kick, room data and room messages as
// relay requests, their answers, and the pushes that keep each context's picture of
// its room (members, owner, flags, attributes) up to date. Results are built in
// guest layout in an event-data buffer.
#include <cstdio>
#include <cstring>

#include "core/hle.h"
#include "host/time.h"
#include "net/np.h"
#include "net/np_matching.h"

namespace {

uint64_t err(uint32_t code) { return lv2_err(code); }

// A guest request record, read only after its whole range was checked.
struct record {
  // The accessors check nothing themselves, so each caller first passes room_call a size that
  // covers the highest offset it reads.
  uint32_t ea;
  uint32_t u32(uint32_t off) const { return guest_read32(ea + off); }
  uint16_t u16(uint32_t off) const { return guest_read16(ea + off); }
  uint64_t u64(uint32_t off) const { return guest_read64(ea + off); }
};

// Merges a guest list of integer (8-byte) or binary (12-byte) elements into t in
// list order; false, with t unchanged, when the list or a value leaves the guest space.
bool merge_list(matching2_attr_table* t, uint32_t list, uint32_t count, uint8_t kind) {
  // An absent or empty list counts as success, so callers can pass optional list fields straight
  // through.
  if (!list || !count) return true;
  uint32_t width = kind ? 12 : 8;
  // The count is widened to 64 bits before multiplying, so a huge guest count cannot wrap into a
  // small range that passes.
  if (!guest_range_ok(list, uint64_t(count) * width)) return false;
  // Elements go into a copy that replaces t only after the last one, which keeps t intact when a
  // later value turns out to be unreadable.
  matching2_attr_table out = *t;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t e = list + i * width;
    matching2_attr a = {};
    a.id = guest_read16(e);
    a.kind = kind;
    if (!kind) {
      a.value = guest_read32(e + 4);
    } else {
      uint32_t data = guest_read32(e + 4), size = guest_read32(e + 8);
      // Longer binaries are cut to the table's capacity: a size of 300 is stored as 256 bytes.
      // With a null data pointer the length is still kept and the bytes stay zero.
      a.length = uint16_t(size < kM2AttrBytes ? size : kM2AttrBytes);
      if (data && size && !(guest_range_ok(data, a.length) && guest_read_bytes(data, a.data, a.length))) return false;
    }
    // Ids are unique within a table, whatever the kind: a later element with the same id replaces
    // the earlier one in place. A new id that finds all 16 entries taken is dropped, and the merge
    // still succeeds.
    int k = 0;
    while (k < out.count && out.e[k].id != a.id) k++;
    if (k < out.count) out.e[k] = a;
    else if (out.count < kM2Attrs) out.e[out.count++] = a;
  }
  *t = out;
  return true;
}

// Appends a 16-bit big-endian length followed by the table's wire block, the same framing that
// block_parse reads in the relay's join answer.
void push_block(std::vector<uint8_t>& p, const matching2_attr_table& t) {
  std::vector<uint8_t> block;
  matching2_attrs_wire(t, block);
  push_be16(p, uint16_t(block.size()));
  p.insert(p.end(), block.begin(), block.end());
}

// The checks of every room call: the context, started and connected, the request
// record inside the guest space.
uint64_t room_call(uint64_t ctx, uint64_t req, uint32_t record_size, matching2_context** c) {
  *c = matching2_ctx(ctx);
  // The order decides which error the guest sees: a bad context comes before a context that is not
  // online, and that before a bad record.
  if (!*c) return err(kM2BadContext);
  if (!matching2_online(*c)) return err(kM2NotStarted);
  if (!req || !guest_range_ok(req, record_size)) return err(kM2BadArg);
  return 0;
}

// ---- guest layouts ----

uint32_t put_member(matching2_buf* b, const matching2_context* c, const matching2_member& m) {
  // Positions are kept as offsets because further reservations can move the vector's storage. The
  // word at offset 0 is left for the caller, which links the next member there.
  uint32_t at = matching2_buf_reserve(b, 88, 8);
  matching2_buf_put_user_info(b, at + 4, m.online_id);
  matching2_buf_put64(b, at + 48, m.join_time);
  matching2_buf_put16(b, at + 56, m.member_id);
  // The owner bit is derived from owner_id at the moment of building, so callers that change the
  // owner must decide whether the record is built before or after.
  matching2_buf_put32(b, at + 60, m.member_id == c->owner_id ? 0x80000000u : 0);
  matching2_buf_put8(b, at + 72, 2);
  // Only binary attributes go into the record; without any, no pointer is set and the count is 0.
  uint32_t n = 0, arr = matching2_buf_put_attrs(b, m.attrs, 1, &n);
  if (arr) matching2_buf_put_ptr(b, at + 76, arr);
  matching2_buf_put32(b, at + 80, n);
  return at;
}

}  // namespace

// Builds the fixed record first, then appends the members and the attributes behind it and patches
// their pointers in. It reads only the context, so changes to the room must be stored there before
// the call.
uint32_t matching2_buf_put_room_internal(matching2_buf* b, const matching2_context* c) {
  uint32_t rec = matching2_buf_reserve(b, 72, 8);
  matching2_buf_put16(b, rec, 1);
  matching2_buf_put32(b, rec + 4, 1);
  matching2_buf_put64(b, rec + 16, c->room_id);
  matching2_buf_put32(b, rec + 32, c->slots);
  matching2_buf_put32(b, rec + 40, uint32_t(c->member_count));
  matching2_buf_put32(b, rec + 60, c->flags);
  uint32_t prev = 0;
  for (int i = 0; i < c->member_count; i++) {
    const matching2_member& m = c->members[i];
    uint32_t at = put_member(b, c, m);
    // The members form a linked list. With three of them, the word at rec + 36 points to the
    // first, the first word of member 0 points to member 1, and that of member 1 to member 2; the
    // last member gets no link.
    matching2_buf_put_ptr(b, i == 0 ? rec + 36 : prev, at);
    // Own member and owner are pointers into the same list, not second copies. One that is not in
    // the list gets no pointer.
    if (m.member_id == c->own_id) matching2_buf_put_ptr(b, rec + 44, at);
    if (m.member_id == c->owner_id) matching2_buf_put_ptr(b, rec + 48, at);
    prev = at;
  }
  uint32_t n = 0, arr = matching2_buf_put_attrs(b, c->internal, 1, &n);
  if (arr) matching2_buf_put_ptr(b, rec + 64, arr);
  matching2_buf_put32(b, rec + 68, n);
  return rec;
}

namespace {

void room_event(matching2_context* c, uint16_t ctx, uint16_t event, matching2_buf* b) {
  // The size is taken before the buffer is handed over, so nothing depends on what the store
  // leaves in it. The callback receives the key and this size, not the data itself.
  uint32_t size = b->size();
  uint32_t key = matching2_event_store(b);
  std::printf("[sceNpMatching2] -> room event 0x%04X\n", event);
  if (c->room_event_cb.fn)
    np_queue_callback(c->room_event_cb.fn, {ctx, c->room_id, event, key, 0, size, c->room_event_cb.arg, 0});
}

// Takes the member separately from the context's list, so a caller can report one from its own
// copy. The header's first word points to the member record and the byte at 4 holds the cause.
void member_event(matching2_context* c, uint16_t ctx, uint16_t event, const matching2_member& m, uint8_t cause) {
  matching2_buf b;
  matching2_buf_reserve(&b, 28, 4);
  matching2_buf_put8(&b, 4, cause);
  matching2_buf_put_ptr(&b, 0, put_member(&b, c, m));
  room_event(c, ctx, event, &b);
}

// Expects the context to hold the new state already; only the previous flags have to be passed in,
// since the context no longer has them.
void room_update_event(matching2_context* c, uint16_t ctx, uint32_t previous, bool flags_changed, bool binary_changed) {
  matching2_buf b;
  matching2_buf_reserve(&b, 36, 4);
  matching2_buf_put_ptr(&b, 0, matching2_buf_put_room_internal(&b, c));
  if (flags_changed) {
    // One block holds both flag words, the new value and then the previous one, and two header
    // pointers address them separately. Without a flag change neither pointer is set.
    uint32_t blk = matching2_buf_reserve(&b, 8, 4);
    matching2_buf_put32(&b, blk, c->flags);
    matching2_buf_put32(&b, blk + 4, previous);
    matching2_buf_put_ptr(&b, 4, blk);
    matching2_buf_put_ptr(&b, 8, blk + 4);
  }
  // Lists the room's whole set of binary internal attributes, not just those that differ, because
  // no per-attribute record of changes is kept.
  uint32_t n = 0, arr = binary_changed ? matching2_buf_put_attrs(&b, c->internal, 1, &n) : 0;
  if (arr) {
    // The header wants an array of pointers, one for each 12-byte attribute element. For n = 3
    // this reserves 12 bytes and fills them with arr, arr + 12 and arr + 24.
    uint32_t ptrs = matching2_buf_reserve(&b, n * 4, 4);
    for (uint32_t i = 0; i < n; i++) matching2_buf_put_ptr(&b, ptrs + 4 * i, arr + 12 * i);
    matching2_buf_put_ptr(&b, 28, ptrs);
    matching2_buf_put32(&b, 32, n);
  }
  room_event(c, ctx, 0x1106, &b);
}

// Every member but the own one is gone for this context.
void all_gone(matching2_context* c, uint16_t ctx) {
  // Member 0 cancels the pending announcements of the whole context, so that no delayed 0x5102
  // follows the 0x5101 events sent next.
  matching2_signaling_cancel(ctx, 0);
  for (int i = 0; i < c->member_count; i++)
    if (c->members[i].member_id != c->own_id) matching2_signaling_event(c, ctx, c->members[i].member_id, 0x5101);
  // Only the flag is cleared. The room id and member list stay readable, which the 0xA5 push
  // relies on when it raises its room event after this call.
  c->in_room = 0;
}

// ---- relay answers ----

// One member record at off; false when it passes the payload's end.
bool member_parse(const uint8_t* p, uint32_t length, uint32_t* off, matching2_member* m) {
  // Comparing the offset first keeps the subtraction from wrapping. The fixed part is 31 bytes: id
  // 2, user id 4, name 16, address 4, port 2, one byte that is not read, and the attribute length
  // 2.
  if (*off > length || length - *off < 31) return false;
  const uint8_t* r = p + *off;
  *m = {};
  m->member_id = get_be16(r);
  m->user_id = get_be32(r + 2);
  // The wire name has 16 bytes and need not be terminated; the zeroed 17th byte of the field ends
  // it.
  std::memcpy(m->online_id, r + 6, 16);
  // The address is copied byte for byte to stay in network order, while the port is converted to a
  // host number.
  std::memcpy(&m->addr, r + 22, 4);
  m->port = get_be16(r + 26);
  // Done in the parser so that members from a join answer and those from a later joined push are
  // both registered as peers.
  ubra_peer_add(m->user_id, &m->addr, m->port);
  uint32_t n = get_be16(r + 29);
  if (length - *off - 31 < n) return false;
  // A block shorter than 3 bytes leaves the attributes empty, but its length is still skipped
  // below so that the next record starts in the right place.
  if (n >= 3) matching2_attrs_parse(r + 31, n, &m->attrs);
  // The record carries no join time, so the local clock at parsing stands in, cut to whole
  // seconds: 1700000000123 ms becomes 1700000000000000 microseconds.
  m->join_time = uint64_t(host_wall_time_ms() / 1000) * 1000000ull;
  *off += 31 + n;
  return true;
}

// A block length and its block at off into t; false when the block passes the end.
bool block_parse(const uint8_t* p, uint32_t length, uint32_t* off, matching2_attr_table* t) {
  if (*off > length || length - *off < 2) return false;
  uint32_t n = get_be16(p + *off);
  if (length - *off - 2 < n) return false;
  if (n >= 3) matching2_attrs_parse(p + *off + 2, n, t);
  *off += 2 + n;
  return true;
}

// The caller must have checked for at least 17 payload bytes, the fixed part read here: room id 8,
// own id 2, owner id 2, slots 1, flags 4.
uint32_t join_parse(matching2_context* c, const ubra_message* m) {
  const uint8_t* p = m->payload;
  // Cleared before anything is overwritten, so a malformed answer leaves the context outside any
  // room; join_reply sets it again only after success.
  c->in_room = 0;
  c->room_id = get_be64(p);
  c->own_id = get_be16(p + 8);
  c->owner_id = get_be16(p + 10);
  c->slots = p[12];
  c->flags = get_be32(p + 13);
  c->external = {};
  c->internal = {};
  std::memset(c->members, 0, sizeof c->members);
  c->member_count = 0;
  uint32_t off = 17;
  // The last test makes sure that the member count byte exists before it is read.
  if (!block_parse(p, m->length, &off, &c->external) || !block_parse(p, m->length, &off, &c->internal) ||
      off >= m->length)
    return kM2Malformed;
  uint32_t count = p[off++];
  // At most 16 members are taken, and the rest of a longer list is left unread. The count grows
  // only after a record has parsed, so it never covers a partial entry.
  for (uint32_t i = 0; i < count && i < kM2Members; i++) {
    if (!member_parse(p, m->length, &off, &c->members[i])) return kM2Malformed;
    c->member_count++;
  }
  return 0;
}

void join_reply(void* context, const ubra_message* m) {
  auto* r = static_cast<matching2_request*>(context);
  matching2_context* c = matching2_ctx(r->ctx);
  // The context is looked up afresh, since it may have gone while the request was under way. The
  // length test must come before join_parse, which reads the fixed part unchecked.
  uint32_t error = !c ? kM2BadContext : m->type != 0x90 || m->length < 17 ? matching2_answer_error(m) : join_parse(c, m);
  if (error) {
    matching2_complete(r, error, nullptr);
    delete r;
    return;
  }
  c->in_room = 1;
  std::printf("[sceNpMatching2] %s room %llu as member %u (%d/%u)\n", r->event == 0x0101 ? "created" : "joined",
              static_cast<unsigned long long>(c->room_id), c->own_id, c->member_count, c->slots);
  matching2_buf b;
  matching2_buf_reserve(&b, 4, 4);
  matching2_buf_put_ptr(&b, 0, matching2_buf_put_room_internal(&b, c));
  matching2_complete(r, 0, &b);
  // The own member needs no announcement; the others are announced later by
  // matching2_signaling_tick. The request is freed last because its context id is still used here.
  for (int i = 0; i < c->member_count; i++)
    if (c->members[i].member_id != c->own_id) matching2_signaling_schedule(c, r->ctx, c->members[i].member_id);
  delete r;
}

// Shared by leave, kick, message and both room data calls. The request's event number selects the
// extra work for a leave (0x0103) and for internal room data (0x0109).
void simple_reply(void* context, const ubra_message* m) {
  auto* r = static_cast<matching2_request*>(context);
  uint32_t error = m->type == 0x93 ? 0 : matching2_answer_error(m);
  matching2_context* c = matching2_ctx(r->ctx);
  // A leave ends the room locally whatever the relay answered, and the completion carries the
  // room's id along with the error.
  if (r->event == 0x0103 && c) {
    matching2_buf b;
    matching2_buf_reserve(&b, 8, 8);
    matching2_buf_put64(&b, 0, c->room_id);
    all_gone(c, r->ctx);
    matching2_complete(r, error, &b);
  } else {
    matching2_complete(r, error, nullptr);
  }
  // The requester gets its own update event after the completion. The old flags come from the
  // request because the context has held the new ones since the call was made.
  if (r->event == 0x0109 && !error && c && c->in_room)
    room_update_event(c, r->ctx, r->old_flags, r->flags_changed, r->binary_changed);
  delete r;
}

// ---- pushes ----

void push_joined(matching2_context* c, uint16_t ctx, const ubra_message* m) {
  if (c->member_count >= kM2Members) return;
  // Skips the room id, which matching2_room_push has already matched.
  uint32_t off = 8;
  matching2_member mem;
  if (!member_parse(m->payload, m->length, &off, &mem)) return;
  c->members[c->member_count++] = mem;
  std::printf("[sceNpMatching2] room %llu: %s joined as member %u\n", static_cast<unsigned long long>(c->room_id),
              mem.online_id, mem.member_id);
  member_event(c, ctx, 0x1101, mem, 0);
  // The room event goes out now, the signalling event for the same member only after the delay.
  matching2_signaling_schedule(c, ctx, mem.member_id);
}

void push_left(matching2_context* c, uint16_t ctx, const ubra_message* m) {
  // Room id 8, leaving member 2 and current owner 2 make up the 12 bytes.
  if (m->length < 12) return;
  uint16_t id = get_be16(m->payload + 8), owner = get_be16(m->payload + 10);
  int i = 0;
  while (i < c->member_count && c->members[i].member_id != id) i++;
  if (i == c->member_count) return;
  matching2_member gone = c->members[i];
  std::printf("[sceNpMatching2] room %llu: %s left\n", static_cast<unsigned long long>(c->room_id), gone.online_id);
  // Cancelling first means a member who leaves within the announcement delay gets no 0x5102 after
  // the 0x5101.
  matching2_signaling_cancel(ctx, id);
  matching2_signaling_event(c, ctx, id, 0x5101);
  // Sent while owner_id still names the old owner, so the record of a departing owner carries the
  // owner bit.
  member_event(c, ctx, 0x1102, gone, 1);
  // The last entry fills the gap, so list order is not kept. With four members and i = 1, member 3
  // moves to slot 1, the count becomes 3 and slot 3 is zeroed.
  c->members[i] = c->members[--c->member_count];
  c->members[c->member_count] = {};
  if (owner != c->owner_id) {
    matching2_buf b;
    matching2_buf_reserve(&b, 28, 4);
    // The old owner must be written before owner_id is replaced two steps below.
    matching2_buf_put16(&b, 0, c->owner_id);
    matching2_buf_put16(&b, 2, owner);
    matching2_buf_put8(&b, 4, 1);
    c->owner_id = owner;
    room_event(c, ctx, 0x1105, &b);
  }
}

void push_data(matching2_context* c, uint16_t ctx, const ubra_message* m) {
  // The 11 bytes are room id 8, kind 1 and data length 2, the layout that room_data produces.
  if (m->length < 11) return;
  const uint8_t* p = m->payload;
  uint8_t kind = p[8];
  uint32_t n = get_be16(p + 9);
  if (m->length - 11 < n) return;
  uint32_t previous = c->flags;
  // External attributes are only stored; the game gets no event for them.
  if (kind == 0) return matching2_attrs_parse(p + 11, n, &c->external);
  if (kind == 1) {
    matching2_attrs_parse(p + 11, n, &c->internal);
    return room_update_event(c, ctx, previous, false, true);
  }
  // Flags are taken only from a block of exactly four bytes.
  if (kind == 2 && n == 4) c->flags = get_be32(p + 11);
  room_update_event(c, ctx, previous, kind == 2, false);
}

void push_message(matching2_context* c, uint16_t ctx, const ubra_message* m) {
  if (m->length < 14) return;
  const uint8_t* p = m->payload;
  uint16_t sender = get_be16(p + 8), dest = get_be16(p + 10);
  uint32_t n = get_be16(p + 12);
  if (m->length - 14 < n) return;
  matching2_buf b;
  matching2_buf_reserve(&b, 20, 4);
  // Destination 0 is what the sending side uses when no single member is addressed. It gets a
  // different cast value here, and the own id is filled in as the destination below.
  matching2_buf_put8(&b, 1, dest ? 1 : 4);
  uint32_t blk = matching2_buf_reserve(&b, 8, 4);
  matching2_buf_put16(&b, blk, dest ? dest : c->own_id);
  matching2_buf_put_ptr(&b, 4, blk);
  // A sender who is no longer in the member list is reported with an empty name.
  const char* name = "";
  for (int i = 0; i < c->member_count; i++)
    if (c->members[i].member_id == sender) name = c->members[i].online_id;
  uint32_t info = matching2_buf_reserve(&b, 44, 4);
  matching2_buf_put_user_info(&b, info, name);
  matching2_buf_put_ptr(&b, 8, info);
  uint32_t msg = matching2_buf_reserve(&b, n, 4);
  // The address is taken after the last reservation, since growing the vector may move its
  // storage. The test avoids indexing one past the end for an empty message.
  if (n) std::memcpy(&b.bytes[msg], p + 14, n);
  matching2_buf_put_ptr(&b, 12, msg);
  matching2_buf_put32(&b, 16, n);
  uint32_t size = b.size();
  uint32_t key = matching2_event_store(&b);
  // Queued directly instead of through room_event because this callback takes the sender's id
  // ahead of the event number.
  if (c->room_message_cb.fn)
    np_queue_callback(c->room_message_cb.fn, {ctx, c->room_id, sender, 0x2102, key, 0, size, c->room_message_cb.arg});
}

}  // namespace

void matching2_room_push(const ubra_message* m) {
  // The length must be checked before the room id is read from the first 8 bytes.
  if (m->length < 8 || m->type < 0xA1 || m->type > 0xA5) return;
  uint64_t room = get_be64(m->payload);
  matching2_context* c = nullptr;
  {
    // The lock covers only the lookup. The handlers below reach the signalling schedule and cancel
    // functions, which take the same non-recursive mutex, so holding it any longer would deadlock.
    std::lock_guard<std::mutex> lk(matching2_lock);
    for (uint16_t id = 1; id <= kM2Contexts && !c; id++) {
      matching2_context* k = matching2_ctx(id);
      if (k && k->in_room && k->room_id == room) c = k;
    }
  }
  if (!c) return;
  uint16_t ctx = matching2_ctx_id(c);
  switch (m->type) {
    case 0xA1: return push_joined(c, ctx, m);
    case 0xA2: return push_left(c, ctx, m);
    case 0xA3: return push_data(c, ctx, m);
    case 0xA4: return push_message(c, ctx, m);
    case 0xA5: {
      all_gone(c, ctx);
      matching2_buf b;
      matching2_buf_reserve(&b, 28, 4);
      matching2_buf_put8(&b, 0, 2);
      return room_event(c, ctx, 0x1103, &b);
    }
  }
}

// ---- room calls ----

uint64_t sceNpMatching2CreateJoinRoom(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
  matching2_context* c;
  // The highest field read is the word at 96, hence 100 bytes.
  if (uint64_t e = room_call(r3, r4, 100, &c)) return e;
  record q{uint32_t(r4)};
  matching2_attr_table ext = {}, in = {}, member = {};
  // Three lists feed the external table, integers first and then two of binaries; the internal and
  // member tables get one each. An id repeated across the external lists keeps its last value.
  if (!merge_list(&ext, q.u32(32), q.u32(36), 0) || !merge_list(&ext, q.u32(40), q.u32(44), 1) ||
      !merge_list(&ext, q.u32(48), q.u32(52), 1) || !merge_list(&in, q.u32(24), q.u32(28), 1) ||
      !merge_list(&member, q.u32(92), q.u32(96), 1))
    return err(kM2BadArg);
  // Allocated only after the guest lists have been read, so a bad list leaves no request to free.
  // From here matching2_send frees it on failure and join_reply after an answer.
  matching2_request* r = matching2_request_new(c, uint16_t(r3), 0x0101, uint32_t(r5), uint32_t(r6));
  if (!r) return err(kM2BadArg);
  std::vector<uint8_t> p;
  uint32_t slots = q.u32(16);
  // The wire has one byte for the slots, so 300 is sent as 255 instead of wrapping to 44.
  p.push_back(uint8_t(slots < 255 ? slots : 255));
  push_be32(p, q.u32(20));
  push_block(p, ext);
  push_block(p, in);
  push_block(p, member);
  return matching2_send(r, 16, p, join_reply);
}

uint64_t sceNpMatching2JoinRoom(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  matching2_context* c;
  if (uint64_t e = room_call(r3, r4, 24, &c)) return e;
  record q{uint32_t(r4)};
  matching2_attr_table member = {};
  if (!merge_list(&member, q.u32(16), q.u32(20), 1)) return err(kM2BadArg);
  matching2_request* r = matching2_request_new(c, uint16_t(r3), 0x0102, uint32_t(r5), uint32_t(r6));
  if (!r) return err(kM2BadArg);
  std::vector<uint8_t> p;
  push_be64(p, q.u64(0));
  push_block(p, member);
  // Uses the same answer handler as creating a room; only the event number tells the two apart.
  return matching2_send(r, 18, p, join_reply);
}

uint64_t sceNpMatching2LeaveRoom(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  matching2_context* c;
  if (uint64_t e = room_call(r3, r4, 8, &c)) return e;
  matching2_request* r = matching2_request_new(c, uint16_t(r3), 0x0103, uint32_t(r5), uint32_t(r6));
  if (!r) return err(kM2BadArg);
  std::vector<uint8_t> p;
  push_be64(p, record{uint32_t(r4)}.u64(0));
  return matching2_send(r, 19, p, simple_reply);
}

uint64_t sceNpMatching2KickoutRoomMember(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
  matching2_context* c;
  if (uint64_t e = room_call(r3, r4, 10, &c)) return e;
  matching2_request* r = matching2_request_new(c, uint16_t(r3), 0x0105, uint32_t(r5), uint32_t(r6));
  if (!r) return err(kM2BadArg);
  record q{uint32_t(r4)};
  std::vector<uint8_t> p;
  push_be64(p, q.u64(0));
  push_be16(p, q.u16(8));
  return matching2_send(r, 22, p, simple_reply);
}

namespace {
// Builds the payload from the context's current state, so callers store their change there first.
// It carries the whole table or flag word, not just the difference.
std::vector<uint8_t> room_data(const matching2_context* c, uint8_t kind) {
  std::vector<uint8_t> p, data;
  push_be64(p, c->room_id);
  p.push_back(kind);
  if (kind == 2) push_be32(data, c->flags);
  else matching2_attrs_wire(kind ? c->internal : c->external, data);
  push_be16(p, uint16_t(data.size()));
  p.insert(p.end(), data.begin(), data.end());
  return p;
}
}  // namespace

uint64_t sceNpMatching2SetRoomDataExternal(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
  matching2_context* c;
  if (uint64_t e = room_call(r3, r4, 32, &c)) return e;
  if (!c->in_room) return err(kM2BadArg);
  record q{uint32_t(r4)};
  // Starting from the present table keeps the attributes that the request does not name, and a
  // failed merge leaves the context untouched.
  matching2_attr_table ext = c->external;
  if (!merge_list(&ext, q.u32(8), q.u32(12), 0) || !merge_list(&ext, q.u32(16), q.u32(20), 1) ||
      !merge_list(&ext, q.u32(24), q.u32(28), 1))
    return err(kM2BadArg);
  matching2_request* r = matching2_request_new(c, uint16_t(r3), 0x0004, uint32_t(r5), uint32_t(r6));
  if (!r) return err(kM2BadArg);
  // Must precede the send, because room_data reads the table from the context.
  c->external = ext;
  return matching2_send(r, 20, room_data(c, 0), simple_reply);
}

uint64_t sceNpMatching2SetRoomDataInternal(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
  matching2_context* c;
  if (uint64_t e = room_call(r3, r4, 24, &c)) return e;
  if (!c->in_room) return err(kM2BadArg);
  record q{uint32_t(r4)};
  matching2_attr_table in = c->internal;
  uint32_t count = q.u32(20);
  if (!merge_list(&in, q.u32(16), count, 1)) return err(kM2BadArg);
  matching2_request* r = matching2_request_new(c, uint16_t(r3), 0x0109, uint32_t(r5), uint32_t(r6));
  if (!r) return err(kM2BadArg);
  uint32_t mask = q.u32(8), old = c->flags;
  r->old_flags = old;
  if (mask) {
    // Only masked bits change: old 1100, mask 0110 and value 0011 in binary give 1000 | 0010 =
    // 1010.
    c->flags = (old & ~mask) | (q.u32(12) & mask);
    std::vector<uint8_t> flags = room_data(c, 2);
    // A room data frame holds one kind, so the flags travel in a frame of their own without a
    // reply handler. The attribute frame below is the one whose answer completes the request.
    ubra_request(20, flags.data(), uint32_t(flags.size()), nullptr, nullptr);
  }
  r->flags_changed = mask && c->flags != old;
  r->binary_changed = count != 0;
  c->internal = in;
  return matching2_send(r, 20, room_data(c, 1), simple_reply);
}

uint64_t sceNpMatching2SendRoomMessage(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                       uint64_t, uint64_t) {
  matching2_context* c;
  if (uint64_t e = room_call(r3, r4, 28, &c)) return e;
  record q{uint32_t(r4)};
  uint32_t msg = q.u32(20), length = q.u32(24);
  // The limit keeps the length within the 16-bit word of the frame. An empty message needs no
  // valid pointer.
  if (length > 65280 || (length && !guest_range_ok(msg, length))) return err(kM2BadArg);
  uint16_t dests[16] = {};
  uint32_t n = 1;
  uint8_t cast = guest_read8(q.ea + 8);
  if (cast == 2) {
    uint32_t list = q.u32(12), count = q.u32(16);
    // An empty destination list succeeds at once; no request is made, so no completion follows.
    if (!list || !count) return 0;
    n = count < 16 ? count : 16;
    if (!guest_range_ok(list, n * 2)) return err(kM2BadArg);
    for (uint32_t i = 0; i < n; i++) dests[i] = guest_read16(list + 2 * i);
  } else if (cast == 1) {
    // The word that holds the list pointer for cast 2 holds the member id itself here. Any other
    // cast leaves destination 0, which push_message treats as not addressed to one member.
    dests[0] = q.u16(12);
  }
  std::vector<uint8_t> body(length);
  if (length) guest_read_bytes(msg, body.data(), length);
  for (uint32_t i = 0; i < n; i++) {
    std::vector<uint8_t> p;
    push_be64(p, q.u64(0));
    push_be16(p, dests[i]);
    push_be16(p, uint16_t(length));
    p.insert(p.end(), body.begin(), body.end());
    // Each destination gets its own frame, but only the last one carries the request. Three
    // destinations mean two frames without a reply handler, then a third whose answer gives the
    // game its single completion.
    if (i + 1 < n) {
      ubra_request(21, p.data(), uint32_t(p.size()), nullptr, nullptr);
      continue;
    }
    matching2_request* r = matching2_request_new(c, uint16_t(r3), 0x0108, uint32_t(r5), uint32_t(r6));
    if (!r) return err(kM2BadArg);
    return matching2_send(r, 21, p, simple_reply);
  }
  return 0;
}

// Ignores its arguments; the registrations below use it for searching and joining lobbies and for
// creating a room without joining.
uint64_t sceNpMatching2LobbyNotStarted(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return err(kM2NotStarted); }
uint64_t sceNpMatching2LeaveLobby(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 0; }

TW_HLE_MAIN(sceNpMatching2CreateJoinRoom, sceNpMatching2CreateJoinRoom);
TW_HLE_MAIN(sceNpMatching2JoinRoom, sceNpMatching2JoinRoom);
TW_HLE_MAIN(sceNpMatching2LeaveRoom, sceNpMatching2LeaveRoom);
TW_HLE_MAIN(sceNpMatching2KickoutRoomMember, sceNpMatching2KickoutRoomMember);
TW_HLE_MAIN(sceNpMatching2SetRoomDataExternal, sceNpMatching2SetRoomDataExternal);
TW_HLE_MAIN(sceNpMatching2SetRoomDataInternal, sceNpMatching2SetRoomDataInternal);
TW_HLE_MAIN(sceNpMatching2SendRoomMessage, sceNpMatching2SendRoomMessage);
TW_HLE_MAIN(sceNpMatching2SearchLobby, sceNpMatching2LobbyNotStarted);
TW_HLE_MAIN(sceNpMatching2JoinLobby, sceNpMatching2LobbyNotStarted);
TW_HLE_MAIN(sceNpMatching2CreateRoom, sceNpMatching2LobbyNotStarted);
TW_HLE_MAIN(sceNpMatching2LeaveLobby, sceNpMatching2LeaveLobby);
