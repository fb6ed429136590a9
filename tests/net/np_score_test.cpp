// Scores through the relay against the scripted peer: request payloads byte for
// byte, replies into the guest's rank and comment arrays, late replies after an
// abort or a reuse of the transaction, cut replies, and the offline path.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "net/net_clock.h"
#include "net/net_services.h"
#include "tests/net/net_test_util.h"
#include "tests/net/np_test_util.h"

namespace {

// Drives the sceNpScore firmware calls by name, with a scripted peer in the relay's place. A
// request leaves a transaction as one frame, which the test reads back; the reply sent under that
// frame's sequence number then fills guest memory and sets the transaction's result. Frames are
// counted over the whole test, and one precedes the first request, so that request is frame 2.
// NpScore brings up the peer, NP and the score library in that order, while NpScoreOffline leaves
// the relay out. Guest arrays are filled with 0xEE beforehand, so that a stray write shows.
constexpr uint32_t kStack = 0x30080000, kRanks = 0x30100000, kComments = 0x30110000, kTotal = 0x30120000,
                   kSortDate = 0x30120008, kTempRank = 0x30120010, kResult = 0x30120014, kNpIds = 0x30130000;

std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// The peer is a member, so each test starts with a new one and its own frame count. The helpers
// share fixed guest addresses: kResult and kTotal hold whatever the latest call left there.
struct NpScore : NpFixture {
  tw_relay_peer peer;
  void SetUp() override {
    NpFixture::SetUp();
    // Has to follow the base set-up, which unsets PS3_NET_ONLINE and UBRA_SERVER and would wipe
    // the peer's settings.
    tw_net_online_env(peer.server());
    net_clock_virtual_sleep(true);
    npscore_register_ranking();
    call("sceNpInit", {0, 0});
    // Needs sceNpInit first; in the other order the call answers 0x8002AA01, as the offline test
    // checks.
    ASSERT_EQ(call("sceNpScoreInit"), 0u);
  }
  void TearDown() override {
    net_clock_virtual_sleep(false);
    NpFixture::TearDown();
  }
  // A title context (connecting on the first) and a transaction of it.
  static uint32_t transaction() {
    // The fill leaves byte 9 zero, which ends the nine-character id before the separate byte at
    // offset 10.
    guest_fill(kNpText, 0, 16);
    guest_write_bytes(kNpText, "NPWR12345", 9);
    guest_write8(kNpText + 10, 3);
    uint64_t title = call("sceNpScoreCreateTitleCtx", {kNpText, 0, 0});
    EXPECT_GE(title, 1u);
    return uint32_t(call("sceNpScoreCreateTransactionCtx", {title}));
  }
  // The last frame the peer received, once it has n.
  tw_relay_frame frame(size_t n) {
    // n is the total since the peer started, not the number of new frames. If the wait fails, the
    // test is marked failed and an empty frame comes back, since back() on an empty list would be
    // undefined.
    EXPECT_TRUE(peer.wait_frames(n));
    auto f = peer.frames();
    return f.empty() ? tw_relay_frame{} : f.back();
  }
  // The first eight arguments go in the list; the rest lie on the guest stack in 8-byte slots from
  // kStack + 0x70. The board is fixed at 7.
  static uint64_t by_range(uint32_t t, uint32_t first, uint32_t size, bool comments = true) {
    guest_write64(kStack + 0x70, 0);         // info size
    guest_write64(kStack + 0x78, size);      // array size
    guest_write64(kStack + 0x80, kSortDate);
    guest_write64(kStack + 0x88, kTotal);
    return tw_test_hle_call("sceNpScoreGetRankingByRangeAsync",
                            {t, 7, first, kRanks, 0, comments ? kComments : 0, 0, 0}, kStack);
  }
  // Polls until the transaction is done; its result.
  static int32_t result_of(uint32_t t) {
    // A marker value, so that a poll which reports completion without storing a result cannot pass
    // for a result of 0.
    guest_write32(kResult, 0x5A5A5A5A);
    bool done = tw_wait_until([&] { return call("sceNpScorePollAsync", {t, kResult}) == 0; }, 5000);
    EXPECT_TRUE(done) << "the transaction never finished";
    return int32_t(guest_read32(kResult));
  }
};

// One 0xB1 entry: rank, online id, score, comment, date.
void entry(std::vector<uint8_t>& p, uint32_t rank, const char* id, int64_t score, const std::string& comment,
           uint64_t date) {
  // The head takes 4 + 16 + 8 + 2 = 30 bytes, all numbers big-endian, then come the comment and 8
  // bytes of date. The id may have at most 16 characters, because the copy into name is not
  // bounded; shorter ones are padded with zeros.
  tw_put_be32(p, rank);
  uint8_t name[16] = {};
  std::memcpy(name, id, std::strlen(id));
  p.insert(p.end(), name, name + 16);
  tw_put_be32(p, uint32_t(uint64_t(score) >> 32));
  tw_put_be32(p, uint32_t(score));
  tw_put_be16(p, uint16_t(comment.size()));
  p.insert(p.end(), comment.begin(), comment.end());
  tw_put_be32(p, uint32_t(date >> 32));
  tw_put_be32(p, uint32_t(date));
}

// A 6-byte header, then the entries. count is what the header claims and entries is what really
// follows, at most 5 because there are five names.
std::vector<uint8_t> ranking(uint32_t total, uint16_t count, int entries) {
  std::vector<uint8_t> p;
  tw_put_be32(p, total);
  tw_put_be16(p, count);
  const char* ids[] = {"First", "Second", "Third", "Fourth", "Fifth"};
  // Entry i gets rank i + 1, score 1000 - i and date i. The first comment has 80 characters, more
  // than the 63 a guest slot can hold, so that cutting is exercised too.
  for (int i = 0; i < entries; i++)
    entry(p, uint32_t(i + 1), ids[i], 1000 - i, i == 0 ? std::string(80, 'c') : "gg", uint64_t(i));
  return p;
}

TEST_F(NpScore, the_record_request_carries_board_score_and_a_cut_comment) {
  uint32_t t = transaction();
  std::string comment(100, 'k');
  tw_test_put_string(kNpOut, comment);
  std::string out;
  ASSERT_EQ(call_out("sceNpScoreRecordScoreAsync", {t, 5, uint64_t(-42), kNpOut, 0, kTempRank}, &out), 0u);
  EXPECT_EQ(out, "[sceNpScore] RecordScore(board 5, -42)\n");
  tw_relay_frame f = frame(2);
  EXPECT_EQ(f.type, 32);
  // Board 5 in four bytes, a zero byte, then the score as a 64-bit two's complement number: -42
  // ends in 256 - 42 = 214 = 0xD6. The 16-bit length is 63, as the 100 characters of the comment
  // are cut.
  std::vector<uint8_t> want = {0, 0, 0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD6, 0, 63};
  want.insert(want.end(), 63, 'k');
  EXPECT_EQ(f.payload, want);
  EXPECT_EQ(call("sceNpScorePollAsync", {t, kResult}), 1u);  // still pending
  // The reply is tied to the request by its sequence number; its four bytes are the rank that
  // lands in kTempRank.
  peer.send(tw_relay_reply(0xB0, f.seq, bytes({0, 0, 0, 9})));
  EXPECT_EQ(result_of(t), 0);
  EXPECT_EQ(guest_read32(kTempRank), 9u);

  // A null comment: length 0. A refusal instead of 0xB0: the server error.
  call("sceNpScoreRecordScoreAsync", {t, 6, 1234, 0, 0, 0});
  f = frame(3);
  // The score 1234 is 0x04D2. The same transaction takes this second request once the first has
  // finished.
  EXPECT_EQ(f.payload, bytes({0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xD2, 0, 0}));
  peer.send(tw_relay_reply(0x8F, f.seq, bytes({0, 0, 0, 1})));
  EXPECT_EQ(result_of(t), int32_t(0x8002A1A1));
}

TEST_F(NpScore, ranking_requests_clamp_their_counts_and_list_the_players) {
  uint32_t t = transaction();
  ASSERT_EQ(by_range(t, 0, 150), 0u);
  tw_relay_frame f = frame(2);
  EXPECT_EQ(f.type, 33);
  // The first rank 0 is raised to 1 and the count 150 is lowered to 100.
  EXPECT_EQ(f.payload, bytes({0, 0, 0, 7, 0, 0, 0, 1, 0, 100}));

  // The range request was not answered, so it is ended before the transaction is used again.
  call("sceNpScoreAbortTransaction", {t});
  guest_fill(kNpIds, 0, 72);
  guest_write_bytes(kNpIds, "Alice", 5);
  guest_write_bytes(kNpIds + 36, "BobTheSeventeenth", 17);  // 16 characters are sent
  for (int i = 0; i < 5; i++) guest_write64(kStack + 0x70 + 8 * i, 0);
  // This form takes its array count from slot 0x80, where the range form has the sort date
  // pointer.
  guest_write64(kStack + 0x80, 2);
  ASSERT_EQ(tw_test_hle_call("sceNpScoreGetRankingByNpIdAsync", {t, 7, kNpIds, 0, kRanks, 0, 0, 0}, kStack), 0u);
  f = frame(3);
  EXPECT_EQ(f.type, 34);
  std::vector<uint8_t> want = {0, 0, 0, 7, 0, 2};
  const char a[16] = "Alice";
  want.insert(want.end(), a, a + 16);
  const char* b = "BobTheSeventeent";
  // The literal has exactly 16 characters, so b + 16 leaves out its closing zero.
  want.insert(want.end(), b, b + 16);
  EXPECT_EQ(f.payload, want);

  // An NpId array past the top of the guest space: done at once, nothing sent.
  call("sceNpScoreAbortTransaction", {t});
  // Only 32 bytes lie between 0xFFFFFFE0 and the top, fewer than two 36-byte ids need. The call
  // itself still answers 0; the error arrives through the poll.
  ASSERT_EQ(tw_test_hle_call("sceNpScoreGetRankingByNpIdAsync", {t, 7, 0xFFFFFFE0, 0, kRanks, 0, 0, 0}, kStack), 0u);
  EXPECT_EQ(call("sceNpScorePollAsync", {t, kResult}), 0u);
  EXPECT_EQ(guest_read32(kResult), 0x8002A1A1u);
  EXPECT_EQ(peer.frames().size(), 3u);
  EXPECT_EQ(tw_test_hle_call("sceNpScoreGetRankingByRangeAsync", {33, 7, 1}, kStack), np_err(0x8002A106));
}

TEST_F(NpScore, a_ranking_reply_fills_as_many_entries_as_the_arrays_hold) {
  uint32_t t = transaction();
  guest_fill(kRanks, 0xEE, 5 * 128);
  guest_fill(kComments, 0xEE, 5 * 64);
  ASSERT_EQ(by_range(t, 1, 3), 0u);
  tw_relay_frame f = frame(2);
  peer.send(tw_relay_reply(0xB1, f.seq, ranking(42, 5, 5)));
  // The result counts the entries written, limited by the array size of 3, while kTotal gets the
  // board's total from the header.
  EXPECT_EQ(result_of(t), 3);
  EXPECT_EQ(guest_read32(kTotal), 42u);
  EXPECT_EQ(guest_read64(kSortDate), 0u);
  const char* ids[] = {"First", "Second", "Third"};
  for (uint32_t i = 0; i < 3; i++) {
    uint32_t e = kRanks + 128 * i;
    EXPECT_EQ(np_guest_text(e, 36), ids[i]);
    EXPECT_EQ(np_guest_text(e + 36, 48), ids[i]);
    // The words at 88, 92 and 96 all hold the same rank.
    for (int k = 0; k < 3; k++) EXPECT_EQ(guest_read32(e + 88 + 4 * k), i + 1);
    EXPECT_EQ(int64_t(guest_read64(e + 104)), 1000 - int64_t(i));
    // A date of 0 stays 0. Any other is scaled by a million and shifted, so date 1 becomes
    // 62135596801000000.
    EXPECT_EQ(guest_read64(e + 120), i == 0 ? 0u : i * 1000000ull + 62135596800000000ull);
    EXPECT_EQ(guest_read32(e + 100), 0u);
  }
  EXPECT_EQ(guest_read8(kRanks + 3 * 128), 0xEE);  // past the array size: untouched
  // Comment slots are 64 bytes, so 63 characters of the 80 remain and the last byte is the closing
  // zero.
  EXPECT_EQ(np_guest_text(kComments, 64), std::string(63, 'c'));
  EXPECT_EQ(guest_read8(kComments + 63), 0);
  EXPECT_EQ(np_guest_text(kComments + 64, 64), "gg");
  EXPECT_EQ(guest_read8(kComments + 3 * 64), 0xEE);
}

// Entries are 136 bytes here: a word that is 1 for a ranked player and 0 for rank 0, four
// untouched bytes, then the same 128-byte entry as in the range form. The result counts unranked
// players as well.
TEST_F(NpScore, the_player_form_marks_entries_without_a_rank) {
  uint32_t t = transaction();
  guest_fill(kRanks, 0xEE, 2 * 136);
  guest_fill(kNpIds, 0, 72);
  for (int i = 0; i < 5; i++) guest_write64(kStack + 0x70 + 8 * i, 0);
  guest_write64(kStack + 0x80, 2);
  guest_write64(kStack + 0x90, kTotal);
  ASSERT_EQ(tw_test_hle_call("sceNpScoreGetRankingByNpIdAsync", {t, 7, kNpIds, 0, kRanks, 0, 0, 0}, kStack), 0u);
  tw_relay_frame f = frame(2);
  std::vector<uint8_t> p;
  tw_put_be32(p, 1);
  tw_put_be16(p, 2);
  entry(p, 4, "Ranked", 50, "", 0);
  entry(p, 0, "Unranked", 0, "", 0);
  peer.send(tw_relay_reply(0xB1, f.seq, p));
  EXPECT_EQ(result_of(t), 2);
  EXPECT_EQ(guest_read32(kRanks), 1u);
  EXPECT_EQ(guest_read32(kRanks + 4), 0xEEEEEEEEu);  // bytes 4-7 as they were
  EXPECT_EQ(np_guest_text(kRanks + 8, 36), "Ranked");
  EXPECT_EQ(guest_read32(kRanks + 8 + 92), 4u);
  EXPECT_EQ(guest_read32(kRanks + 136), 0u);
  EXPECT_EQ(np_guest_text(kRanks + 136 + 8, 36), "Unranked");
  EXPECT_EQ(guest_read32(kTotal), 1u);
}

TEST_F(NpScore, late_replies_after_an_abort_or_a_reuse_change_nothing) {
  uint32_t t = transaction();
  guest_fill(kRanks, 0xEE, 5 * 128);
  by_range(t, 1, 5);
  tw_relay_frame old = frame(2);
  EXPECT_EQ(call("sceNpScoreAbortTransaction", {t}), 0u);
  EXPECT_EQ(result_of(t), int32_t(0x8002A10A));
  // A new request, then the first one's reply arrives: ignored.
  by_range(t, 1, 5);
  tw_relay_frame cur = frame(3);
  // Both replies in one go, the old one first: only the current one counts.
  std::vector<uint8_t> two = tw_relay_reply(0xB1, old.seq, ranking(99, 5, 5));
  std::vector<uint8_t> mine = tw_relay_reply(0xB1, cur.seq, ranking(7, 1, 1));
  two.insert(two.end(), mine.begin(), mine.end());
  // One send fixes the order, so the stale reply is met while the current request is still
  // pending. Had it counted, the result would be 5 and the total 99.
  peer.send(two);
  EXPECT_EQ(result_of(t), 1);
  EXPECT_EQ(guest_read32(kTotal), 7u);
  EXPECT_EQ(guest_read8(kRanks + 128), 0xEE);

  // Destroyed and created again under the same id: the earlier reply is not its own.
  guest_fill(kRanks, 0xEE, 5 * 128);
  by_range(t, 1, 5);
  old = frame(4);
  EXPECT_EQ(call("sceNpScoreDestroyTransactionCtx", {t}), 0u);
  EXPECT_EQ(call("sceNpScorePollAsync", {t, kResult}), np_err(0x8002A106));
  uint32_t again = uint32_t(call("sceNpScoreCreateTransactionCtx", {1}));
  // The freed id is handed out again, so the id alone cannot tell the two requests apart.
  ASSERT_EQ(again, t);
  by_range(again, 1, 5);
  cur = frame(5);
  two = tw_relay_reply(0xB1, old.seq, ranking(99, 5, 5));
  mine = tw_relay_reply(0xB0, cur.seq, bytes({0, 0, 0, 1}));  // the wrong reply type
  two.insert(two.end(), mine.begin(), mine.end());
  peer.send(two);
  EXPECT_EQ(result_of(again), int32_t(0x8002A1A1));
  EXPECT_EQ(guest_read8(kRanks), 0xEE);
}

TEST_F(NpScore, a_reply_that_never_comes_ends_the_wait_with_the_server_error) {
  uint32_t t = transaction();
  by_range(t, 1, 5);
  // Makes sure the request has reached the peer, which then sends nothing back.
  frame(2);
  guest_write32(kResult, 0);
  EXPECT_EQ(call("sceNpScoreWaitAsync", {t, kResult}), np_err(0x8002A1A1));
  EXPECT_EQ(guest_read32(kResult), 0x8002A1A1u);
}

TEST_F(NpScore, a_cut_ranking_reply_writes_only_the_whole_entries) {
  std::vector<uint8_t> full = ranking(42, 3, 3);
  uint32_t t = transaction();
  // Starts at 1 for the frame before the first request; each round adds one more.
  size_t frames = 1;
  for (size_t cut = 0; cut <= full.size(); cut++) {
    guest_fill(kRanks, 0xEE, 4 * 128);
    guest_fill(kComments, 0xEE, 4 * 64);
    guest_write32(kTotal, 0x11111111);
    by_range(t, 1, 3);
    tw_relay_frame f = frame(++frames);
    peer.send(tw_relay_reply(0xB1, f.seq, std::vector<uint8_t>(full.begin(), full.begin() + long(cut))));
    int32_t r = result_of(t);
    if (cut < 6) {
      EXPECT_EQ(r, int32_t(0x8002A1A1)) << cut;
      EXPECT_EQ(guest_read32(kTotal), 0x11111111u) << cut;
      continue;
    }
    // The entries that fit whole: 30-byte heads, comments of 80 and 2 bytes, 8-byte dates.
    size_t whole = 0, off = 6;
    // Whole entries end at 124, 164 and 204 bytes, so a cut of 163 gives one. The break matters:
    // with a cut of 50 the first entry does not fit, but a later length of 40 would and be counted
    // wrongly.
    for (size_t len : {118u, 40u, 40u})
      if (cut >= off + len) whole++, off += len;
      else break;
    EXPECT_EQ(r, int32_t(whole)) << cut;
    EXPECT_EQ(guest_read32(kTotal), 42u) << cut;
    EXPECT_EQ(guest_read8(kRanks + 128 * whole), 0xEE) << cut;
    EXPECT_EQ(guest_read8(kComments + 64 * whole), 0xEE) << cut;
    EXPECT_EQ(guest_read8(kRanks + 3 * 128), 0xEE) << cut;
  }
}

struct NpScoreOffline : NpFixture {};

TEST_F(NpScoreOffline, without_a_relay_every_transaction_ends_at_once_with_the_server_error) {
  EXPECT_EQ(NpFixture::call("sceNpScoreInit"), np_err(0x8002AA01));  // NP first
  NpFixture::call("sceNpInit", {0, 0});
  EXPECT_EQ(NpFixture::call("sceNpScoreTerm"), np_err(0x8002A102));
  EXPECT_EQ(NpFixture::call("sceNpScoreInit"), 0u);
  EXPECT_EQ(NpFixture::call("sceNpScoreInit"), np_err(0x8002A101));
  // Title ids run from 1 to 8 and the ninth is refused.
  for (uint64_t i = 1; i <= 8; i++) ASSERT_EQ(NpFixture::call("sceNpScoreCreateTitleCtx", {0, 0, 0}), i);
  EXPECT_EQ(NpFixture::call("sceNpScoreCreateTitleCtx", {0, 0, 0}), np_err(0x8002AA04));
  EXPECT_EQ(NpFixture::call("sceNpScoreDestroyTitleCtx", {8}), 0u);
  EXPECT_EQ(NpFixture::call("sceNpScoreDestroyTitleCtx", {8}), np_err(0x8002A106));
  EXPECT_EQ(NpFixture::call("sceNpScoreCreateTransactionCtx", {8}), np_err(0x8002A106));
  for (uint64_t i = 1; i <= 32; i++) ASSERT_EQ(NpFixture::call("sceNpScoreCreateTransactionCtx", {1}), i);
  EXPECT_EQ(NpFixture::call("sceNpScoreCreateTransactionCtx", {1}), np_err(0x8002AA04));
  // Without a relay the request is still accepted with 0, and the error is ready at the first
  // poll. The form without Async returns it directly.
  EXPECT_EQ(NpFixture::call("sceNpScoreRecordScoreAsync", {3, 1, 1234, 0, 0, 0}), 0u);
  guest_write32(kResult, 0);
  EXPECT_EQ(NpFixture::call("sceNpScorePollAsync", {3, kResult}), 0u);
  EXPECT_EQ(guest_read32(kResult), 0x8002A1A1u);
  EXPECT_EQ(NpFixture::call("sceNpScoreRecordScore", {4, 1, 1234, 0, 0, 0}), np_err(0x8002A1A1));
  EXPECT_EQ(NpFixture::call("sceNpScoreSetTimeout", {4, 100}), 0u);
  // Transaction ids run from 1 to 32, so 33 and 0 fall just outside on either side.
  EXPECT_EQ(NpFixture::call("sceNpScorePollAsync", {33, kResult}), np_err(0x8002A106));
  EXPECT_EQ(NpFixture::call("sceNpScoreAbortTransaction", {0}), np_err(0x8002A106));
  EXPECT_EQ(NpFixture::call("sceNpScoreTerm"), 0u);
}

}  // namespace
