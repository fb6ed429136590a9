// sceNpMatching2 against the scripted relay: contexts and their start, request ids,
// the event store with relocated pointer words, room requests byte for byte, join
// answers and pushes read back through GetEventData, room search, signalling, and
// answers and pushes cut at every offset.
#include <gtest/gtest.h>

#include <cstring>

#include "net/net_clock.h"
#include "net/np_matching.h"
#include "tests/net/net_test_util.h"
#include "tests/net/np_test_util.h"

namespace {

// Drives the matching calls against a scripted relay peer. A test lays out a request at kReq in
// guest memory, makes the call, and picks the frame that reached the peer by its number, counted
// from 1. It then sends a reply with that frame's sequence number and pumps until the callback
// shows up in g_np_calls. The callback row carries a key and a size, with which the event data is
// copied to kData and walked through its guest pointers. The fixture has already used frame 1, so
// a test's own first request is frame 2.
constexpr uint32_t kComm = 0x30000000, kCtxOut = 0x30000020, kOpt = 0x30000030, kReqId = 0x30000040,
                   kReq = 0x30000100, kList = 0x30000400, kList2 = 0x30000800, kBin = 0x30001000,
                   kData = 0x30100000;
// The addresses differ so that the first word of a recorded call tells which kind of callback
// fired.
constexpr uint32_t kCtxCb = 0x1000, kRoomCb = 0x1100, kMsgCb = 0x1200, kSigCb = 0x1300, kReqCb = 0x1400;

using bytes = std::vector<uint8_t>;

// Nine characters, a zero at byte 9 and the sub-number at byte 10. With sub 3, CreateContext
// prints this as NPWR12345_03.
void put_comm_id(uint8_t sub) {
  guest_fill(kComm, 0, 16);
  guest_write_bytes(kComm, "NPWR12345", 9);
  guest_write8(kComm + 10, sub);
}

// Wire forms.
void wire_int(bytes& b, uint16_t id, uint32_t v) {
  // An integer attribute takes seven bytes: the id, a kind byte of 0 and a 32-bit value. Id 0x4C
  // with value 2 becomes 00 4C 00 00 00 00 02.
  tw_put_be16(b, id);
  b.push_back(0);
  tw_put_be32(b, v);
}
// A binary attribute has kind byte 1 and a 16-bit length before its data. "ab" under id 0x57
// becomes 00 57 01 00 02 61 62.
void wire_bin(bytes& b, uint16_t id, const std::string& s) {
  tw_put_be16(b, id);
  b.push_back(1);
  tw_put_be16(b, uint16_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
// The prefix counts bytes, not attributes, so an empty list is just 00 00.
void block(bytes& b, const bytes& attrs) {
  tw_put_be16(b, uint16_t(attrs.size()));
  b.insert(b.end(), attrs.begin(), attrs.end());
}
bytes member_rec(uint16_t id, uint32_t user, const char* name, uint16_t port, const bytes& attrs = {}) {
  bytes b;
  tw_put_be16(b, id);
  tw_put_be32(b, user);
  char n[16] = {};
  std::strncpy(n, name, 16);
  b.insert(b.end(), n, n + 16);
  b.insert(b.end(), {127, 0, 0, 1});
  tw_put_be16(b, port);
  b.push_back(0);
  block(b, attrs);
  return b;
}
// Builds the relay's answer to a create or join. The room id goes out as two big-endian words,
// followed by the own id, owner id, slots, flags, an empty block, the internal attributes, a
// one-byte member count and the member records. Without attributes and members this is 22 bytes.
bytes join_answer(uint64_t room, uint16_t own, uint16_t owner, uint8_t slots, const bytes& internal,
                  const std::vector<bytes>& members, int count = -1) {
  bytes b;
  tw_put_be32(b, uint32_t(room >> 32));
  tw_put_be32(b, uint32_t(room));
  tw_put_be16(b, own);
  tw_put_be16(b, owner);
  b.push_back(slots);
  // These starting flags are relied on later: they read back from the joined room as 0x10, and
  // SetRoomDataInternal turns them into 0x13.
  tw_put_be32(b, 0x00000010);
  block(b, {});
  block(b, internal);
  b.push_back(uint8_t(count < 0 ? members.size() : size_t(count)));
  for (const bytes& m : members) b.insert(b.end(), m.begin(), m.end());
  return b;
}
// The eight-byte room id that opens room requests, pushes and search records, so tests put it in
// front of the rest with cat.
bytes room_head(uint64_t room) {
  bytes b;
  tw_put_be32(b, uint32_t(room >> 32));
  tw_put_be32(b, uint32_t(room));
  return b;
}
// The first argument is taken by value, so the caller's own buffer stays as it was and can be used
// again.
bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fixture with a relay peer and one started context, ctx. Its static helpers share g_np_calls,
// which most of them clear before pumping; a callback not kept by one helper is therefore gone for
// the next.
struct Matching : NpFixture {
  tw_relay_peer peer;
  uint32_t ctx = 0;
  void SetUp() override {
    NpFixture::SetUp();
    g_sysutil_net.relay_pump = ubra_relay_pump;
    tw_net_online_env(peer.server());
    setenv("PS3_NP_SIGNALING_DELAY_MS", "0", 1);
    // The reset comes after the variables are set, and the tests that change the signalling delay
    // repeat this pair in the same order.
    env_cache_reset();
    matching2_reset_signaling_for_tests();
    ASSERT_EQ(call("sceNpMatching2Init"), 0u);
    ctx = create();
    ASSERT_EQ(call("sceNpMatching2ContextStart", {ctx}), 0u);
    auto ev = callbacks();
    ASSERT_EQ(ev.size(), 1u);
    // An online start reports event 0x6F02 with error 0, and it must be the only callback. The
    // offline test below gets 0x6F01 with an error in the same position.
    EXPECT_EQ(ev[0], (std::vector<uint64_t>{kCtxCb, ctx, 0x6F02, 11, 0, 0x77, 0, 0, 0}));
  }
  // Creates a context and registers the five callbacks with separate arguments, 0x77 to 0x7B, so
  // that a row shows which registration it came from. The context is not started; callers do that
  // themselves.
  static uint32_t create() {
    put_comm_id(0);
    EXPECT_EQ(call("sceNpMatching2CreateContext", {0, kComm, 0, kCtxOut}), 0u);
    uint32_t id = guest_read16(kCtxOut);
    call("sceNpMatching2RegisterContextCallback", {id, kCtxCb, 0x77});
    call("sceNpMatching2RegisterRoomEventCallback", {id, kRoomCb, 0x78});
    call("sceNpMatching2RegisterRoomMessageCallback", {id, kMsgCb, 0x79});
    call("sceNpMatching2RegisterSignalingCallback", {id, kSigCb, 0x7A});
    // The option parameter is a callback word followed by its argument. Once it is the context's
    // default, requests that pass 0 for the option report to kReqCb.
    guest_write32(kOpt, kReqCb);
    guest_write32(kOpt + 4, 0x7B);
    call("sceNpMatching2SetDefaultRequestOptParam", {id, kOpt});
    return id;
  }
  // The callbacks that the next checks deliver.
  static std::vector<std::vector<uint64_t>> callbacks() {
    // Calls recorded earlier are dropped, so the result holds just what these two pumps deliver.
    g_np_calls.clear();
    pump();
    pump();
    return g_np_calls;
  }
  // Waits for the n-th frame, counted from 1. If it does not come, the failure is recorded and an
  // empty frame is returned, so the index never runs past the list.
  tw_relay_frame frame(size_t n) {
    EXPECT_TRUE(peer.wait_frames(n));
    auto f = peer.frames();
    return f.size() < n ? tw_relay_frame{} : f[n - 1];
  }
  // Every callback of the pumps of the last request_callback.
  static inline std::vector<std::vector<uint64_t>> seen;
  // Pumps until a request callback arrives; it, or an empty row.
  static std::vector<uint64_t> request_callback() {
    std::vector<uint64_t> got;
    seen.clear();
    tw_wait_until([&] {
      g_np_calls.clear();
      pump();
      // Each round clears g_np_calls, so whatever else arrived with the request callback is saved
      // here. The test of SetRoomDataInternal finds its room event this way.
      seen.insert(seen.end(), g_np_calls.begin(), g_np_calls.end());
      for (auto& c : g_np_calls)
        if (c[0] == kReqCb) got = c;
      return !got.empty();
    }, 5000);
    if (got.empty()) {
      ADD_FAILURE() << "no request callback";
      // Nine zeros, the width of a callback row, let the caller index the result after the failure
      // has been recorded.
      got.assign(9, 0);
    }
    return got;
  }
  // Sends the answer to frame n and waits for the request callback.
  std::vector<uint64_t> answer(size_t n, uint8_t type, const bytes& payload) {
    // The reply must carry the sequence number of the request it answers. When one call sends
    // several frames, n has to be the last of them.
    tw_relay_frame f = frame(n);
    peer.send(tw_relay_reply(type, f.seq, payload));
    return request_callback();
  }
  // The event data of a key copied to kData; its size.
  static uint64_t data(uint64_t key, uint32_t size = 0x10000) {
    // Context 1 is the fixture's, the lowest free id at its creation. The result is the number of
    // bytes copied, which tests compare with the size word of the callback.
    return call("sceNpMatching2GetEventData", {1, key, kData, size});
  }
  // Creates a room (on context c, 0 for the fixture's) with self as member 1 and
  // the given others; the join callback.
  std::vector<uint64_t> join_room(const std::vector<bytes>& others, uint16_t owner = 1, uint32_t c = 0,
                                  uint64_t room = 42) {
    guest_fill(kReq, 0, 128);
    guest_write32(kReq + 16, 4);
    // Taken before the call, this is the number of the frame that the call is about to send.
    size_t n = peer.frames().size() + 1;
    EXPECT_EQ(call("sceNpMatching2CreateJoinRoom", {c ? c : ctx, kReq, 0, kReqId}), 0u);
    std::vector<bytes> m = {member_rec(1, 7, "Tester_1", 4000)};
    m.insert(m.end(), others.begin(), others.end());
    return answer(n, 0x90, join_answer(room, 1, owner, 4, {}, m));
  }
  // The signalling callbacks of one event among all.
  static std::vector<std::vector<uint64_t>> signals(const std::vector<std::vector<uint64_t>>& all, uint64_t event) {
    // In a signalling row word 2 is the room, word 3 the member and word 4 the event.
    std::vector<std::vector<uint64_t>> out;
    for (auto& c : all)
      if (c[0] == kSigCb && c[4] == event) out.push_back(c);
    return out;
  }
  // A push answers no request, so it has no sequence number.
  void push(uint8_t type, const bytes& payload) { peer.send(tw_relay_push(type, payload)); }
  // Pumps until a callback to fn arrives; all callbacks of those pumps.
  static std::vector<std::vector<uint64_t>> until(uint32_t fn) {
    std::vector<std::vector<uint64_t>> all;
    tw_wait_until([&] {
      g_np_calls.clear();
      pump();
      // Callbacks of other kinds are kept too, because tests check what came before the awaited
      // one. On a timeout the list is returned as it is, and the caller's count check fails.
      all.insert(all.end(), g_np_calls.begin(), g_np_calls.end());
      for (auto& c : all)
        if (c[0] == fn) return true;
      return false;
    }, 5000);
    return all;
  }
  static std::vector<std::vector<uint64_t>> of(const std::vector<std::vector<uint64_t>>& all, uint32_t fn) {
    std::vector<std::vector<uint64_t>> out;
    for (auto& c : all)
      if (c[0] == fn) out.push_back(c);
    return out;
  }
};

// Built on NpFixture directly, so no relay is set up and the contexts stay offline.
TEST_F(NpFixture, contexts_take_the_lowest_free_id_and_offline_starts_fail) {
  EXPECT_EQ(call("sceNpMatching2CreateContext", {0, kComm, 0, kCtxOut}), np_err(0x80022C01));
  std::string out;
  ASSERT_EQ(call_out("sceNpMatching2Init", {}, &out), 0u);
  EXPECT_EQ(out, "[sceNpMatching2] Init (offline)\n");
  EXPECT_EQ(call("sceNpMatching2Init2"), np_err(0x80022C02));
  put_comm_id(3);
  // The refused call uses up no id: the next create still gets 1.
  EXPECT_EQ(call("sceNpMatching2CreateContext", {0, 0, 0, kCtxOut}), np_err(0x80022C03));
  ASSERT_EQ(call_out("sceNpMatching2CreateContext", {0, kComm, 0, kCtxOut}, &out), 0u);
  EXPECT_EQ(out, "[sceNpMatching2] CreateContext(NPWR12345_03) -> 1\n");
  for (uint16_t id = 2; id <= 8; id++) {
    ASSERT_EQ(call("sceNpMatching2CreateContext", {0, kComm, 0, kCtxOut}), 0u);
    EXPECT_EQ(guest_read16(kCtxOut), id);
  }
  EXPECT_EQ(call("sceNpMatching2CreateContext", {0, kComm, 0, kCtxOut}), np_err(0x80022C04));
  // Id 1 is freed while 2 to 8 stay taken, so the next create has to find the gap at the bottom
  // rather than go on counting.
  EXPECT_EQ(call("sceNpMatching2DestroyContext", {1}), 0u);
  EXPECT_EQ(call("sceNpMatching2DestroyContext", {1}), np_err(0x80022C07));
  EXPECT_EQ(call("sceNpMatching2CreateContext", {0, kComm, 0, kCtxOut}), 0u);
  EXPECT_EQ(guest_read16(kCtxOut), 1u);
  for (uint64_t bad : {0, 9})
    EXPECT_EQ(call("sceNpMatching2ContextStart", {bad}), np_err(0x80022C07)) << bad;

  call("sceNpMatching2RegisterContextCallback", {2, kCtxCb, 0x55});
  // Offline, the start itself returns 0. The failure arrives in the callback, as event 0x6F01 with
  // 0x80022C05, while the requests below return that code directly.
  EXPECT_EQ(call("sceNpMatching2ContextStart", {2}), 0u);
  g_np_calls.clear();
  pump();
  ASSERT_EQ(g_np_calls.size(), 1u);
  EXPECT_EQ(g_np_calls[0], (std::vector<uint64_t>{kCtxCb, 2, 0x6F01, 10, 0x80022C05, 0x55, 0, 0, 0}));
  for (const char* name : {"sceNpMatching2GetServerInfo", "sceNpMatching2CreateJoinRoom", "sceNpMatching2SearchRoom",
                           "sceNpMatching2SignalingGetPingInfo", "sceNpMatching2GetServerIdListLocal"})
    EXPECT_EQ(call(name, {2, kReq, 0, kReqId}), np_err(0x80022C05)) << name;
  // Stopping works even after a failed start, and delivers its own event, 0x6F03.
  EXPECT_EQ(call("sceNpMatching2ContextStop", {2}), 0u);
  g_np_calls.clear();
  pump();
  ASSERT_EQ(g_np_calls.size(), 1u);
  EXPECT_EQ(g_np_calls[0][2], 0x6F03u);
  // Term is called with contexts still open, and Init must then succeed again.
  EXPECT_EQ(call("sceNpMatching2Term"), 0u);
  EXPECT_EQ(call("sceNpMatching2Init"), 0u);
  // sceNp2Init forwards to the NP core and takes "already initialised" as success.
  EXPECT_EQ(call("sceNp2Init", {0x10000, 0}), 0u);
  EXPECT_EQ(call("sceNp2Init", {0x10000, 0}), 0u);
  EXPECT_EQ(call("sceNp2Term"), 0u);
  // With the core already ended, the two names must give the same answer.
  EXPECT_EQ(call("sceNp2Term"), call("sceNpTerm"));
}

TEST_F(Matching, local_requests_store_event_data_that_copies_out_with_guest_pointers) {
  guest_write32(kReqId, 0);
  ASSERT_EQ(call("sceNpMatching2GetWorldInfoList", {ctx, kReq, 0, kReqId}), 0u);
  uint32_t first = guest_read32(kReqId);
  auto cb = request_callback();
  ASSERT_FALSE(cb.empty());
  // The key in cb[4] is compared with itself because its value is not fixed here; the other words
  // are, including the data size of 68.
  EXPECT_EQ(cb, (std::vector<uint64_t>{kReqCb, ctx, first, 0x0002, cb[4], 0, 68, 0x7B, 0}));
  uint64_t key = cb[4];
  guest_fill(kData, 0xEE, 128);
  ASSERT_EQ(data(key), 68u);
  // The stored word is the offset 8. It is turned into a guest address during the copy, so it
  // depends on the destination buffer.
  EXPECT_EQ(guest_read32(kData), kData + 8);  // relocated
  EXPECT_EQ(guest_read32(kData + 4), 1u);
  EXPECT_EQ(guest_read32(kData + 8), 1u);
  EXPECT_EQ(guest_read8(kData + 68), 0xEE);
  // The same key again: the same bytes. A buffer of 3 bytes: the pointer word stays an offset.
  ASSERT_EQ(data(key), 68u);
  EXPECT_EQ(guest_read32(kData), kData + 8);
  guest_fill(kData, 0xEE, 8);
  ASSERT_EQ(data(key, 3), 3u);
  // The unrelocated offset is 00 00 00 08. Three bytes of it are copied and the fourth keeps the
  // fill, which gives 00 00 00 EE.
  EXPECT_EQ(guest_read32(kData), 0x000000EEu);
  EXPECT_EQ(call("sceNpMatching2GetEventData", {ctx, key, 0, 16}), np_err(0x80022C03));
  EXPECT_EQ(call("sceNpMatching2GetEventData", {ctx, key + 1, kData, 16}), np_err(0x80022C08));

  // A second context's request takes the next id; the ids run on across Term and Init.
  uint32_t second = create();
  ASSERT_EQ(call("sceNpMatching2ContextStart", {second}), 0u);
  ASSERT_EQ(call("sceNpMatching2GetServerInfo", {second, kReq, 0, kReqId}), 0u);
  // Request ids form one sequence shared by the contexts, not one per context.
  EXPECT_EQ(guest_read32(kReqId), first + 1);
  call("sceNpMatching2Term");
  call("sceNpMatching2Init");
  uint32_t third = create();
  call("sceNpMatching2ContextStart", {third});
  // No callback in the option parameter: completes, stores, logs the lack.
  guest_write64(kOpt, 0);
  std::string out;
  ASSERT_EQ(call_out("sceNpMatching2GetServerInfo", {third, kReq, kOpt, kReqId}, &out), 0u);
  EXPECT_EQ(guest_read32(kReqId), first + 2);
  EXPECT_NE(out.find("event 0x0001 err 0x00000000, 4 bytes (no callback)"), std::string::npos) << out;
  // A null list is allowed and gives the number of servers, 1, without writing.
  EXPECT_EQ(call("sceNpMatching2GetServerIdListLocal", {third, 0, 0}), 1u);
  guest_write16(kList, 0);
  EXPECT_EQ(call("sceNpMatching2GetServerIdListLocal", {third, kList, 4}), 1u);
  EXPECT_EQ(guest_read16(kList), 1u);

  // 64 keys later the first key's slot holds another event.
  for (int i = 0; i < 64; i++) call("sceNpMatching2CreateServerContext", {ctx, kReq, 0, 0});  // no data
  // The world list took one key and the two server info requests took two more. With these 61 that
  // makes 64, so the first event is still held; one more request reuses its slot. The ids and the
  // store both outlive the Term above.
  for (int i = 0; i < 61; i++) call("sceNpMatching2GetServerInfo", {ctx, kReq, 0, 0});
  EXPECT_EQ(data(key), 68u);
  call("sceNpMatching2GetServerInfo", {ctx, kReq, 0, 0});
  EXPECT_EQ(data(key), np_err(0x80022C08));
}

TEST_F(Matching, room_requests_carry_their_payloads_byte_for_byte) {
  // CreateJoinRoom: 300 slots send 255; a doubled integer id keeps the second value;
  // a 400-byte binary value is cut to 256.
  guest_fill(kReq, 0, 128);
  guest_write32(kReq + 16, 300);
  guest_write32(kReq + 20, 0xA1B2C3D4);
  guest_fill(kList, 0, 64);
  // Integer attributes are 8 bytes apart in guest memory, with the id at 0 and the value at 4. The
  // same id appears twice on purpose.
  guest_write16(kList, 0x4C);
  guest_write32(kList + 4, 1);
  guest_write16(kList + 8, 0x4C);
  guest_write32(kList + 12, 2);
  guest_write32(kReq + 32, kList);
  guest_write32(kReq + 36, 2);
  guest_fill(kBin, 'b', 400);
  guest_fill(kList2, 0, 64);
  guest_write16(kList2, 0x54);
  // A binary attribute holds the id, then a data pointer at 4 and a length at 8.
  guest_write32(kList2 + 4, kBin);
  guest_write32(kList2 + 8, 400);
  guest_write32(kReq + 92, kList2);
  guest_write32(kReq + 96, 1);
  ASSERT_EQ(call("sceNpMatching2CreateJoinRoom", {ctx, kReq, 0, kReqId}), 0u);
  tw_relay_frame f = frame(2);
  EXPECT_EQ(f.type, 16);
  // The payload starts with the slot byte and the big-endian flags. Three blocks follow: the
  // external attributes, an empty one and the member's binary attributes.
  bytes ext, mem, want = {255, 0xA1, 0xB2, 0xC3, 0xD4};
  wire_int(ext, 0x4C, 2);
  wire_bin(mem, 0x54, std::string(256, 'b'));
  block(want, ext);
  block(want, {});
  block(want, mem);
  EXPECT_EQ(f.payload, want);

  // A list outside the guest space: refused before anything is sent or counted.
  guest_write32(kReqId, 0);
  // The count is still 2, so the list needs 16 bytes: 0xFFFFFFF8 + 16 passes the top of the 32-bit
  // space.
  guest_write32(kReq + 32, 0xFFFFFFF8);
  EXPECT_EQ(call("sceNpMatching2CreateJoinRoom", {ctx, kReq, 0, kReqId}), np_err(0x80022C03));
  EXPECT_EQ(call("sceNpMatching2JoinRoom", {ctx, 0xFFFFFFF8, 0, kReqId}), np_err(0x80022C03));
  EXPECT_EQ(guest_read32(kReqId), 0u);

  // Frame 2 is still waiting for its answer, since the refused calls sent nothing. Answering it
  // puts the context into room 42, which the steps below need.
  auto cb = answer(2, 0x90, join_answer(42, 1, 1, 4, {}, {member_rec(1, 7, "Tester_1", 4000)}));
  ASSERT_FALSE(cb.empty());
  EXPECT_EQ(cb[5], 0u);

  // SetRoomDataInternal with a flag mask: kind 2 with the new flags, then kind 1.
  guest_fill(kReq, 0, 64);
  // The room id in kReq is zero here, yet the frames carry 42: it comes from the context's current
  // room. The words 0xF and 3 set the low bits to 3 and keep the old 0x10, which gives 0x13.
  guest_write32(kReq + 8, 0x0000000F);
  guest_write32(kReq + 12, 0x00000003);
  ASSERT_EQ(call("sceNpMatching2SetRoomDataInternal", {ctx, kReq, 0, kReqId}), 0u);
  tw_relay_frame flags = frame(3), data_frame = frame(4);
  EXPECT_EQ(flags.type, 20);
  EXPECT_EQ(flags.payload, cat(room_head(42), {2, 0, 4, 0, 0, 0, 0x13}));
  EXPECT_EQ(data_frame.payload, cat(room_head(42), {1, 0, 0}));
  // The call sent two frames, and the answer to the second one completes it.
  cb = answer(4, 0x93, {});
  EXPECT_EQ(cb[5], 0u);
  auto room = of(seen, kRoomCb);
  ASSERT_EQ(room.size(), 1u);
  EXPECT_EQ(room[0][3], 0x1106u);
  ASSERT_EQ(data(room[0][4]), room[0][6]);
  // The event data holds pointers to the flag words, not the flags themselves, hence the double
  // read.
  EXPECT_EQ(guest_read32(guest_read32(kData + 4)), 0x13u);  // new flags
  EXPECT_EQ(guest_read32(guest_read32(kData + 8)), 0x10u);  // previous
  EXPECT_EQ(guest_read32(kData + 28), 0u);                  // binary not changed

  // SendRoomMessage: cast type 2 sends one message per member id; 1 one; others to 0.
  guest_write_bytes(kBin, "hi", 2);
  struct {
    uint8_t cast;
    std::vector<uint16_t> dests;
  } cases[] = {{2, {2, 3, 4}}, {1, {3}}, {7, {0}}};
  size_t n = 5;
  for (auto& c : cases) {
    guest_fill(kReq, 0, 64);
    guest_write64(kReq, 42);
    guest_write8(kReq + 8, c.cast);
    if (c.cast == 2) {
      for (size_t i = 0; i < c.dests.size(); i++) guest_write16(kList + 2 * i, c.dests[i]);
      guest_write32(kReq + 12, kList);
      guest_write32(kReq + 16, uint32_t(c.dests.size()));
    } else {
      // For the other cast types a single member id takes the place of the list pointer. Type 7
      // has a 3 here too, but its message goes to destination 0.
      guest_write16(kReq + 12, 3);
    }
    guest_write32(kReq + 20, kBin);
    guest_write32(kReq + 24, 2);
    ASSERT_EQ(call("sceNpMatching2SendRoomMessage", {ctx, kReq, 0, kReqId}), 0u) << int(c.cast);
    for (uint16_t d : c.dests) {
      tw_relay_frame m = frame(n++);
      EXPECT_EQ(m.type, 21);
      EXPECT_EQ(m.payload, cat(room_head(42), {uint8_t(d >> 8), uint8_t(d), 0, 2, 'h', 'i'})) << int(c.cast);
    }
    // However many frames went out, the request is finished by one answer, to the last of them.
    cb = answer(n - 1, 0x93, {});
    EXPECT_EQ(cb[3], 0x0108u);
  }
  // Cast type 2 without a list: 0, nothing sent, no request id.
  guest_write32(kReqId, 0x5A5A5A5A);
  guest_write8(kReq + 8, 2);
  guest_write32(kReq + 12, 0);
  EXPECT_EQ(call("sceNpMatching2SendRoomMessage", {ctx, kReq, 0, kReqId}), 0u);
  EXPECT_EQ(guest_read32(kReqId), 0x5A5A5A5Au);
  guest_write32(kReq + 24, 65281);
  guest_write8(kReq + 8, 1);
  EXPECT_EQ(call("sceNpMatching2SendRoomMessage", {ctx, kReq, 0, kReqId}), np_err(0x80022C03));

  // Kick and leave.
  guest_write64(kReq, 42);
  guest_write16(kReq + 8, 3);
  ASSERT_EQ(call("sceNpMatching2KickoutRoomMember", {ctx, kReq, 0, kReqId}), 0u);
  f = frame(n++);
  EXPECT_EQ(f.type, 22);
  EXPECT_EQ(f.payload, cat(room_head(42), {0, 3}));
  // Error replies carry a 32-bit code: relay code 2 reaches the callback as 0x80022B13, with no
  // event data.
  cb = answer(n - 1, 0x8F, {0, 0, 0, 2});
  EXPECT_EQ(cb[5], 0x80022B13u);
  EXPECT_EQ(cb[6], 0u);
}

TEST_F(Matching, a_join_answer_reads_back_as_the_room_with_its_members) {
  bytes attrs;
  wire_bin(attrs, 0x5A, "xyz");
  auto cb = join_room({member_rec(2, 8, "Second", 4001, attrs), member_rec(3, 9, "Third", 4002)});
  ASSERT_FALSE(cb.empty());
  EXPECT_EQ(cb[3], 0x0101u);
  EXPECT_EQ(cb[5], 0u);
  ASSERT_EQ(data(cb[4]), cb[6]);
  uint32_t rec = guest_read32(kData);
  // The first word is a relocated pointer to the room record, which follows eight bytes in.
  EXPECT_EQ(rec, kData + 8);
  EXPECT_EQ(guest_read16(rec), 1u);
  EXPECT_EQ(guest_read32(rec + 4), 1u);
  EXPECT_EQ(guest_read64(rec + 16), 42u);
  EXPECT_EQ(guest_read32(rec + 32), 4u);
  EXPECT_EQ(guest_read32(rec + 40), 3u);
  EXPECT_EQ(guest_read32(rec + 60), 0x10u);
  EXPECT_EQ(guest_read32(rec + 64), 0u);
  // The members form a linked list whose next pointer is the first word of a record. The loop
  // expects them in wire order and a zero after the third.
  uint32_t m = guest_read32(rec + 36);
  // Own and owner point into that same list. Both are the first record, because join_room names
  // member 1 as the owner by default.
  EXPECT_EQ(guest_read32(rec + 44), m);  // own
  EXPECT_EQ(guest_read32(rec + 48), m);  // owner
  const char* names[] = {"Tester_1", "Second", "Third"};
  for (int i = 0; i < 3; i++) {
    ASSERT_GT(m, kData) << i;
    EXPECT_EQ(np_guest_text(m + 4, 36), names[i]);
    EXPECT_EQ(np_guest_text(guest_read32(m + 40), 48), names[i]);
    EXPECT_EQ(guest_read32(m + 44), guest_read32(m + 40) + 48);  // the avatar block
    // The join time is in microseconds but falls on a whole second.
    EXPECT_EQ(guest_read64(m + 48) % 1000000, 0u);
    EXPECT_GT(guest_read64(m + 48), 1600000000ull * 1000000);
    EXPECT_EQ(guest_read16(m + 56), i + 1);
    // Bit 0x80000000 marks the owner, here the first member alone.
    EXPECT_EQ(guest_read32(m + 60), i == 0 ? 0x80000000u : 0);
    EXPECT_EQ(guest_read8(m + 72), 2u);
    EXPECT_EQ(guest_read32(m + 80), i == 1 ? 1u : 0);
    if (i == 1) {
      uint32_t e = guest_read32(m + 76);
      EXPECT_EQ(guest_read16(e), 0x5Au);
      EXPECT_EQ(guest_read32(e + 8), 3u);
      EXPECT_EQ(np_guest_text(guest_read32(e + 4), 3), "xyz");
    }
    m = guest_read32(m);
  }
  EXPECT_EQ(m, 0u);

  // Two others, two 0x5102 at the next pump (delay 0), none for the own member.
  auto ev = until(kSigCb);
  auto sig = of(ev, kSigCb);
  ASSERT_EQ(sig.size(), 2u);
  // The row reads: callback, context, room, member, event, error, argument and two zeros.
  EXPECT_EQ(sig[0], (std::vector<uint64_t>{kSigCb, ctx, 42, 2, 0x5102, 0, 0x7A, 0, 0}));
  EXPECT_EQ(sig[1][3], 3u);

  // The connection status of a member of this room and of another room.
  constexpr uint32_t kSt = 0x30002000, kAd = 0x30002004, kPo = 0x30002008;
  EXPECT_EQ(call("sceNpMatching2SignalingGetConnectionStatus", {ctx, 42, 3, kSt, kAd, kPo}), 0u);
  EXPECT_EQ(guest_read32(kSt), 2u);
  EXPECT_EQ(guest_read32(kAd), 0x7F000001u);
  // Address and port are those from Third's record in the join answer. Asking for room 43 still
  // returns 0, but the three outputs are zeroed.
  EXPECT_EQ(guest_read16(kPo), 4002u);
  EXPECT_EQ(call("sceNpMatching2SignalingGetConnectionStatus", {ctx, 43, 3, kSt, kAd, kPo}), 0u);
  EXPECT_EQ(guest_read32(kSt), 0u);
  EXPECT_EQ(guest_read32(kAd), 0u);
  EXPECT_EQ(guest_read16(kPo), 0u);
  // Ping info with no request parameter reports the current room.
  ASSERT_EQ(call("sceNpMatching2SignalingGetPingInfo", {ctx, 0, 0, kReqId}), 0u);
  cb = request_callback();
  ASSERT_EQ(data(cb[4]), 24u);
  EXPECT_EQ(guest_read64(kData + 8), 42u);
  EXPECT_EQ(guest_read32(kData + 16), 30000u);
}

TEST_F(Matching, pushes_bring_the_room_up_to_date) {
  ASSERT_FALSE(join_room({member_rec(2, 8, "Second", 4001)}, 2).empty());
  // Lets the 0x5102 for member 2 arrive before the pushes begin.
  until(kSigCb);
  // A member joins.
  push(0xA1, cat(room_head(42), member_rec(3, 9, "Third", 4002)));
  auto ev = until(kRoomCb);
  auto room = of(ev, kRoomCb);
  ASSERT_EQ(room.size(), 1u);
  EXPECT_EQ(room[0][3], 0x1101u);
  ASSERT_EQ(data(room[0][4]), room[0][6]);
  EXPECT_EQ(guest_read8(kData + 4), 0u);
  EXPECT_EQ(np_guest_text(guest_read32(kData) + 4, 36), "Third");

  // The owner leaves naming member 1: 0x5101 for it, then 0x1102, then 0x1105 {2, 1, 1}.
  push(0xA2, cat(room_head(42), {0, 2, 0, 1}));
  ev = until(kRoomCb);
  // The leave and the owner change are two callbacks and may come in different pumps, so this goes
  // on until both are there.
  tw_wait_until([&] {
    g_np_calls.clear();
    pump();
    ev.insert(ev.end(), g_np_calls.begin(), g_np_calls.end());
    return of(ev, kRoomCb).size() >= 2;
  }, 5000);
  room = of(ev, kRoomCb);
  ASSERT_EQ(room.size(), 2u);
  EXPECT_EQ(room[0][3], 0x1102u);
  ASSERT_EQ(data(room[0][4]), room[0][6]);
  EXPECT_EQ(guest_read8(kData + 4), 1u);
  EXPECT_EQ(guest_read32(guest_read32(kData) + 60), 0x80000000u);  // it was the owner
  EXPECT_EQ(room[1][3], 0x1105u);
  ASSERT_EQ(data(room[1][4]), 28u);
  EXPECT_EQ(guest_read16(kData), 2u);
  // The 28-byte record starts with the previous owner, 2, and then the new one, 1.
  EXPECT_EQ(guest_read16(kData + 2), 1u);
  EXPECT_EQ(guest_read8(kData + 4), 1u);
  auto sig = signals(ev, 0x5101);
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0][3], 2u);
  // A member not in the list, a push for another room, a short push: nothing.
  push(0xA2, cat(room_head(42), {0, 9, 0, 9}));
  push(0xA2, cat(room_head(43), {0, 3, 0, 3}));
  // Three bytes cannot even hold the room id.
  push(0xA1, {0, 0, 0});
  // Data changes: kind 0 quietly, kind 1 with binary changed.
  bytes ext, in;
  wire_int(ext, 0x4C, 5);
  bytes kind0 = cat(room_head(42), {0});
  tw_put_be16(kind0, uint16_t(ext.size()));
  push(0xA3, cat(kind0, ext));
  wire_bin(in, 0x57, "ab");
  bytes kind1 = cat(room_head(42), {1});
  tw_put_be16(kind1, uint16_t(in.size()));
  push(0xA3, cat(kind1, in));
  ev = until(kRoomCb);
  room = of(ev, kRoomCb);
  // One room event in total proves that the four pushes before the last one raised none.
  ASSERT_EQ(room.size(), 1u);
  EXPECT_EQ(room[0][3], 0x1106u);
  ASSERT_EQ(data(room[0][4]), room[0][6]);
  // The flag pointer is null because just the binary data changed.
  EXPECT_EQ(guest_read32(kData + 4), 0u);
  EXPECT_EQ(guest_read32(kData + 32), 1u);
  // The word at 28 leads to an array of pointers, so reaching the element takes two reads.
  uint32_t elem = guest_read32(guest_read32(kData + 28));
  EXPECT_EQ(guest_read16(elem), 0x57u);
  EXPECT_EQ(np_guest_text(guest_read32(elem + 4), 2), "ab");
  // The next SetRoomDataExternal sends the pushed attribute with its own.
  guest_fill(kReq, 0, 64);
  guest_write16(kList, 0x4D);
  guest_write32(kList + 4, 6);
  guest_write32(kReq + 8, kList);
  guest_write32(kReq + 12, 1);
  size_t before = peer.frames().size();
  ASSERT_EQ(call("sceNpMatching2SetRoomDataExternal", {ctx, kReq, 0, kReqId}), 0u);
  tw_relay_frame f = frame(before + 1);
  // The order matters: the attribute pushed by the relay, 0x4C, comes first and the new 0x4D after
  // it. The quiet kind 0 push was therefore stored.
  wire_int(ext, 0x4D, 6);
  bytes want = cat(room_head(42), {0});
  tw_put_be16(want, uint16_t(ext.size()));
  EXPECT_EQ(f.payload, cat(want, ext));

  // A room message to everyone: cast type 4, the own id as destination.
  push(0xA4, cat(room_head(42), {0, 3, 0, 0, 0, 3, 'y', 'o', '!'}));
  ev = until(kMsgCb);
  auto msg = of(ev, kMsgCb);
  ASSERT_EQ(msg.size(), 1u);
  EXPECT_EQ(msg[0][1], ctx);
  EXPECT_EQ(msg[0][3], 3u);
  EXPECT_EQ(msg[0][4], 0x2102u);
  // Message rows are laid out differently: the event is word 4, the key word 5 and the size word
  // 7, one further than in room rows.
  ASSERT_EQ(data(msg[0][5]), msg[0][7]);
  EXPECT_EQ(guest_read8(kData + 1), 4u);
  EXPECT_EQ(guest_read16(guest_read32(kData + 4)), 1u);
  EXPECT_EQ(np_guest_text(guest_read32(kData + 8), 36), "Third");
  EXPECT_EQ(np_guest_text(guest_read32(kData + 12), 3), "yo!");
  EXPECT_EQ(guest_read32(kData + 16), 3u);

  // Put out of the room: 0x5101 for the others, 0x1103; then pushes reach nothing.
  push(0xA5, room_head(42));
  ev = until(kRoomCb);
  room = of(ev, kRoomCb);
  ASSERT_EQ(room.size(), 1u);
  EXPECT_EQ(room[0][3], 0x1103u);
  ASSERT_EQ(data(room[0][4]), 28u);
  EXPECT_EQ(guest_read8(kData), 2u);
  sig = signals(ev, 0x5101);
  ASSERT_EQ(sig.size(), 1u);
  // Member 2 has already left, so member 3 is the only other one still to be reported.
  EXPECT_EQ(sig[0][3], 3u);
  // The context no longer has a current room, so the request is refused before anything can be
  // sent.
  EXPECT_EQ(call("sceNpMatching2SetRoomDataExternal", {ctx, kReq, 0, kReqId}), np_err(0x80022C03));
}

TEST_F(Matching, leaving_answers_with_the_room_id_whatever_the_relay_says) {
  // The long delay keeps the 0x5102 notices pending while members leave, so the test can check
  // that leaving cancels them.
  setenv("PS3_NP_SIGNALING_DELAY_MS", "60000", 1);
  env_cache_reset();
  ASSERT_FALSE(join_room({member_rec(2, 8, "Second", 4001), member_rec(3, 9, "Third", 4002)}).empty());
  // Member 3 leaves before its delay: 0x5101 only.
  push(0xA2, cat(room_head(42), {0, 3, 0, 1}));
  auto ev = until(kSigCb);
  guest_write64(kReq, 42);
  ASSERT_EQ(call("sceNpMatching2LeaveRoom", {ctx, kReq, 0, kReqId}), 0u);
  tw_relay_frame f = frame(3);
  EXPECT_EQ(f.type, 19);
  EXPECT_EQ(f.payload, room_head(42));
  // The relay refuses the leave. The callback carries the error and still delivers eight bytes
  // with the room id.
  peer.send(tw_relay_reply(0x8F, f.seq, {0, 0, 0, 2}));
  auto more = until(kReqCb);
  ev.insert(ev.end(), more.begin(), more.end());
  auto cb = of(ev, kReqCb);
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(cb[0][5], 0x80022B13u);
  EXPECT_EQ(cb[0][6], 8u);
  ASSERT_EQ(data(cb[0][4]), 8u);
  EXPECT_EQ(guest_read64(kData), 42u);
  // Past the 60-second delay, a notice that had not been cancelled would now come due.
  net_clock_advance_ms(61000);
  more = callbacks();
  ev.insert(ev.end(), more.begin(), more.end());
  auto sig = of(ev, kSigCb);
  ASSERT_EQ(sig.size(), 2u);  // 3 left, then 2 at the leave; no 0x5102 at all
  EXPECT_EQ(sig[0][3], 3u);
  EXPECT_EQ(sig[1][3], 2u);
  for (auto& s : sig) EXPECT_EQ(s[4], 0x5101u);
}

TEST_F(Matching, the_seventeenth_pending_notice_is_dropped) {
  setenv("PS3_NP_SIGNALING_DELAY_MS", "1000", 1);
  env_cache_reset();
  std::vector<bytes> others;
  // Ids 2 to 16 are fifteen others, who with the own member 1 make sixteen.
  for (uint16_t id = 2; id <= 16; id++) others.push_back(member_rec(id, 100 + id, "M", 5000));
  ASSERT_FALSE(join_room(others).empty());  // 15 notices
  uint32_t second = create();
  ASSERT_EQ(call("sceNpMatching2ContextStart", {second}), 0u);
  // Two more others in another room: the table takes one of them.
  ASSERT_FALSE(join_room({member_rec(2, 50, "A", 5000), member_rec(3, 51, "B", 5000)}, 1, second, 43).empty());
  EXPECT_TRUE(signals(callbacks(), 0x5102).empty());  // not due yet
  net_clock_advance_ms(1500);
  auto sig = signals(callbacks(), 0x5102);
  // Fifteen notices from the first room leave space for one more. The table is shared between
  // contexts, so member 2 of the second room gets the last place and member 3 none.
  ASSERT_EQ(sig.size(), 16u);
  EXPECT_EQ(sig[15][1], second);
  EXPECT_EQ(sig[15][3], 2u);
}

TEST_F(Matching, join_answers_cut_at_every_offset_fail_cleanly) {
  bytes attrs;
  wire_int(attrs, 0x4C, 1);
  bytes full = join_answer(42, 1, 1, 4, attrs, {member_rec(1, 7, "Tester_1", 4000, attrs)});
  size_t n = 2;
  // The last pass sends the whole answer, 67 bytes here, to show that the cuts are what made the
  // others fail.
  for (size_t cut = 0; cut <= full.size(); cut++) {
    guest_fill(kReq, 0, 128);
    ASSERT_EQ(call("sceNpMatching2JoinRoom", {ctx, kReq, 0, kReqId}), 0u);
    auto cb = answer(n++, 0x90, bytes(full.begin(), full.begin() + long(cut)));
    ASSERT_FALSE(cb.empty()) << cut;
    if (cut < full.size()) {
      EXPECT_EQ(cb[5], 0x80022B01u) << cut;
      EXPECT_EQ(cb[6], 0u) << cut;
      // A failed join must leave no current room behind, so a room request is still refused.
      EXPECT_EQ(call("sceNpMatching2SetRoomDataExternal", {ctx, kReq, 0, kReqId}), np_err(0x80022C03)) << cut;
    } else {
      EXPECT_EQ(cb[5], 0u);
    }
  }
  // Twenty members: sixteen taken.
  std::vector<bytes> many;
  for (uint16_t id = 1; id <= 20; id++) many.push_back(member_rec(id, id, "P", 1));
  ASSERT_EQ(call("sceNpMatching2JoinRoom", {ctx, kReq, 0, kReqId}), 0u);
  auto cb = answer(n++, 0x90, join_answer(42, 1, 1, 20, {}, many));
  ASSERT_EQ(data(cb[4]), cb[6]);
  // The answer claims and carries twenty members, but the stored room stops at sixteen.
  EXPECT_EQ(guest_read32(guest_read32(kData) + 40), 16u);
  // Cut pushes are dropped; a complete one still lands afterwards.
  bytes message = cat(room_head(42), {0, 2, 0, 0, 0, 3, 'y', 'o', '!'});
  bytes attrs2;
  wire_bin(attrs2, 0x57, "ab");
  bytes data_push = cat(room_head(42), {1, 0, uint8_t(attrs2.size())});
  struct {
    uint8_t type;
    bytes payload;
  } pushes[] = {{0xA1, cat(room_head(42), member_rec(3, 30, "Late", 1))},
                {0xA2, cat(room_head(42), {0, 2, 0, 3})},
                {0xA3, cat(data_push, attrs2)},
                {0xA4, message},
                {0xA5, {}}};
  for (auto& p : pushes)
    for (size_t cut = 0; cut < p.payload.size(); cut++) push(p.type, bytes(p.payload.begin(), p.payload.begin() + long(cut)));
  push(0xA5, {0, 0, 0, 0, 0, 0, 0, 43});  // another room
  push(0xA4, message);
  // The complete message is pushed last, so its arrival means that the cut pushes before it have
  // been passed over. There must be no room event and no 0x5101.
  auto ev = until(kMsgCb);
  EXPECT_EQ(of(ev, kRoomCb).size(), 0u);
  EXPECT_EQ(of(ev, kMsgCb).size(), 1u);
  EXPECT_TRUE(signals(ev, 0x5101).empty());
}

// A search answer room: id, owner, members, slots, flags, attributes.
bytes search_room(uint64_t id, const char* owner, uint8_t members, uint8_t slots, uint32_t flags, const bytes& attrs) {
  // A search record is 32 bytes plus its attributes. The owner field has no terminator when the
  // name fills all 16 bytes, as "SixteenCharsLong" does.
  bytes b = room_head(id);
  char o[16] = {};
  std::strncpy(o, owner, 16);
  b.insert(b.end(), o, o + 16);
  b.push_back(members);
  b.push_back(slots);
  tw_put_be32(b, flags);
  block(b, attrs);
  return b;
}

TEST_F(Matching, search_filters_and_pages_the_relays_rooms) {
  bytes answer_bytes = {0, 0, 0, 5};
  for (uint32_t i = 1; i <= 5; i++) {
    bytes a;
    wire_int(a, 0x4C, i);
    wire_bin(a, 0x54, "n" + std::to_string(i));
    wire_bin(a, 0x55, "o");
    // Room 105 has 4 of its 4 places taken and is the only full one.
    answer_bytes = cat(answer_bytes, search_room(100 + i, "SixteenCharsLong", uint8_t(i == 5 ? 4 : 1), 4, 0x100, a));
  }
  struct filter {
    uint8_t op;
    uint16_t id;
    uint32_t value;
  };
  // In each case total counts the matches before paging: start 3 with size 2 lists 103 and 104 out
  // of 5. Filters are combined: A < 2 leaves only room 101, A != 1 removes it, and the total is 0.
  // Excluding full rooms drops 105.
  struct {
    const char* name;
    uint32_t start, size, mask, value;
    std::vector<filter> filters;
    uint32_t total;
    std::vector<uint64_t> listed;
  } cases[] = {
      {"start 0 is 1", 0, 10, 0, 0, {}, 5, {101, 102, 103, 104, 105}},
      {"paging", 3, 2, 0, 0, {}, 5, {103, 104}},
      {"size 0", 1, 0, 0, 0, {}, 5, {}},
      {"full rooms excluded", 1, 10, 0x20000000, 0, {}, 4, {101, 102, 103, 104}},
      {"A >= 3", 1, 10, 0, 0, {{6, 0x4C, 3}}, 3, {103, 104, 105}},
      {"A < 2 and A != 1", 1, 10, 0, 0, {{3, 0x4C, 2}, {2, 0x4C, 1}}, 0, {}},
      {"missing id", 1, 10, 0, 0, {{1, 0x99, 1}}, 0, {}},
      {"binary id", 1, 10, 0, 0, {{1, 0x54, 1}}, 0, {}},
      {"operator 7 passes", 1, 10, 0, 0, {{7, 0x4C, 0}, {0, 0x4C, 9}}, 5, {101, 102, 103, 104, 105}},
  };
  size_t n = 2;
  for (auto& c : cases) {
    guest_fill(kReq, 0, 64);
    guest_write32(kReq + 16, c.start);
    guest_write32(kReq + 20, c.size);
    guest_write32(kReq + 24, c.mask);
    guest_write32(kReq + 28, c.value);
    for (size_t i = 0; i < c.filters.size(); i++) {
      // Filters are 12 bytes apart, with the operator at 0, the attribute id at 4 and the value at
      // 8.
      guest_write8(kList + 12 * i, c.filters[i].op);
      guest_write16(kList + 12 * i + 4, c.filters[i].id);
      guest_write32(kList + 12 * i + 8, c.filters[i].value);
    }
    guest_write32(kReq + 32, kList);
    guest_write32(kReq + 36, uint32_t(c.filters.size()));
    // The wanted ids mix integer and binary attributes, and 0x4C is listed twice, which yields two
    // integer entries.
    uint16_t wanted[] = {0x55, 0x4C, 0x54, 0x4C};
    for (int i = 0; i < 4; i++) guest_write16(kList2 + 2 * i, wanted[i]);
    guest_write32(kReq + 48, kList2);
    guest_write32(kReq + 52, 4);
    ASSERT_EQ(call("sceNpMatching2SearchRoom", {ctx, kReq, 0, kReqId}), 0u) << c.name;
    tw_relay_frame f = frame(n);
    EXPECT_EQ(f.type, 17);
    // The relay is asked for 100 rooms whatever the range and filters say. Both are applied to its
    // answer locally, so one scripted answer serves all the cases.
    EXPECT_EQ(f.payload, (bytes{0, 0, 0, 100}));
    auto cb = answer(n++, 0x91, answer_bytes);
    ASSERT_FALSE(cb.empty()) << c.name;
    EXPECT_EQ(cb[3], 0x0106u);
    ASSERT_EQ(data(cb[4]), cb[6]) << c.name;
    // A start of 0 is treated and reported as 1.
    EXPECT_EQ(guest_read32(kData), c.start ? c.start : 1) << c.name;
    EXPECT_EQ(guest_read32(kData + 4), c.total) << c.name;
    EXPECT_EQ(guest_read32(kData + 8), c.listed.size()) << c.name;
    uint32_t r = guest_read32(kData + 12);
    for (uint64_t id : c.listed) {
      ASSERT_NE(r, 0u) << c.name;
      EXPECT_EQ(guest_read64(r + 24), id) << c.name;
      uint16_t members = id == 105 ? 4 : 1;
      EXPECT_EQ(guest_read16(r + 32), 4 - members) << c.name;
      EXPECT_EQ(guest_read16(r + 38), members);
      // The relay sent 0x100 for all five rooms; 0x20000000 is added locally when no place is
      // free.
      EXPECT_EQ(guest_read32(r + 60), id == 105 ? 0x20000100u : 0x100u);
      EXPECT_EQ(np_guest_text(guest_read32(r + 48), 36), "SixteenCharsLong");
      EXPECT_EQ(guest_read32(r + 68), 2u);  // 0x4C asked twice
      EXPECT_EQ(guest_read32(guest_read32(r + 64) + 4), uint32_t(id - 100));
      EXPECT_EQ(guest_read32(r + 76), 1u);
      EXPECT_EQ(np_guest_text(guest_read32(guest_read32(r + 72) + 4), 2), "n" + std::to_string(id - 100));
      EXPECT_EQ(guest_read32(r + 84), 1u);
      r = guest_read32(r);
    }
    EXPECT_EQ(r, 0u) << c.name;
  }
  // Relay errors reach the callback without data; cut answers list what is whole.
  guest_fill(kReq, 0, 64);
  guest_write32(kReq + 20, 10);
  // A relay code is translated, while a cut code, a cut answer and a reply of the wrong type all
  // end as 0x80022B01.
  struct {
    uint8_t type;
    bytes payload;
    uint32_t error;
  } errors[] = {{0x8F, {0, 0, 0, 3}, 0x80022B19}, {0x8F, {0, 0}, 0x80022B01}, {0x91, {0, 0}, 0x80022B01},
                {0x93, {}, 0x80022B01}};
  for (auto& e : errors) {
    ASSERT_EQ(call("sceNpMatching2SearchRoom", {ctx, kReq, 0, kReqId}), 0u);
    auto cb = answer(n++, e.type, e.payload);
    EXPECT_EQ(cb[5], e.error);
    EXPECT_EQ(cb[6], 0u);
  }
  for (size_t cut = 4; cut < answer_bytes.size(); cut++) {
    ASSERT_EQ(call("sceNpMatching2SearchRoom", {ctx, kReq, 0, kReqId}), 0u);
    auto cb = answer(n++, 0x91, bytes(answer_bytes.begin(), answer_bytes.begin() + long(cut)));
    ASSERT_EQ(cb[5], 0u) << cut;
    ASSERT_EQ(data(cb[4]), cb[6]);
    // A room here takes 52 bytes, a 32-byte record and 20 of attributes. A cut at 60 leaves 56
    // bytes after the count word, so one room is whole and the total is 1, although the header
    // still says five.
    EXPECT_EQ(guest_read32(kData + 4), (cut - 4) / ((answer_bytes.size() - 4) / 5)) << cut;
  }
  // A lost connection fails the pending search.
  ASSERT_EQ(call("sceNpMatching2SearchRoom", {ctx, kReq, 0, kReqId}), 0u);
  // Waits until the request has reached the peer, so that the connection is lost while the search
  // is pending.
  frame(n);
  peer.cut();
  auto cb = request_callback();
  ASSERT_FALSE(cb.empty());
  EXPECT_EQ(cb[5], 0x80022C06u);
}

}  // namespace
