// cellDmux, cellPamf and the cellAdec family as the guest reaches them, with a
// guest-call hook that records every callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "gcm/gcm_services.h"
#include "gcm/gcm_state.h"
#include "tests/gcm/gcm_test_util.h"

using gcm_test::call;
using gcm_test::sext;

namespace {
// Guest addresses the tests share. kOut and kOut2 are adjacent words, so a 64-bit result written
// at kOut also covers kOut2. kRec leaves 0x100 bytes before kOut, enough for the small input
// records built there.
constexpr uint32_t kRec = 0x00A00000, kOut = 0x00A00100, kOut2 = 0x00A00104, kCb = 0x00A00200,
                   kPamf = 0x00B00000, kBuf = 0x00C00000;

// One guest callback as the hook saw it. The hook receives eight arguments but keeps the first
// five, which is as many as the longest argument list checked here, that of an ES callback.
struct callback_call {
  uint32_t fn;
  uint64_t a[5];
};
// Filled by recording_hook in call order. Tests clear it just before the step they measure, so
// that index 0 is the first callback of that step.
std::vector<callback_call> g_calls;
// A callback that closes the cellAdec handle it is called for.
uint32_t g_close_from_callback = 0;

// Stands in for running guest code: it logs the call and answers 0. The entry is pushed before the
// close, so the log already holds this call when cellAdecClose runs from inside it. a0 is the
// decoder handle in a cellAdec callback, which is why it can be passed straight on. The default 0
// in g_close_from_callback equals none of the callback addresses the tests register.
uint64_t recording_hook(uint32_t fn, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t,
                        uint64_t, uint64_t) {
  g_calls.push_back({fn, {a0, a1, a2, a3, a4}});
  if (fn == g_close_from_callback) call("cellAdecClose", {a0});
  return 0;
}

// Base fixture for the three library groups. A test drives an HLE function by name through call(),
// the library calls back through g_guest_call_hook, and the test then compares g_calls and guest
// memory with what it expects.
class MediaStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    gcm_test::setup();
    g_calls.clear();
    g_close_from_callback = 0;
    // Installed last, when the log is empty and no close is armed from an earlier test.
    g_guest_call_hook = recording_hook;
  }
  // The hook is a global pointer, so leaving it set would let later tests of other fixtures write
  // into g_calls.
  void TearDown() override { g_guest_call_hook = nullptr; }
};

// ---- cellDmux ----
uint32_t dmux_open(uint32_t cb, uint32_t arg) {
  // The type record must be readable at kRec, since a null one is refused. The callback and its
  // argument go in directly as parameters here, unlike cellAdecOpen, which takes the address of a
  // record.
  guest_write32(kRec, 5);
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void and
  // this one returns the handle.
  EXPECT_EQ(call("cellDmuxOpen", {kRec, 0, cb, arg, kOut}), 0u);
  return guest_read32(kOut);
}
// Enables one elementary stream and returns its handle. The two-word filter record sits at kRec +
// 8, clear of the type word at kRec. The out word is kOut again, so a caller must have taken the
// demultiplexer handle out before.
uint32_t dmux_enable(uint32_t h, uint32_t cb, uint32_t arg) {
  guest_write32(kRec + 8, 0xE0);
  guest_write32(kRec + 12, 0);
  EXPECT_EQ(call("cellDmuxEnableEs", {h, kRec + 8, 0, cb, arg, kOut}), 0u);
  return guest_read32(kOut);
}
// Host copy of the 36-byte access unit record: addr at 0, size at 4, pts at 8, dts at 16, user at
// 24 and first at 32. first is 1 for the opening unit after a start, a reset or a discontinuity,
// and 0 for those that follow.
struct au_view {
  uint32_t addr, size;
  uint64_t pts, dts, user;
  uint32_t first;
};
// Fetches the pending unit: the call stores the guest address of the record at kOut, and the
// fields are then read through that address. Getting does not consume, so a test may call this
// repeatedly until the unit is released or flushed.
au_view get_au(uint32_t es) {
  EXPECT_EQ(call("cellDmuxGetAu", {es, kOut, kOut2}), 0u);
  uint32_t r = guest_read32(kOut);
  EXPECT_EQ(guest_read32(kOut2), 1u);
  return {guest_read32(r), guest_read32(r + 4), guest_read64(r + 8), guest_read64(r + 16), guest_read64(r + 24),
          guest_read32(r + 32)};
}

// Feeds four streams to two elementary streams and checks callbacks and units after each. Nothing
// is released between runs, so a new stream must replace the unit still pending on an ES.
TEST_F(MediaStreams, dmux_streams_become_one_au_per_es_with_3003_steps_and_discontinuity_restarts) {
  uint32_t h = dmux_open(0x700, 0x11);
  uint32_t e0 = dmux_enable(h, 0x710, 0x21), e1 = dmux_enable(h, 0x720, 0x22);
  EXPECT_EQ(e0, 0u);
  EXPECT_EQ(e1, 1u);
  // Expected values by run: the time stamp climbs 0, 3003, 6006, and the fourth run sets discont,
  // which brings it back to 0 and raises first again.
  const struct {
    uint8_t discont;
    uint64_t pts;
    uint32_t first;
  } runs[] = {{0, 0, 1}, {0, 3003, 0}, {0, 6006, 0}, {1, 0, 1}};
  for (const auto& r : runs) {
    g_calls.clear();
    // The user value needs more than 32 bits, so a path that cut it to one word would fail the
    // check on au.user below.
    ASSERT_EQ(call("cellDmuxSetStream", {h, 0x123000, 0x800, r.discont, 0xABCDEF0123ull}), 0u);
    // ES callbacks in ES order, then the demultiplexer's own.
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].fn, 0x710u);
    // An ES callback gets the demultiplexer handle, the ES handle, message 0, a zero and the
    // argument registered for that ES.
    EXPECT_EQ((std::vector<uint64_t>(g_calls[0].a, g_calls[0].a + 5)), (std::vector<uint64_t>{h, e0, 0, 0, 0x21}));
    EXPECT_EQ(g_calls[1].fn, 0x720u);
    EXPECT_EQ(g_calls[1].a[1], e1);
    EXPECT_EQ(g_calls[2].fn, 0x700u);
    // The demultiplexer's callback has no ES handle, so its registered argument stands one place
    // earlier, at index 3.
    EXPECT_EQ((std::vector<uint64_t>(g_calls[2].a, g_calls[2].a + 4)), (std::vector<uint64_t>{h, 0, 0, 0x11}));
    for (uint32_t es : {e0, e1}) {
      au_view au = get_au(es);
      EXPECT_EQ(au.addr, 0x123000u);
      EXPECT_EQ(au.size, 0x800u);
      EXPECT_EQ(au.pts, r.pts);
      EXPECT_EQ(au.dts, r.pts);
      EXPECT_EQ(au.user, 0xABCDEF0123ull);
      EXPECT_EQ(au.first, r.first);
    }
  }
}

// Follows one ES through its whole life. The ES has a callback but the demultiplexer has none, so
// the log holds ES messages alone.
TEST_F(MediaStreams, dmux_au_stays_until_released_or_flushed_and_close_frees_the_es) {
  uint32_t h = dmux_open(0, 0);
  uint32_t es = dmux_enable(h, 0x730, 0x33);
  // 0x80610204 means the ES is valid but has no unit waiting. The same code must come back after a
  // release and after a flush.
  EXPECT_EQ(call("cellDmuxGetAu", {es, kOut, kOut2}), sext(0x80610204));
  ASSERT_EQ(call("cellDmuxSetStream", {h, 0x5000, 64, 0, 0}), 0u);
  EXPECT_EQ(get_au(es).addr, 0x5000u);
  EXPECT_EQ(call("cellDmuxPeekAu", {es, 0, 0}), 0u);  // null out words are skipped
  EXPECT_EQ(get_au(es).addr, 0x5000u);
  ASSERT_EQ(call("cellDmuxReleaseAu", {es}), 0u);
  EXPECT_EQ(call("cellDmuxGetAu", {es, kOut, kOut2}), sext(0x80610204));

  ASSERT_EQ(call("cellDmuxSetStream", {h, 0x6000, 64, 0, 0}), 0u);
  g_calls.clear();
  // Flushing discards the pending unit and reports it with message 1 in the third argument, where
  // a new unit has message 0.
  ASSERT_EQ(call("cellDmuxFlushEs", {es}), 0u);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ((std::vector<uint64_t>(g_calls[0].a, g_calls[0].a + 5)), (std::vector<uint64_t>{h, es, 1, 0, 0x33}));
  EXPECT_EQ(call("cellDmuxGetAu", {es, kOut, kOut2}), sext(0x80610204));

  ASSERT_EQ(call("cellDmuxResetStream", {h}), 0u);
  // Two streams went in before the reset and discont is 0 here, so without the restart this unit
  // would count as a later one with first at 0.
  ASSERT_EQ(call("cellDmuxSetStream", {h, 0x7000, 64, 0, 0}), 0u);
  EXPECT_EQ(get_au(es).first, 1u);  // the counter restarted

  ASSERT_EQ(call("cellDmuxClose", {h}), 0u);
  // After the close the ES answers 0x80610201, a bad handle, and no longer 0x80610204, an empty
  // one. That difference shows that closing the demultiplexer freed its ES.
  EXPECT_EQ(call("cellDmuxGetAu", {es, kOut, kOut2}), sext(0x80610201));
  EXPECT_EQ(call("cellDmuxSetStream", {h, 0, 0, 0, 0}), sext(0x80610201));
  uint32_t h2 = dmux_open(0, 0);
  EXPECT_EQ(dmux_enable(h2, 0, 0), es);  // the freed ES handle is taken again
}

// Walks both handle tables to their limits: 8 demultiplexers, and 16 elementary streams in one
// pool that they all share.
TEST_F(MediaStreams, dmux_refuses_bad_handles_null_records_and_exhaustion) {
  EXPECT_EQ(call("cellDmuxOpen", {0, 0, 0, 0, kOut}), sext(0x80610201));
  guest_write32(kRec, 1);
  EXPECT_EQ(call("cellDmuxOpen", {kRec, 0, 0, 0, 0}), sext(0x80610201));
  // All eight opens must succeed, so the two refused calls above may not have used up a slot.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(call("cellDmuxOpen", {kRec, 0, 0, 0, kOut}), 0u);
  EXPECT_EQ(call("cellDmuxOpen", {kRec, 0, 0, 0, kOut}), sext(0x80610203));
  EXPECT_EQ(call("cellDmuxEnableEs", {0, 0, 0, 0, 0, kOut}), sext(0x80610201));
  // Handles run from 0 to 7, so 8 is the first one out of range. The call before it used the valid
  // handle 0 to show that a null filter record is refused by itself.
  EXPECT_EQ(call("cellDmuxEnableEs", {8, kRec, 0, 0, 0, kOut}), sext(0x80610201));
  // i % 8 gives every demultiplexer two streams. The next request is then refused although
  // demultiplexer 0 holds just two, because the limit of 16 applies to the total.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(call("cellDmuxEnableEs", {uint64_t(i % 8), kRec, 0, 0, 0, kOut}), 0u);
  EXPECT_EQ(call("cellDmuxEnableEs", {0, kRec, 0, 0, 0, kOut}), sext(0x80610203));
  EXPECT_EQ(call("cellDmuxDisableEs", {16}), sext(0x80610201));
  EXPECT_EQ(call("cellDmuxDisableEs", {3}), 0u);
  // Disabling frees the handle at once, so the second attempt finds nothing there.
  EXPECT_EQ(call("cellDmuxDisableEs", {3}), sext(0x80610201));
  EXPECT_EQ(call("cellDmuxClose", {9}), sext(0x80610201));
}

// ---- cellPamf ----
struct pamf_builder {
  // Builds a container image in host memory. It begins as the 44-byte header, zeroed except for
  // the magic; tests patch fields by byte offset and then copy the image to the guest with
  // place().
  std::vector<uint8_t> b = std::vector<uint8_t>(44, 0);
  pamf_builder() { std::memcpy(b.data(), "PAMF", 4); }
  // Stores v most significant byte first, so 0x1234 becomes 00 00 12 34. Writing past the end
  // grows the image, which is how the entry point table gets appended.
  void put32(size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
  }
  // Stream entries at 44, entry points after them.
  void streams(const std::vector<std::vector<uint8_t>>& entries) {
    // The table offset is fixed at 44 while the rows are appended at the end of b. This must
    // therefore run while b still has its initial 44 bytes, before any put32 beyond the header.
    put32(16, 44);
    b[21] = uint8_t(entries.size());
    for (const auto& e : entries) {
      // Each entry is padded with zeros to the 24-byte row, so tests list the leading bytes alone.
      // An entry may not have more than 24.
      std::vector<uint8_t> row(24, 0);
      std::copy(e.begin(), e.end(), row.begin());
      b.insert(b.end(), row.begin(), row.end());
    }
  }
  // Copies the image as it stands now; later changes to b reach the guest only with another
  // place().
  void place(uint32_t ea) const { guest_write_bytes(ea, b.data(), b.size()); }
};

// Initializes a reader on a container with five streams and two entry points, then checks the
// header getters, stream selection, the per-codec records and the entry point table.
TEST_F(MediaStreams, pamf_header_streams_and_entry_points_are_read_from_the_container) {
  pamf_builder p;
  p.put32(4, 0x30303431);
  p.put32(24, 1000);
  p.put32(28, 9000);
  p.put32(32, 0x1234);
  // Byte 0 of an entry is the raw stream type. It differs from the type number in the API: raw 1
  // is found as type 0, and raw 5 as type 3.
  p.streams({{1, 0, 0x64, 0x2A, 0x80, 0x34, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0x05, 0x00, 0x02, 0xD0, 9, 8, 7, 6},
             {5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 2, 1},
             {1, 1},
             {3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
             {2, 0}});
  // The rows end at 44 + 5 * 24 = 164, where two entry points of 8 bytes each follow, so the
  // finished container has 180 bytes.
  uint32_t ep_at = uint32_t(p.b.size());
  p.put32(36, ep_at);
  p.put32(40, 2);
  p.put32(ep_at, 0x11111111);
  p.put32(ep_at + 4, 0x22222222);
  p.put32(ep_at + 8, 0x33333333);
  p.put32(ep_at + 12, 0x44444444);
  p.place(kPamf);
  const uint32_t r = 0x00A00400, size = uint32_t(p.b.size());
  EXPECT_EQ(call("cellPamfReaderGetNumberOfStreams", {r}), sext(0x80610301));  // slot without header
  // 43 is one byte short of the header and is refused as a bad argument, while a damaged magic in
  // a container of proper size gets its own code, 0x80610302.
  EXPECT_EQ(call("cellPamfReaderInitialize", {r, kPamf, 43}), sext(0x80610301));
  guest_write8(kPamf, 'X');
  EXPECT_EQ(call("cellPamfReaderInitialize", {r, kPamf, size}), sext(0x80610302));
  // The line above damaged the guest copy, not p, so placing p again restores the magic.
  p.place(kPamf);
  ASSERT_EQ(call("cellPamfReaderInitialize", {r, kPamf, size}), 0u);

  EXPECT_EQ(call("cellPamfReaderGetNumberOfStreams", {r}), 5u);
  EXPECT_EQ(call("cellPamfReaderGetMuxRateBound", {r}), 0x1234u);
  ASSERT_EQ(call("cellPamfReaderGetPresentationStartTime", {r, kOut}), 0u);
  EXPECT_EQ(guest_read64(kOut), 1000u);
  ASSERT_EQ(call("cellPamfReaderGetPresentationEndTime", {r, kOut}), 0u);
  EXPECT_EQ(guest_read64(kOut), 9000u);
  EXPECT_EQ(call("cellPamfReaderGetNumberOfSpecificStreams", {r, 0}), 2u);
  EXPECT_EQ(call("cellPamfReaderGetNumberOfSpecificStreams", {r, 3}), 1u);
  EXPECT_EQ(call("cellPamfReaderGetNumberOfSpecificStreams", {r, 2}), 1u);
  // The second number counts within the type. Raw type 1 stands at indexes 0 and 2, so item 1 of
  // type 0 is stream 2, and item 2 does not exist.
  ASSERT_EQ(call("cellPamfReaderSetStreamWithType", {r, 0, 1}), 0u);
  EXPECT_EQ(call("cellPamfReaderGetStreamIndex", {r}), 2u);
  EXPECT_EQ(call("cellPamfReaderSetStreamWithType", {r, 0, 2}), sext(0x80610303));
  ASSERT_EQ(call("cellPamfReaderSetStreamWithTypeAndChannel", {r, 3, 0}), 0u);
  EXPECT_EQ(call("cellPamfReaderGetStreamIndex", {r}), 1u);
  EXPECT_EQ(call("cellPamfReaderSetStreamWithIndex", {r, 5}), sext(0x80610303));

  // AVC: the 18-byte record; a size of 17 writes nothing.
  ASSERT_EQ(call("cellPamfReaderSetStreamWithIndex", {r, 0}), 0u);
  guest_fill(kBuf, 0xEE, 32);
  // A buffer that is too small still gets the answer 0, so the untouched 0xEE byte is the evidence
  // that nothing was written.
  EXPECT_EQ(call("cellPamfReaderGetStreamInfo", {r, kBuf, 17}), 0u);
  EXPECT_EQ(guest_read8(kBuf), 0xEEu);
  ASSERT_EQ(call("cellPamfReaderGetStreamInfo", {r, kBuf, 18}), 0u);
  // Reads one byte more than the record has; the trailing 0xEE shows that the write stopped at 18.
  std::vector<uint8_t> avc(19);
  guest_read_bytes(kBuf, avc.data(), avc.size());
  // The record starts with entry bytes 2 and 3, goes on with bytes 14 to 21 (05 00 02 D0 9 8 7 6),
  // and ends with bytes 6 to 9 after the four values 1, 0, 3, 4.
  EXPECT_EQ(avc, (std::vector<uint8_t>{0x64, 0x2A, 0x05, 0x00, 0x02, 0xD0, 9, 8, 7, 6, 1, 0, 3, 4, 0x01, 0x02, 0x03,
                                       0x04, 0xEE}));
  // LPCM with channel code 9 (2 channels), 44,100 Hz and 24 bits.
  ASSERT_EQ(call("cellPamfReaderSetStreamWithIndex", {r, 1}), 0u);
  // The codes come from entry bytes 10, 11 and 12: channels 9, sample size 2 and rate 1. The
  // ATRAC3+ entry below has 2 in byte 12 and so reports 48000.
  ASSERT_EQ(call("cellPamfReaderGetStreamInfo", {r, kBuf, 8}), 0u);
  EXPECT_EQ(guest_read32(kBuf), 44100u);
  EXPECT_EQ(guest_read8(kBuf + 4), 2u);
  EXPECT_EQ(guest_read8(kBuf + 5), 24u);
  // ATRAC3+ with channel code 0 and rate code 2: 2 channels, 48,000 Hz.
  ASSERT_EQ(call("cellPamfReaderSetStreamWithIndex", {r, 3}), 0u);
  ASSERT_EQ(call("cellPamfReaderGetStreamInfo", {r, kBuf, 8}), 0u);
  EXPECT_EQ(guest_read32(kBuf), 48000u);
  EXPECT_EQ(guest_read8(kBuf + 4), 2u);
  ASSERT_EQ(call("cellPamfReaderSetStreamWithIndex", {r, 4}), 0u);
  // The stream can be selected, but there is no information record for raw type 2. The buffer of
  // 64 bytes rules out the size as the cause.
  EXPECT_EQ(call("cellPamfReaderGetStreamInfo", {r, kBuf, 64}), sext(0x80610305));

  ASSERT_EQ(call("cellPamfReaderGetNumberOfEp", {r, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 2u);
  // Entry point 1 lies 8 bytes into the table, at 172, and its two words are returned in order.
  // Index 2 equals the count and is refused.
  ASSERT_EQ(call("cellPamfReaderGetEp", {r, 1, kBuf}), 0u);
  EXPECT_EQ(guest_read32(kBuf), 0x33333333u);
  EXPECT_EQ(guest_read32(kBuf + 4), 0x44444444u);
  EXPECT_EQ(call("cellPamfReaderGetEp", {r, 2, kBuf}), sext(0x80610304));

  ASSERT_EQ(call("cellPamfStreamTypeToEsFilterId", {3, 7, kBuf}), 0u);
  // Type and channel are packed into 16 bits with the type in the high byte: 3 and 7 give 0x0307.
  // No reader is involved.
  EXPECT_EQ(guest_read16(kBuf), 0x0307u);
  EXPECT_EQ(call("cellPamfStreamTypeToEsFilterId", {3, 7, 0}), sext(0x80610301));
}

TEST_F(MediaStreams, pamf_tables_past_the_container_are_absent_and_nothing_outside_is_read) {
  // 255 streams declared in a 44-byte container: no entry lies inside it.
  pamf_builder p;
  p.put32(16, 44);
  p.b[21] = 255;
  // Entry points begin at offset 40, so even the first 8-byte one would need bytes up to 48 of a
  // 44-byte container.
  p.put32(36, 40);
  p.put32(40, 3);
  p.place(kPamf);
  // Bait: a reader that trusted the declared count would find raw type 1 in these rows and report
  // 255 streams of type 0, where 0 is expected.
  guest_fill(kPamf + 44, 1, 255 * 24);  // raw type 1 everywhere past the end
  const uint32_t r = 0x00A00500;
  ASSERT_EQ(call("cellPamfReaderInitialize", {r, kPamf, 44}), 0u);
  EXPECT_EQ(call("cellPamfReaderGetNumberOfStreams", {r}), 255u);
  EXPECT_EQ(call("cellPamfReaderGetNumberOfSpecificStreams", {r, 0}), 0u);
  EXPECT_EQ(call("cellPamfReaderSetStreamWithType", {r, 0, 0}), sext(0x80610303));
  // Selecting by index checks the declared count alone, so 254 passes out of 255. The missing row
  // shows up when its information is asked for.
  ASSERT_EQ(call("cellPamfReaderSetStreamWithIndex", {r, 254}), 0u);
  EXPECT_EQ(call("cellPamfReaderGetStreamInfo", {r, kBuf, 64}), sext(0x80610303));
  EXPECT_EQ(call("cellPamfReaderGetEp", {r, 0, kBuf}), sext(0x80610304));  // [40, 48) crosses the end

  // A container in the last 44 bytes of the guest space with tables wrapping past 4 GiB.
  const uint32_t top = 0xFFFFFFD4u;
  // 0xFFFFFFD4 + 44 is exactly 4 GiB. The block runs only if that range can be committed.
  if (guest_range_ok(top, 44) && guest_commit_range(top, 44)) {
    pamf_builder q;
    // Added to top in 32 bits, this offset would wrap to 0xFFFFFFC4, below the container, and the
    // one for entry points to 0xFFFFFFCC. Both tables must count as absent.
    q.put32(16, 0xFFFFFFF0u);
    q.b[21] = 3;
    q.put32(36, 0xFFFFFFF8u);
    q.put32(40, 1);
    q.place(top);
    const uint32_t r2 = 0x00A00600;
    ASSERT_EQ(call("cellPamfReaderInitialize", {r2, top, 44}), 0u);
    EXPECT_EQ(call("cellPamfReaderGetNumberOfSpecificStreams", {r2, 0}), 0u);
    EXPECT_EQ(call("cellPamfReaderGetStreamInfo", {r2, kBuf, 64}), sext(0x80610303));
    EXPECT_EQ(call("cellPamfReaderGetEp", {r2, 0, kBuf}), sext(0x80610304));
  }
  // Only 16 bytes remain above 0xFFFFFFF0, so a 44-byte container cannot fit there.
  EXPECT_EQ(call("cellPamfReaderInitialize", {0x00A00700, 0xFFFFFFF0u, 44}), sext(0x80610301));
}

// Readers are known by their guest address, and eight addresses can be registered at a time. The
// test counts on all eight slots being free when it starts.
TEST_F(MediaStreams, pamf_ninth_reader_address_finds_no_slot) {
  pamf_builder p;
  p.put32(32, 77);
  p.place(kPamf);
  for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(call("cellPamfReaderInitialize", {0x00A00800 + 16 * i, kPamf, 44}), 0u);
  const uint32_t ninth = 0x00A00900;
  EXPECT_EQ(call("cellPamfReaderInitialize", {ninth, kPamf, 44}), sext(0x80610301));
  // This getter answers 0 for an unknown reader, whereas the two below give an error code.
  EXPECT_EQ(call("cellPamfReaderGetMuxRateBound", {ninth}), 0u);
  EXPECT_EQ(call("cellPamfReaderGetNumberOfStreams", {ninth}), sext(0x80610301));
  EXPECT_EQ(call("cellPamfReaderGetStreamIndex", {ninth}), sext(0x80610301));
  // The first reader still has its value, so the refused ninth one displaced nothing.
  EXPECT_EQ(call("cellPamfReaderGetMuxRateBound", {0x00A00800}), 77u);
}

// ---- cellAdec ----
class AdecHandles : public MediaStreams {
 protected:
  void SetUp() override {
    MediaStreams::SetUp();
    // The decoder's output blocks lie at offsets from gcm_control_base, so graphics has to be
    // initialized before a decoder is used.
    ASSERT_EQ(call("cellGcmInit", {0x10000, 0x100000, 0x30000000}), 0u);
  }
  void TearDown() override {
    cellGcmTerminate();
    MediaStreams::TearDown();
  }
  // Opens a decoder with its callback record at kCb, function first and argument second. With
  // cb_fn 0 the record address passed is 0, which means no callback at all.
  static uint32_t open(uint32_t cb_fn, uint32_t arg) {
    guest_write32(kRec, 9);
    guest_write32(kCb, cb_fn);
    guest_write32(kCb + 4, arg);
    EXPECT_EQ(call("cellAdecOpen", {kRec, 0, cb_fn ? kCb : 0, kOut}), 0u);
    return guest_read32(kOut);
  }
  // Writes a six-word access unit descriptor. The last four words are distinct numbers so that a
  // swapped or dropped word shows in the copy.
  static void put_au(uint32_t ea, uint32_t addr, uint32_t size) {
    const uint32_t w[6] = {addr, size, 3, 4, 5, 6};
    for (int i = 0; i < 6; ++i) guest_write32(ea + 4 * i, w[i]);
  }
};

TEST_F(AdecHandles, decode_au_notifies_taken_then_ready_and_writes_the_item_of_its_handle) {
  // Takes handles 0 and 1 so that the tested one is 2. A nonzero handle proves that the output
  // block is chosen by handle, here at offset 0x48000.
  for (int i = 0; i < 2; ++i) open(0, 0);
  uint32_t h = open(0x900, 0x55);
  ASSERT_EQ(h, 2u);
  uint32_t base = gcm_control_base + 0x48000;
  // Filled with a nonzero pattern so that the zeros found later must come from the decoder.
  guest_fill(base + 0x100, 0xAB, 8192);
  EXPECT_EQ(call("cellAdecGetPcm", {h, 0}), sext(0x80610005));
  ASSERT_EQ(call("cellAdecStartSeq", {h}), 0u);
  put_au(kBuf, 0x1234, 0x200);
  ASSERT_EQ(call("cellAdecDecodeAu", {h, kBuf}), 0u);
  ASSERT_EQ(g_calls.size(), 2u);
  // Message 0 carries the address of the unit taken, and message 1, sent second, has 0 there. Both
  // end with the registered argument.
  EXPECT_EQ((std::vector<uint64_t>(g_calls[0].a, g_calls[0].a + 4)), (std::vector<uint64_t>{h, 0, kBuf, 0x55}));
  EXPECT_EQ((std::vector<uint64_t>(g_calls[1].a, g_calls[1].a + 4)), (std::vector<uint64_t>{h, 1, 0, 0x55}));
  // The block begins with the PCM item: handle, 0, PCM address, PCM size and address of the
  // information record. The unit's six words are copied to offset 24, the information record is at
  // 0x40 and the samples start at 0x100.
  EXPECT_EQ(gcm_test::guest_words(base, 5), (std::vector<uint32_t>{h, 0, base + 0x100, 8192, base + 0x40}));
  EXPECT_EQ(gcm_test::guest_words(base + 24, 6), (std::vector<uint32_t>{0x1234, 0x200, 3, 4, 5, 6}));
  EXPECT_EQ(guest_read32(base + 0x40 + 20), 8192u);
  std::vector<uint8_t> pcm(8192);
  guest_read_bytes(base + 0x100, pcm.data(), pcm.size());
  EXPECT_EQ(pcm, std::vector<uint8_t>(8192, 0));

  ASSERT_EQ(call("cellAdecGetPcmItem", {h, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), base);
  guest_fill(kBuf + 0x100, 0x77, 8192);
  ASSERT_EQ(call("cellAdecGetPcm", {h, kBuf + 0x100}), 0u);
  guest_read_bytes(kBuf + 0x100, pcm.data(), pcm.size());
  EXPECT_EQ(pcm, std::vector<uint8_t>(8192, 0));
  // GetPcmItem left the item in place, but GetPcm consumed it, so both now answer that none is
  // ready.
  EXPECT_EQ(call("cellAdecGetPcm", {h, 0}), sext(0x80610005));
  EXPECT_EQ(call("cellAdecGetPcmItem", {h, kOut}), sext(0x80610005));

  g_calls.clear();
  ASSERT_EQ(call("cellAdecEndSeq", {h}), 0u);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].a[1], 3u);
}

// The hook closes the handle during message 0. DecodeAu must look at the handle again after that
// callback returns: it still answers 0 but sends no message 1.
TEST_F(AdecHandles, callback_that_closes_its_handle_suppresses_the_ready_message) {
  g_close_from_callback = 0x910;
  uint32_t h = open(0x910, 0);
  put_au(kBuf, 0x1000, 16);
  ASSERT_EQ(call("cellAdecDecodeAu", {h, kBuf}), 0u);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].a[1], 0u);
  EXPECT_EQ(call("cellAdecDecodeAu", {h, kBuf}), sext(0x80610003));
}

TEST_F(AdecHandles, handles_without_callback_record_still_decode_and_errors_are_answered) {
  uint32_t h = open(0, 0);
  put_au(kBuf, 0x1000, 16);
  ASSERT_EQ(call("cellAdecDecodeAu", {h, kBuf}), 0u);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(call("cellAdecDecodeAu", {h, 0}), sext(0x80610003));
  EXPECT_EQ(call("cellAdecDecodeAu", {4, kBuf}), sext(0x80610003));
  EXPECT_EQ(call("cellAdecOpen", {0, 0, 0, kOut}), sext(0x80610003));
  EXPECT_EQ(call("cellAdecOpen", {kRec, 0, 0, 0}), sext(0x80610003));
  // With h open already, three more fill the table of four, and the next open gets 0x80610004.
  // Handle 4, tried above, is the first out of range.
  for (int i = 0; i < 3; ++i) open(0, 0);
  EXPECT_EQ(call("cellAdecOpen", {kRec, 0, 0, kOut}), sext(0x80610004));
  ASSERT_EQ(call("cellAdecQueryAttr", {kRec, kBuf}), 0u);
  EXPECT_EQ(gcm_test::guest_words(kBuf, 3), (std::vector<uint32_t>{0x40000, 0x10000, 0}));
}

TEST_F(AdecHandles, media_blocks_do_not_overlap_the_graphics_record_copies) {
  ASSERT_EQ(call("cellGcmSetTile", {0x103, 1, 0x200000, 0x10000, 1024, 0x1FF, 0x12345, 0x1AB}), 0u);
  ASSERT_EQ(call("cellGcmSetDisplayBuffer", {2, 0x400000, 5120, 1280, 720}), 0u);
  ASSERT_EQ(call("cellGcmSetZcull", {5, 0x300000, 1280, 720, 0x40, 1, 2, 3}), 0u);
  call("cellGcmGetTimeStamp", {77});
  std::vector<std::pair<uint64_t, uint32_t>> recs;  // address, size
  // Samples the first and the last index of each kind of record and one in between.
  for (uint64_t i : {0ull, 77ull, 65535ull}) recs.push_back({call("cellGcmGetReportDataAddress", {i}), 16});
  for (uint64_t i : {0ull, 3ull, 14ull}) recs.push_back({call("cellGcmGetTileInfo", {i}), 36});
  for (uint64_t i : {0ull, 5ull, 7ull}) recs.push_back({call("cellGcmGetZcullInfo", {i}), 48});
  for (uint64_t i : {0ull, 2ull, 7ull}) recs.push_back({call("cellGcmGetDisplayInfo", {i}), 16});
  const uint64_t b = gcm_control_base;
  for (auto [ea, n] : recs) {
    ASSERT_NE(ea, 0u);
    // Two half-open ranges are disjoint when one ends at or before the start of the other. This is
    // tested against the blocks from 0x40000 to 0x50000 and from 0x50000 to 0x50400.
    EXPECT_TRUE(ea + n <= b + 0x40000 || ea >= b + 0x50000) << std::hex << ea;
    EXPECT_TRUE(ea + n <= b + 0x50000 || ea >= b + 0x50400) << std::hex << ea;
  }
  std::vector<std::vector<uint32_t>> before;
  // The snapshot is taken before any decoder opens, so a difference afterwards can be blamed on
  // the decoders.
  for (auto [ea, n] : recs) before.push_back(gcm_test::guest_words(uint32_t(ea), n / 4));
  // All four handles decode, so every handle's output block has been written before the
  // comparison.
  for (int i = 0; i < 4; ++i) open(0, 0);
  put_au(kBuf, 0x1000, 16);
  for (uint64_t h = 0; h < 4; ++h) ASSERT_EQ(call("cellAdecDecodeAu", {h, kBuf}), 0u);
  for (size_t i = 0; i < recs.size(); ++i)
    EXPECT_EQ(gcm_test::guest_words(uint32_t(recs[i].first), recs[i].second / 4), before[i]);
}

TEST_F(AdecHandles, atrac3p_and_celp8_front_ends_write_silence_and_pcm_information) {
  // Without a parameter record the decoder takes 2 channels at 48000 Hz, as the information below
  // shows; the second one asks for 1 channel at 44100.
  ASSERT_EQ(call("cellAdecAtrac3pOpen", {0, kOut}), 0u);
  uint32_t a = guest_read32(kOut);
  guest_write32(kRec, 1);
  guest_write32(kRec + 4, 44100);
  ASSERT_EQ(call("cellAdecAtrac3pOpen", {kRec, kOut}), 0u);
  uint32_t mono = guest_read32(kOut);
  EXPECT_EQ(mono, a + 1);
  guest_fill(kBuf, 0x55, 8200);
  // One frame is 2048 samples * 2 channels * 2 bytes = 8192, so 8191 is one byte short.
  EXPECT_EQ(call("cellAdecAtrac3pDecode", {a, 0, 0, kBuf, 8191, kOut}), sext(0x80612103));
  ASSERT_EQ(call("cellAdecAtrac3pDecode", {a, 0, 0, kBuf, 8192, kBuf + 0x3000}), 0u);
  EXPECT_EQ(guest_read32(kBuf + 8188), 0u);
  EXPECT_EQ(guest_read8(kBuf + 8192), 0x55u);
  EXPECT_EQ(gcm_test::guest_words(kBuf + 0x3000, 4), (std::vector<uint32_t>{2, 48000, 2048, 16}));
  ASSERT_EQ(call("cellAdecAtrac3pGetPcmInfo", {mono, kBuf + 0x3000}), 0u);
  EXPECT_EQ(gcm_test::guest_words(kBuf + 0x3000, 4), (std::vector<uint32_t>{1, 44100, 2048, 16}));
  // Output past the guest space gets the address-0 answer and nothing is written.
  EXPECT_EQ(call("cellAdecAtrac3pDecode", {a, 0, 0, 0xFFFFF000u, 8192, 0}), sext(0x80612103));
  EXPECT_EQ(call("cellAdecAtrac3pReset", {a}), 0u);
  ASSERT_EQ(call("cellAdecAtrac3pClose", {a}), 0u);
  EXPECT_EQ(call("cellAdecAtrac3pReset", {a}), sext(0x80612103));
  EXPECT_EQ(call("cellAdecAtrac3pDecode", {9, 0, 0, kBuf, 8192, 0}), sext(0x80612103));

  ASSERT_EQ(call("cellAdecCelp8Open", {0, kOut}), 0u);
  uint32_t c = guest_read32(kOut);
  guest_fill(kBuf, 0x55, 400);
  // A frame is 160 samples of 2 bytes, 320 in all: the word at 316 is the last one cleared and
  // byte 320 keeps its fill. The out word counts samples, not bytes.
  ASSERT_EQ(call("cellAdecCelp8Decode", {c, 0, 0, kBuf, kOut2}), 0u);
  EXPECT_EQ(guest_read32(kBuf + 316), 0u);
  EXPECT_EQ(guest_read8(kBuf + 320), 0x55u);
  EXPECT_EQ(guest_read32(kOut2), 160u);
  EXPECT_EQ(call("cellAdecCelp8Decode", {c, 0, 0, 0, 0}), sext(0x80612203));
  // c holds one handle, so seven more reach the limit of eight.
  for (int i = 1; i < 8; ++i) ASSERT_EQ(call("cellAdecCelp8Open", {0, kOut}), 0u);
  EXPECT_EQ(call("cellAdecCelp8Open", {0, kOut}), sext(0x80612204));
  EXPECT_EQ(call("cellAdecCelp8Reset", {c}), 0u);
  ASSERT_EQ(call("cellAdecCelp8Close", {c}), 0u);
  EXPECT_EQ(call("cellAdecCelp8Reset", {c}), sext(0x80612203));
}
}  // namespace

namespace {
// Compares the whole captured output, so a missing line end or any additional text on stdout fails
// the test.
TEST_F(AdecHandles, front_end_open_lines_end_their_line) {
  struct row {
    const char *open, *close, *tag;
  } rows[] = {{"cellAdecAtrac3pOpen", "cellAdecAtrac3pClose", "[cellAdecAtrac3p]"},
              {"cellAdecCelp8Open", "cellAdecCelp8Close", "[cellAdecCelp8]"}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.tag);
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(c.open, {0, kOut}), 0u);
    uint32_t h = guest_read32(kOut);
    EXPECT_EQ(call(c.close, {h}), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string(c.tag) + " Open()\n" + c.tag + " Close(" + std::to_string(h) + ")\n");
  }
}
}  // namespace
