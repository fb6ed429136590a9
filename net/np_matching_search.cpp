// sceNpMatching2's room search and signalling. The relay lists every room it knows;
// flag and integer filters, paging and the wanted attributes are applied here. The
// signalling table announces room members to the game after a delay, and members
// that are gone at once.
#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "core/hle.h"
#include "net/net_clock.h"
#include "net/np.h"
#include "net/np_matching.h"

namespace {

uint64_t err(uint32_t code) { return lv2_err(code); }

// An attribute that is missing or binary fails the filter, even for "not equal". Comparisons are
// unsigned: operator 3 with filter value 10 passes 7 and rejects 0xFFFFFFFF. An operator outside 1
// to 6 passes once the integer attribute exists.
bool filter_passes(const matching2_filter& f, const matching2_attr_table& t) {
  const matching2_attr* a = nullptr;
  for (int i = 0; i < t.count && !a; i++)
    if (t.e[i].id == f.id) a = &t.e[i];
  if (!a || a->kind != 0) return false;
  uint32_t v = a->value;
  switch (f.op) {
    case 1: return v == f.value;
    case 2: return v != f.value;
    case 3: return v < f.value;
    case 4: return v <= f.value;
    case 5: return v > f.value;
    case 6: return v >= f.value;
  }
  return true;
}

void add_attr(matching2_attr_table* t, const matching2_attr& a) {
  if (t->count < kM2Attrs) t->e[t->count++] = a;
}

// One listed room's 88-byte record, its owner and wanted attributes; its offset.
uint32_t list_room(matching2_buf* b, const matching2_request* r, const uint8_t* room, uint32_t flags,
                   const matching2_attr_table& attrs) {
  uint32_t at = matching2_buf_reserve(b, 88, 8);
  // The listed room starts with 32 fixed bytes: id at 0, owner name at 8, members at 24, slots at
  // 25, flags at 26 and attribute length at 30.
  uint8_t members = room[24], slots = room[25];
  matching2_buf_put16(b, at + 4, 1);
  matching2_buf_put32(b, at + 8, 1);
  matching2_buf_put16(b, at + 12, slots);
  matching2_buf_put64(b, at + 24, get_be64(room));
  // Free slots: 6 members of 8 leave 2. The test keeps an overfull room at 0 instead of wrapping.
  matching2_buf_put16(b, at + 32, members < slots ? uint16_t(slots - members) : 0);
  matching2_buf_put16(b, at + 34, slots);
  matching2_buf_put16(b, at + 38, members);
  matching2_buf_put32(b, at + 60, flags);
  char owner[17] = {};
  // The wire name may fill all 16 bytes; the zeroed 17th ends the string.
  std::memcpy(owner, room + 8, 16);
  uint32_t info = matching2_buf_reserve(b, 44, 4);
  matching2_buf_put_user_info(b, info, owner);
  matching2_buf_put_ptr(b, at + 48, info);
  matching2_attr_table ints = {}, bin54 = {}, bins = {};
  // Looping over the wanted ids first gives the result in the order the game asked for. Ids the
  // room does not have are skipped.
  for (uint32_t w = 0; w < r->wanted_count; w++)
    for (int i = 0; i < attrs.count; i++) {
      if (attrs.e[i].id != r->wanted[w]) continue;
      const matching2_attr& a = attrs.e[i];
      add_attr(a.kind == 0 ? &ints : a.id == 0x54 ? &bin54 : &bins, a);
      break;
    }
  const matching2_attr_table* lists[] = {&ints, &bin54, &bins};
  for (int k = 0; k < 3; k++) {
    // The lists' pointers go to offsets 64, 72 and 80 with the counts 4 bytes behind, which ends
    // exactly at the record's 88 bytes.
    uint32_t n = 0, arr = matching2_buf_put_attrs(b, *lists[k], k ? 1 : 0, &n);
    if (arr) matching2_buf_put_ptr(b, at + 64 + 8 * k, arr);
    matching2_buf_put32(b, at + 68 + 8 * k, n);
  }
  return at;
}

void search_reply(void* context, const ubra_message* m) {
  auto* r = static_cast<matching2_request*>(context);
  if (m->type != 0x91 || m->length < 4) {
    matching2_complete(r, matching2_answer_error(m), nullptr);
    delete r;
    return;
  }
  const uint8_t* p = m->payload;
  uint32_t count = get_be16(p + 2), matched = 0, listed = 0, prev = 0;
  matching2_buf b;
  matching2_buf_reserve(&b, 16, 8);
  uint32_t off = 4;
  // The first room needs 38 bytes, the 4-byte header included. A truncated record ends the loop,
  // and the rooms read before it are still reported.
  for (uint32_t read = 0; count && m->length >= 38 && read < count; read++) {
    if (read && m->length - off < 34) break;
    if (m->length - off < 32) break;
    const uint8_t* room = p + off;
    uint32_t n = get_be16(room + 30);
    // The offset advances only past a record that fits, so it never exceeds the length and the
    // subtractions above cannot wrap.
    if (m->length - off - 32 < n) break;
    off += 32 + n;
    matching2_attr_table attrs = {};
    if (n >= 3) matching2_attrs_parse(room + 32, n, &attrs);
    // The full bit is added locally when members reach slots, so both the flag filter and the
    // listed record see it.
    uint32_t flags = get_be32(room + 26) | (room[24] >= room[25] ? 0x20000000u : 0);
    // The XOR marks differing bits and the mask keeps those that matter: flags 1010 against value
    // 0010 under mask 0010 passes. A zero mask accepts every room.
    if ((flags ^ r->flag_value) & r->flag_mask) continue;
    bool pass = true;
    for (uint32_t i = 0; i < r->filter_count && pass; i++) pass = filter_passes(r->filters[i], attrs);
    if (!pass) continue;
    matched++;
    // Paging is 1-based and counts matches only. With start 3, size 2 and 10 matches, the third
    // and fourth are listed while matched still reaches 10.
    if (matched < r->range_start || listed >= r->range_size) continue;
    uint32_t at = list_room(&b, r, room, flags, attrs);
    // The first room hangs on the header's word at 12, each later one on the first word of the
    // room before it.
    matching2_buf_put_ptr(&b, listed ? prev : 12, at);
    prev = at;
    listed++;
  }
  matching2_buf_put32(&b, 0, r->range_start);
  matching2_buf_put32(&b, 4, matched);
  matching2_buf_put32(&b, 8, listed);
  std::printf("[sceNpMatching2] SearchRoom: %u of %u rooms match, %u listed\n", matched, count, listed);
  matching2_complete(r, 0, &b);
  delete r;
}

// ---- signalling ----

struct matching2_signal {
  uint32_t in_use;
  uint16_t ctx;
  // Kept so that an entry can be dropped if the context has moved to another room by the time it
  // is due.
  uint64_t room;
  uint16_t member;
  uint64_t due;
};
matching2_signal signal_table[16];
// Negative means that the environment setting has not been read yet.
int64_t signal_delay_ms = -1;

}  // namespace

uint64_t sceNpMatching2SearchRoom(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  matching2_context* c = matching2_ctx(r3);
  if (!c) return err(kM2BadContext);
  if (!matching2_online(c)) return err(kM2NotStarted);
  uint32_t q = uint32_t(r4);
  if (!q || !guest_range_ok(q, 56)) return err(kM2BadArg);
  // Criteria are collected in a local first, so a bad list returns before a request exists.
  matching2_request crit = {};
  // Positions start at 1, so a start of 0 is taken as the first match.
  crit.range_start = guest_read32(q + 16) ? guest_read32(q + 16) : 1;
  crit.range_size = guest_read32(q + 20);
  crit.flag_mask = guest_read32(q + 24);
  crit.flag_value = guest_read32(q + 28);
  uint32_t filters = guest_read32(q + 32), nf = guest_read32(q + 36);
  if (filters && nf) {
    // Filters beyond the eighth are ignored; the clamp also bounds the size passed to the range
    // check.
    crit.filter_count = nf < 8 ? nf : 8;
    if (!guest_range_ok(filters, crit.filter_count * 12)) return err(kM2BadArg);
    for (uint32_t i = 0; i < crit.filter_count; i++)
      crit.filters[i] = {guest_read8(filters + 12 * i), guest_read16(filters + 12 * i + 4),
                         guest_read32(filters + 12 * i + 8)};
  }
  uint32_t wanted = guest_read32(q + 48), nw = guest_read32(q + 52);
  if (wanted && nw) {
    crit.wanted_count = nw < 16 ? nw : 16;
    if (!guest_range_ok(wanted, crit.wanted_count * 2)) return err(kM2BadArg);
    for (uint32_t i = 0; i < crit.wanted_count; i++) crit.wanted[i] = guest_read16(wanted + 2 * i);
  }
  matching2_request* r = matching2_request_new(c, uint16_t(r3), 0x0106, uint32_t(r5), uint32_t(r6));
  if (!r) return err(kM2BadArg);
  // Copying the criteria over the request would wipe what matching2_request_new filled in, so
  // those four fields are saved and put back. Any other field it sets must be restored here too.
  matching2_request head = *r;
  *r = crit;
  r->ctx = head.ctx;
  r->id = head.id;
  r->event = head.event;
  r->cb = head.cb;
  std::vector<uint8_t> p;
  // The criteria are not sent; they wait in the request until search_reply applies them.
  push_be32(p, 100);
  return matching2_send(r, 17, p, search_reply);
}

void matching2_signaling_schedule(matching2_context* c, uint16_t ctx, uint16_t member) {
  // Callers must not hold matching2_lock, which is not recursive.
  std::lock_guard<std::mutex> lk(matching2_lock);
  if (signal_delay_ms < 0) signal_delay_ms = int64_t(env_u32("PS3_NP_SIGNALING_DELAY_MS", 1000));
  for (matching2_signal& s : signal_table) {
    // With all 16 entries in use, nothing is scheduled for the member.
    if (s.in_use) continue;
    s = {1, ctx, c->room_id, member, net_tick_ms() + uint64_t(signal_delay_ms)};
    return;
  }
}

void matching2_signaling_cancel(uint16_t ctx, uint16_t member) {
  std::lock_guard<std::mutex> lk(matching2_lock);
  // Member 0 matches every entry of the context, which is how all_gone clears them together.
  for (matching2_signal& s : signal_table)
    if (s.in_use && s.ctx == ctx && (!member || s.member == member)) s.in_use = 0;
}

void matching2_signaling_event(matching2_context* c, uint16_t ctx, uint16_t member, uint16_t event) {
  std::printf("[sceNpMatching2] -> signaling 0x%04X member %u\n", event, member);
  if (c->signaling_cb.fn) np_queue_callback(c->signaling_cb.fn, {ctx, c->room_id, member, event, 0, c->signaling_cb.arg});
}

void matching2_signaling_tick() {
  for (int i = 0; i < 16; i++) {
    matching2_signal s;
    {
      std::lock_guard<std::mutex> lk(matching2_lock);
      // The entry is copied and released under the lock, so it fires once, and the event is raised
      // after the lock is dropped.
      if (!signal_table[i].in_use || net_tick_ms() < signal_table[i].due) continue;
      s = signal_table[i];
      signal_table[i].in_use = 0;
    }
    matching2_context* c = matching2_ctx(s.ctx);
    // The context may have closed, left or changed rooms during the delay; the loop below also
    // requires the member to be present still.
    if (!c || !c->in_room || c->room_id != s.room) continue;
    for (int k = 0; k < c->member_count; k++)
      if (c->members[k].member_id == s.member) {
        matching2_signaling_event(c, s.ctx, s.member, 0x5102);
        break;
      }
  }
}

void matching2_reset_signaling_for_tests() {
  std::lock_guard<std::mutex> lk(matching2_lock);
  std::memset(signal_table, 0, sizeof signal_table);
  // Makes the next schedule call read the delay from the environment again.
  signal_delay_ms = -1;
}

uint64_t sceNpMatching2SignalingGetConnectionStatus(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                                    uint64_t r8, uint64_t, uint64_t) {
  matching2_context* c = matching2_ctx(r3);
  if (!c) return err(kM2BadContext);
  // All three outputs are checked before the first is written, so a bad pointer leaves none of
  // them changed.
  if (!guest_ptr<uint32_t>(r6).out_ok() || !guest_ptr<uint32_t>(r7).out_ok() || !guest_ptr<uint16_t>(r8).out_ok())
    return err(kM2BadArg);
  const matching2_member* m = nullptr;
  // A different room or an unknown member is no error: status, address and port are then 0 and the
  // call succeeds.
  if (c->in_room && c->room_id == r4)
    for (int i = 0; i < c->member_count && !m; i++)
      if (c->members[i].member_id == uint16_t(r5)) m = &c->members[i];
  guest_ptr<uint32_t>(r6).put(m ? 2 : 0);
  uint32_t addr = m ? m->addr : 0;
  // Written as raw bytes because the address is already in network order; the port is a host
  // number and goes through put.
  if (r7) guest_write_bytes(uint32_t(r7), &addr, 4);
  guest_ptr<uint16_t>(r8).put(m ? m->port : 0);
  if (m) {
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&m->addr);
    std::printf("[sceNpMatching2] signaling: member %u (%s) at %u.%u.%u.%u:%u\n", m->member_id, m->online_id, a[0],
                a[1], a[2], a[3], m->port);
  }
  return 0;
}

uint64_t sceNpMatching2SignalingGetPingInfo(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                            uint64_t, uint64_t) {
  matching2_context* c = matching2_ctx(r3);
  if (!c) return err(kM2BadContext);
  if (!matching2_online(c)) return err(kM2NotStarted);
  uint64_t room = c->room_id;
  // Without a room pointer the answer names the context's own room.
  if (r4 && !guest_ptr<uint64_t>(r4).get(&room)) return err(kM2BadArg);
  matching2_request* r = matching2_request_new(c, uint16_t(r3), 0x0E01, uint32_t(r5), uint32_t(r6));
  if (!r) return err(kM2BadArg);
  matching2_buf b;
  matching2_buf_reserve(&b, 24, 8);
  matching2_buf_put16(&b, 0, 1);
  matching2_buf_put32(&b, 4, 1);
  matching2_buf_put64(&b, 8, room);
  matching2_buf_put32(&b, 16, 30000);
  // No relay exchange takes place: the result holds fixed values and is completed here, so the
  // request is also freed here and not in a reply handler.
  matching2_complete(r, 0, &b);
  delete r;
  return 0;
}

TW_HLE_MAIN(sceNpMatching2SearchRoom, sceNpMatching2SearchRoom);
TW_HLE_MAIN(sceNpMatching2SignalingGetConnectionStatus, sceNpMatching2SignalingGetConnectionStatus);
TW_HLE_MAIN(sceNpMatching2SignalingGetPingInfo, sceNpMatching2SignalingGetPingInfo);
