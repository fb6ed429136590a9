// cellVdec and cellVdecDivx as the guest reaches them: the placeholder road of the
// null backend, and the decoder road through a fake backend that emits the pictures
// each AU's bytes describe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "gcm/gcm_services.h"
#include "host/thread.h"
#include "host/time.h"
#include "media/cell_vdec.h"
#include "media/vdec_picture.h"
#include "tests/gcm/gcm_test_util.h"
#include "tests/support/test_util.h"

using gcm_test::call;
using gcm_test::sext;

namespace {
// Guest addresses of the records the helpers fill: codec type, callback, result word, AU record,
// picture format, AU bytes and picture destination.
constexpr uint32_t kType = 0x00A00000, kCb = 0x00A00010, kOut = 0x00A00020, kAu = 0x00A00040,
                   kFmt = 0x00A00080, kAuData = 0x00A01000, kPic = 0x01000000;
// The callback address is a marker that hook compares, and kCbArg must come back as the fourth
// callback argument.
constexpr uint32_t kCbFn = 0x00B0'0000, kCbArg = 0x5A5A;
// kArg answers bad handles and pointers, kBusy a full handle table or a full picture queue, and
// kEmpty a query or read-out with no picture waiting.
constexpr uint32_t kArg = 0x80610101, kBusy = 0x80610103, kEmpty = 0x80610104;
// An all-ones time stamp means that the AU carries none.
constexpr uint64_t kNone = ~0ull;
enum { kAuDone = 0, kPictureOut = 1, kSeqDone = 2 };

// Guards g_calls and g_threads, because the idle drain calls hook from its own thread.
std::mutex g_calls_lock;
std::vector<std::vector<uint64_t>> g_calls;  // {handle, message, a2, arg}
std::vector<std::string> g_threads;          // the description of each caller's thread
// The default, all ones, matches none of the three messages, so nothing is closed.
uint32_t g_close_on_msg = ~0u;               // the callback closes its handle on this message

// Takes the place of the guest's callback through g_guest_call_hook and records each call with the
// thread it ran on.
uint64_t hook(uint32_t fn, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t, uint64_t, uint64_t,
              uint64_t) {
  {
    std::lock_guard lk(g_calls_lock);
    EXPECT_EQ(fn, kCbFn);
    g_calls.push_back({a0, a1, a2, a3});
    g_threads.emplace_back(host_thread_description());
  }
  // Runs after the lock's scope has ended. std::mutex is not recursive, so a callback raised from
  // inside the close would otherwise deadlock on g_calls_lock.
  if (a1 == g_close_on_msg) call("cellVdecClose", {a0});
  return 0;
}
// Copies the message column out under the lock, leaving the caller free to compare without holding
// it.
std::vector<uint64_t> messages() {
  std::lock_guard lk(g_calls_lock);
  std::vector<uint64_t> m;
  for (auto& c : g_calls) m.push_back(c[1]);
  return m;
}
// Locks through messages(), so the caller must not hold g_calls_lock.
size_t count_of(uint64_t msg) {
  auto m = messages();
  return size_t(std::count(m.begin(), m.end(), msg));
}

// ---- the fake backend ----
// An AU's bytes: {u8 pictures, u8 held (1: only a drain hands them over), u16 width,
// u16 height, u8 coding type, u8 key flag, u32 frame duration, u32 AU number}. Each
// picture's Y plane is filled with 16 + its index within the AU.
struct fake_picture_spec {
  // The order of the fields matters to the brace lists in the tests: {33, 0, 8, 2, 1, 0, 3003, 1}
  // is 33 pictures, none held, 8 x 2, coding type 1, no key flag, duration 3003, AU number 1.
  uint8_t count, held;
  uint16_t width, height;
  uint8_t coding, key;
  uint32_t duration, au_number;
};
// One instance per open handle, created and deleted through kFake; held keeps pictures back until
// a drain.
struct fake_decoder {
  std::vector<vdec_decoded_picture> held;
  int resets = 0;
};
// Counts across all tests in the process, so a test must compare differences and not totals.
int g_fake_destroyed = 0;
vdec_decoded_picture make_picture(const fake_picture_spec& s, uint8_t luma) {
  vdec_decoded_picture p{};
  size_t n = vdec_planar_bytes(s.width, s.height);
  p.pixels.reset(new uint8_t[n]);
  // The whole buffer gets 128 first and the luma plane is then overwritten, which leaves both
  // chroma planes neutral.
  std::memset(p.pixels.get(), 128, n);
  std::memset(p.pixels.get(), luma, size_t(s.width) * s.height);
  p.width = s.width;
  p.height = s.height;
  p.au_number = s.au_number;
  p.coding_type = s.coding;
  p.key_flag = s.key;
  p.frame_duration = s.duration;
  return p;
}
// The entries are positional: create, destroy, decode, drain and reset.
const VdecBackend kFake = {
    [](uint32_t) -> void* { return new fake_decoder; },
    [](void* d) {
      delete static_cast<fake_decoder*>(d);
      ++g_fake_destroyed;
    },
    [](void* d, const uint8_t* au, uint32_t size, vdec_sink_fn sink, void* ctx) {
      // The 16 header bytes are read below, so a shorter AU fails before any access.
      if (size < 16) return -1;
      // Multi-byte fields are big-endian, matching the packing in decode_spec.
      fake_picture_spec s{au[0], au[1], uint16_t(au[2] << 8 | au[3]), uint16_t(au[4] << 8 | au[5]), au[6], au[7],
                          uint32_t(au[8] << 24 | au[9] << 16 | au[10] << 8 | au[11]),
                          uint32_t(au[12] << 24 | au[13] << 16 | au[14] << 8 | au[15])};
      for (uint8_t i = 0; i < s.count; ++i) {
        // Luma identifies a picture within its AU: 33 pictures carry 16 to 48, so a test can tell
        // which one was dropped.
        vdec_decoded_picture p = make_picture(s, uint8_t(16 + i));
        if (s.held)
          static_cast<fake_decoder*>(d)->held.push_back(std::move(p));
        else
          sink(ctx, std::move(p));
      }
      return 0;
    },
    [](void* d, vdec_sink_fn sink, void* ctx) {
      auto& held = static_cast<fake_decoder*>(d)->held;
      // The sink takes ownership of each picture. The clear that follows removes the emptied
      // entries, so a second drain hands over nothing.
      for (auto& p : held) sink(ctx, std::move(p));
      held.clear();
    },
    [](void* d) {
      // Unlike a drain, a reset discards the held pictures without passing them to a sink.
      static_cast<fake_decoder*>(d)->held.clear();
      ++static_cast<fake_decoder*>(d)->resets;
    },
};

class Vdec : public ::testing::Test {
 protected:
  void SetUp() override {
    // The idle drain stays off here; its own cases run in a child process.
    setenv("VDEC_IDLE_DRAIN_MS", "0", 1);
    gcm_test::setup();
    // Closes whatever an earlier test left open; the answers are ignored because most handles are
    // normally closed already. The records are cleared afterwards, so nothing from this step
    // reaches the test.
    for (uint32_t h = 1; h <= 4; ++h) call("cellVdecClose", {h});
    vdec_set_backend(nullptr);
    g_calls.clear();
    g_threads.clear();
    g_close_on_msg = ~0u;
    g_guest_call_hook = hook;
  }
  void TearDown() override {
    // Handles are closed while the hook is still installed, so any callback during the close still
    // ends in hook.
    for (uint32_t h = 1; h <= 4; ++h) call("cellVdecClose", {h});
    vdec_set_backend(nullptr);
    g_guest_call_hook = nullptr;
  }
  // Fills the type and callback records and returns the handle, which the calls number from 1. A
  // test that needs a decoder sets the backend before calling this.
  static uint32_t open(uint32_t codec = 0, uint32_t cb = kCbFn) {
    guest_write32(kType, codec);
    guest_write32(kCb, cb);
    guest_write32(kCb + 4, kCbArg);
    EXPECT_EQ(call("cellVdecOpen", {kType, 0, kCb, kOut}), 0u);
    return guest_read32(kOut);
  }
  // Lays out the AU record: address at 0, size at 4, PTS at 8, DTS at 16 and user data at 24. The
  // raw status is returned so that refusals can be tested too.
  static uint64_t decode(uint32_t h, uint32_t addr, uint32_t size, uint64_t pts = 0, uint64_t dts = 0,
                         uint64_t user = 0) {
    guest_write32(kAu, addr);
    guest_write32(kAu + 4, size);
    guest_write64(kAu + 8, pts);
    guest_write64(kAu + 16, dts);
    guest_write64(kAu + 24, user);
    return call("cellVdecDecodeAu", {h, 0, kAu});
  }
  // An AU whose bytes tell the fake backend what to emit.
  static uint64_t decode_spec(uint32_t h, fake_picture_spec s, uint64_t pts = 0, uint64_t dts = 0) {
    uint8_t b[16] = {s.count, s.held, uint8_t(s.width >> 8), uint8_t(s.width), uint8_t(s.height >> 8),
                     uint8_t(s.height), s.coding, s.key, uint8_t(s.duration >> 24), uint8_t(s.duration >> 16),
                     uint8_t(s.duration >> 8), uint8_t(s.duration), uint8_t(s.au_number >> 24),
                     uint8_t(s.au_number >> 16), uint8_t(s.au_number >> 8), uint8_t(s.au_number)};
    // The same guest buffer is overwritten for each AU. The user value 0x77 passed next is looked
    // for in the picture item by the stamp test.
    guest_write_bytes(kAuData, b, sizeof b);
    return decode(h, kAuData, sizeof b, pts, dts, 0x77);
  }
  // Writes the format record (type at 0, matrix at 4, alpha at 8). An out of 0 consumes the oldest
  // picture without storing it, which the tests use to skip pictures.
  static uint64_t get_picture(uint32_t h, uint32_t type, uint32_t out, uint32_t matrix = 0, uint8_t alpha = 0xFF) {
    guest_write32(kFmt, type);
    guest_write32(kFmt + 4, matrix);
    guest_write8(kFmt + 8, alpha);
    return call("cellVdecGetPicture", {h, kFmt, out});
  }
  // Returns the address of the item area, not its contents. The query leaves the picture in the
  // queue.
  static uint32_t pic_item(uint32_t h) {
    EXPECT_EQ(call("cellVdecGetPicItem", {h, kOut}), 0u);
    return guest_read32(kOut);
  }
};

// ---- without a decoder ----
TEST_F(Vdec, placeholder_road_sends_au_done_then_picture_out_and_describes_a_720p_picture) {
  // Codec 7 is there to be recognised again as the first word of the item.
  uint32_t h = open(7);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(call("cellVdecGetPicItem", {h, kOut}), sext(kEmpty));
  // No AU byte is read without a decoder: even a size of 2^32 - 1 is recorded.
  ASSERT_EQ(decode(h, 0x00C00000, 0x800, 90000, 87000, 0x1122334455667788ull), 0u);
  EXPECT_EQ(g_calls, (std::vector<std::vector<uint64_t>>{{h, kAuDone, 0, kCbArg}, {h, kPictureOut, 0, kCbArg}}));
  uint32_t area = pic_item(h);
  EXPECT_EQ(area, gcm_control_base + 0x50000);
  // Words 4 and 5 (offset 0x10) are the PTS, 8 and 9 the DTS, 12 and 13 the user value, and word
  // 18 (offset 0x48) points to the picture information at area + 0x80.
  EXPECT_EQ(gcm_test::guest_words(area, 20),
            (std::vector<uint32_t>{7, 0x00C00000, 0x800, 0x01000000, 0, 90000, ~0u, ~0u, 0, 87000, ~0u, ~0u,
                                   0x11223344, 0x55667788, 0, 0, 0, 0, area + 0x80, 0}));
  EXPECT_EQ(guest_read16(area + 0x80), 1280u);
  EXPECT_EQ(guest_read16(area + 0x82), 720u);
  // A second query without a read-out: the same area and contents.
  std::vector<uint32_t> before = gcm_test::guest_words(area, 64);
  EXPECT_EQ(pic_item(h), area);
  EXPECT_EQ(gcm_test::guest_words(area, 64), before);
  // The read-out consumes it; a null buffer consumes it too and writes nothing.
  EXPECT_EQ(get_picture(h, 3, 0), 0u);
  // The read-out into a null buffer already took the single picture, so a real buffer now finds
  // none.
  EXPECT_EQ(get_picture(h, 3, kPic), sext(kEmpty));
  EXPECT_EQ(call("cellVdecGetPicItem", {h, kOut}), sext(kEmpty));

  ASSERT_EQ(decode(h, 0x1000, 0xFFFFFFFFu), 0u);
  // The recorded size sits at offset 8 of the item.
  EXPECT_EQ(guest_read32(pic_item(h) + 8), 0xFFFFFFFFu);
}

TEST_F(Vdec, second_handle_uses_its_own_item_area_and_end_of_sequence_sends_only_sequence_done) {
  uint32_t h1 = open(), h2 = open();
  EXPECT_EQ(h2, 2u);
  ASSERT_EQ(decode(h2, 0x2000, 16), 0u);
  // Item areas lie 256 bytes apart, so handle 2 does not overwrite what handle 1 describes.
  EXPECT_EQ(pic_item(h2), gcm_control_base + 0x50000 + 256);
  EXPECT_EQ(call("cellVdecGetPicItem", {h1, kOut}), sext(kEmpty));
  // Drops the decode messages, so that the final comparison also shows that StartSeq sends
  // nothing.
  g_calls.clear();
  EXPECT_EQ(call("cellVdecStartSeq", {h1}), 0u);
  EXPECT_EQ(call("cellVdecEndSeq", {h1}), 0u);
  EXPECT_EQ(g_calls, (std::vector<std::vector<uint64_t>>{{h1, kSeqDone, 0, kCbArg}}));
}

TEST_F(Vdec, a_callback_closing_its_handle_during_au_done_suppresses_picture_out) {
  // Both roads must look at the handle again after the first callback; the decode call itself
  // still answers 0.
  for (bool decoding : {false, true}) {
    vdec_set_backend(decoding ? &kFake : nullptr);
    uint32_t h = open();
    g_calls.clear();
    g_close_on_msg = kAuDone;
    ASSERT_EQ(decode_spec(h, {1, 0, 16, 16, 1, 1, 0, 1}), 0u) << decoding;
    EXPECT_EQ(messages(), (std::vector<uint64_t>{kAuDone})) << decoding;
    EXPECT_EQ(call("cellVdecGetPicItem", {h, kOut}), sext(kArg)) << decoding;
    // Must be restored before the next round, or a later AU-done message would close a handle
    // again.
    g_close_on_msg = ~0u;
  }
}

TEST_F(Vdec, bad_handles_and_null_records_are_refused) {
  guest_write32(kType, 0);
  EXPECT_EQ(call("cellVdecOpen", {0, 0, kCb, kOut}), sext(kArg));
  EXPECT_EQ(call("cellVdecOpen", {kType, 0, kCb, 0}), sext(kArg));
  // Two bytes remain at this address, too few for the 4-byte handle.
  EXPECT_EQ(call("cellVdecOpen", {kType, 0, kCb, 0xFFFFFFFEu}), sext(kArg));
  // Fills all four places, so the next open is busy. Handle 3 is then closed, which gives the
  // table below a closed handle beside the out-of-range 0 and 5, while handle 1 stays open for the
  // null-record cases.
  for (int i = 0; i < 4; ++i) open();
  EXPECT_EQ(call("cellVdecOpen", {kType, 0, kCb, kOut}), sext(kBusy));
  ASSERT_EQ(call("cellVdecClose", {3}), 0u);
  struct {
    const char* name;
    std::vector<uint64_t> args;
  } cases[] = {
      {"cellVdecClose", {0}},        {"cellVdecClose", {5}},          {"cellVdecClose", {3}},
      {"cellVdecStartSeq", {3}},     {"cellVdecEndSeq", {0}},         {"cellVdecDecodeAu", {1, 0, 0}},
      {"cellVdecDecodeAu", {3, 0, kAu}}, {"cellVdecGetPicItem", {1, 0}}, {"cellVdecGetPicture", {1, 0, kPic}},
      {"cellVdecGetPicture", {5, kFmt, kPic}}, {"cellVdecSetFrameRate", {3, 1}},
      {"cellVdecQueryAttr", {0, kOut}}, {"cellVdecQueryAttrEx", {kType, 0}},
  };
  for (auto& c : cases) {
    uint64_t r = 0;
    switch (c.args.size()) {
      case 1: r = call(c.name, {c.args[0]}); break;
      case 2: r = call(c.name, {c.args[0], c.args[1]}); break;
      default: r = call(c.name, {c.args[0], c.args[1], c.args[2]}); break;
    }
    EXPECT_EQ(r, sext(kArg)) << c.name << " " << c.args[0];
  }
  // Without a decoder the extended read-out answers 0 and does nothing.
  EXPECT_EQ(call("cellVdecGetPictureExt", {1, 0, kPic}), 0u);
  EXPECT_EQ(call("cellVdecGetPictureExt", {3, kFmt, kPic}), 0u);
  EXPECT_EQ(call("cellVdecSetFrameRate", {1, 5}), 0u);
  ASSERT_EQ(call("cellVdecQueryAttr", {kType, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0x100000u);
  EXPECT_EQ(guest_read8(kOut + 4), 4u);
  EXPECT_EQ(guest_read32(kOut + 8), 0x00010000u);
  EXPECT_EQ(guest_read32(kOut + 12), 0u);
}

// The black picture in every format: its bytes, its extent, nothing past it.
TEST_F(Vdec, black_picture_in_each_format_fills_exactly_its_extent) {
  // Type 9 expects the same bytes as type 3. Planar size is 1280 * 720 = 921600 luma bytes plus
  // half as many chroma bytes.
  struct {
    uint32_t type;
    uint8_t alpha;
    size_t bytes;
    std::vector<uint8_t> head;  // the pattern that repeats from the start
    size_t chroma_at;           // where 0x80 starts (planar), else 0
  } cases[] = {
      {0, 0xC3, 1280 * 720 * 4, {0xC3, 0, 0, 0}, 0},
      {1, 0x3C, 1280 * 720 * 4, {0, 0, 0, 0x3C}, 0},
      {2, 0x00, 1280 * 720 * 2, {0x80, 0x10, 0x80, 0x10}, 0},
      {3, 0x00, 921600 + 460800, {0x10}, 921600},
      {9, 0x00, 921600 + 460800, {0x10}, 921600},
  };
  uint32_t h = open();
  for (auto& c : cases) {
    // Sized for the largest format, 4 bytes per pixel, plus a 64-byte margin.
    guest_fill(kPic, 0xA5, 1280 * 720 * 4 + 64);
    // An AU with address 0 and size 0 still queues a placeholder picture.
    ASSERT_EQ(decode(h, 0, 0), 0u);
    ASSERT_EQ(get_picture(h, c.type, kPic, 0, c.alpha), 0u);
    std::vector<uint8_t> got(c.bytes + 64);
    guest_read_bytes(kPic, got.data(), got.size());
    // For planar output the pattern check stops where chroma starts. The other types have
    // chroma_at 0, so end equals the full size and the 0x80 loop runs zero times.
    size_t end = c.chroma_at ? c.chroma_at : c.bytes, bad = 0;
    for (size_t i = 0; i < end; ++i) bad += got[i] != c.head[i % c.head.size()];
    for (size_t i = end; i < c.bytes; ++i) bad += got[i] != 0x80;
    for (size_t i = c.bytes; i < got.size(); ++i) bad += got[i] != 0xA5;
    EXPECT_EQ(bad, 0u) << "type " << c.type;
  }
  // A destination whose span leaves the guest space: consumed, nothing written.
  guest_fill(0xFFFFF000u, 0xA5, 0x1000);
  ASSERT_EQ(decode(h, 0, 0), 0u);
  EXPECT_EQ(get_picture(h, 1, 0xFFFFF000u), 0u);
  // The empty answer proves that the failed write still consumed the picture.
  EXPECT_EQ(get_picture(h, 1, 0xFFFFF000u), sext(kEmpty));
  std::vector<uint8_t> top(0x1000);
  guest_read_bytes(0xFFFFF000u, top.data(), top.size());
  EXPECT_TRUE(std::all_of(top.begin(), top.end(), [](uint8_t b) { return b == 0xA5; }));
}

TEST_F(Vdec, small_planar_black_picture_writes_chroma_only_from_width_8) {
  for (uint32_t w : {6u, 7u, 8u, 9u}) {
    guest_fill(kPic, 0xA5, 256);
    vdec_write_black_picture(kPic, w, 2, 3, 0);
    std::vector<uint8_t> got(64);
    guest_read_bytes(kPic, got.data(), got.size());
    // With height 2 each chroma plane has one row of w / 2 bytes, rounded down. Width 9 gives 18
    // luma and 8 chroma bytes; width 7 gives 14 luma bytes and no chroma.
    size_t luma = 2 * w, chroma = w >= 8 ? 2 * (w / 2) : 0;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], i < luma ? 0x10 : i < luma + chroma ? 0x80 : 0xA5) << "width " << w << " byte " << i;
  }
}

// ---- with a decoder ----
TEST_F(Vdec, decoder_queue_drops_the_oldest_of_33_pictures_with_its_line) {
  vdec_set_backend(&kFake);
  uint32_t h = open(0);
  ASSERT_EQ(call("cellVdecStartSeq", {h}), 0u);
  g_calls.clear();
  // Capture covers the decode alone, so the line count belongs to this AU.
  testing::internal::CaptureStdout();
  ASSERT_EQ(decode_spec(h, {33, 0, 8, 2, 1, 0, 3003, 1}), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(tw_count_of(out, "[cellVdec] picture queue full; dropping the oldest\n"), 1u) << out;
  EXPECT_EQ(count_of(kAuDone), 1u);
  // The dropped picture is announced as well: 33 messages go out although 32 pictures can be read.
  EXPECT_EQ(count_of(kPictureOut), 33u);
  // The oldest left is the second picture (luma 17); 32 come out, then none.
  for (int i = 0; i < 32; ++i) {
    guest_fill(kPic, 0, 32);
    ASSERT_EQ(get_picture(h, 3, kPic), 0u) << i;
    // Luma runs from 17 to 48 in decode order, which shows that the queue is first in, first out.
    EXPECT_EQ(guest_read8(kPic), 17 + i);
  }
  EXPECT_EQ(get_picture(h, 3, kPic), sext(kEmpty));
}

TEST_F(Vdec, an_au_arriving_while_16_pictures_wait_is_refused_and_not_taken) {
  vdec_set_backend(&kFake);
  uint32_t h = open(1);
  ASSERT_EQ(decode_spec(h, {16, 0, 8, 2, 1, 1, 0, 1}), 0u);
  g_calls.clear();
  EXPECT_EQ(decode_spec(h, {1, 0, 8, 2, 1, 1, 0, 2}), sext(kBusy));
  // A refused AU must not raise even the AU-done message.
  EXPECT_TRUE(g_calls.empty());
  ASSERT_EQ(get_picture(h, 3, kPic), 0u);
  // With 15 waiting it is taken, and its number is 2: the refused AU got none.
  ASSERT_EQ(decode_spec(h, {1, 0, 8, 2, 1, 1, 0, 2}, 5000), 0u);
  // Skips the 15 pictures left from the first AU, so the item describes the second AU's picture.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(get_picture(h, 3, 0), 0u);
  uint32_t item = pic_item(h);
  EXPECT_EQ(guest_read64(item + 0x10), 5000u);
  // An AU the decoder would read past the guest space: refused before anything.
  g_calls.clear();
  // Address plus size passes 2^32 in both calls. The placeholder road accepts this size because it
  // never reads the bytes.
  EXPECT_EQ(decode(h, 0xFFFFFF00u, 0xFFFFFFFFu), sext(kArg));
  EXPECT_EQ(decode(h, 0x1000, 0xFFFFFFFFu), sext(kArg));
  EXPECT_TRUE(g_calls.empty());
}

// Pictures delivered by decode and by end of sequence are each announced once.
TEST_F(Vdec, each_picture_is_announced_once_by_whichever_call_delivered_it) {
  vdec_set_backend(&kFake);
  uint32_t h = open();
  ASSERT_EQ(call("cellVdecStartSeq", {h}), 0u);
  g_calls.clear();
  // These two pictures are never read out, so they are still queued when the later calls run and
  // must not be announced again.
  ASSERT_EQ(decode_spec(h, {2, 0, 8, 2, 1, 0, 0, 1}), 0u);
  EXPECT_EQ(messages(), (std::vector<uint64_t>{kAuDone, kPictureOut, kPictureOut}));
  g_calls.clear();
  // The backend holds these three back, so the decode reports the AU alone.
  ASSERT_EQ(decode_spec(h, {3, 1, 8, 2, 1, 0, 0, 2}), 0u);
  ASSERT_EQ(decode(h, 0x3000, 0), 0u);  // an empty AU reaches no decoder
  EXPECT_EQ(messages(), (std::vector<uint64_t>{kAuDone, kAuDone}));
  g_calls.clear();
  ASSERT_EQ(call("cellVdecEndSeq", {h}), 0u);
  // End of sequence drains the decoder first, and the sequence-done message comes after the
  // pictures it released.
  EXPECT_EQ(messages(), (std::vector<uint64_t>{kPictureOut, kPictureOut, kPictureOut, kSeqDone}));
  g_calls.clear();
  ASSERT_EQ(call("cellVdecEndSeq", {h}), 0u);
  EXPECT_EQ(messages(), (std::vector<uint64_t>{kSeqDone}));
  // Start of sequence empties the queue and resets the decoder.
  ASSERT_EQ(call("cellVdecStartSeq", {h}), 0u);
  // Five pictures were waiting before the restart.
  EXPECT_EQ(get_picture(h, 3, 0), sext(kEmpty));
  int destroyed = g_fake_destroyed;
  ASSERT_EQ(call("cellVdecClose", {h}), 0u);
  EXPECT_EQ(g_fake_destroyed, destroyed + 1);
}

TEST_F(Vdec, picture_stamps_come_from_the_au_ring_or_follow_the_previous_picture) {
  vdec_set_backend(&kFake);
  uint32_t h = open();
  ASSERT_EQ(call("cellVdecStartSeq", {h}), 0u);
  // The rows depend on each other: each picture's chosen PTS plus its duration is the PTS for a
  // following AU without one. 91500 + 3003 = 94503, and 94503 + 3600 = 98103.
  struct {
    uint64_t pts, dts;
    uint32_t duration;
    uint64_t want_pts, want_dts;
  } steps[] = {
      {90000, 88000, 1500, 90000, 88000},
      {kNone, 70000, 0, 91500, 70000},  // next PTS = 90000 + 1500
      {kNone, kNone, 3600, 94503, 94503},  // + 3003 for a duration of 0; DTS the chosen PTS
      {kNone, kNone, 0, 98103, 98103},
  };
  uint32_t au = 0;
  for (auto& s : steps) {
    // The AU number in the spec counts up with the accepted AUs, since it is what links a picture
    // to its AU's stamps.
    ASSERT_EQ(decode_spec(h, {1, 0, 8, 2, 1, 0, s.duration, ++au}, s.pts, s.dts), 0u);
    uint32_t item = pic_item(h);
    EXPECT_EQ(guest_read64(item + 0x10), s.want_pts) << au;
    EXPECT_EQ(guest_read64(item + 0x20), s.want_dts) << au;
    EXPECT_EQ(guest_read32(item + 0x04), kAuData);
    EXPECT_EQ(guest_read64(item + 0x30), 0x77u);
    // Without this read-out the next query would describe the same picture again.
    ASSERT_EQ(get_picture(h, 3, 0), 0u);
  }
}

TEST_F(Vdec, picture_information_carries_the_codec_bytes) {
  vdec_set_backend(&kFake);
  // The b names are offsets from the item area, whose information block starts at 0x80. For codec
  // 0 a duration of 0 gives the same b85 as 3003, and the extremes 1 and 9000 give 8 and 1. For
  // codec 1, b86 is 1 only in the row with both key flag and coding type 1. Codec 5 leaves all
  // four at 0.
  struct {
    uint32_t codec;
    uint16_t w, hgt;
    uint8_t coding, key;
    uint32_t duration;
    uint8_t b84, b85, b86, b92;
  } cases[] = {
      {0, 1920, 1080, 1, 0, 1501, 3, 7, 1, 1}, {0, 720, 480, 2, 0, 3752, 2, 1, 1, 2},
      {0, 1280, 720, 3, 0, 0, 3, 4, 1, 3},     {0, 64, 48, 4, 0, 3003, 2, 4, 1, 0},
      {0, 64, 48, 1, 0, 1, 2, 8, 1, 1},        {0, 64, 48, 1, 0, 9000, 2, 1, 1, 1},
      {1, 64, 48, 1, 1, 0, 0, 3, 1, 0},        {1, 64, 48, 1, 0, 0, 0, 3, 0, 0},
      {1, 64, 48, 3, 1, 0, 2, 3, 0, 0},        {1, 64, 48, 0, 1, 0, 3, 3, 0, 0},
      {5, 64, 48, 1, 1, 0, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    uint32_t h = open(c.codec);
    ASSERT_EQ(decode_spec(h, {1, 0, c.w, c.hgt, c.coding, c.key, c.duration, 1}), 0u);
    uint32_t info = guest_read32(pic_item(h) + 0x48);
    EXPECT_EQ(guest_read16(info), c.w);
    EXPECT_EQ(std::vector<uint32_t>({guest_read8(info + 4), guest_read8(info + 5), guest_read8(info + 6),
                                     guest_read8(info + 0x12)}),
              std::vector<uint32_t>({c.b84, c.b85, c.b86, c.b92}))
        << "codec " << c.codec << " " << c.w << "x" << c.hgt << " duration " << c.duration;
    // The table has more rows than there are handles, so each round must give its handle back.
    ASSERT_EQ(call("cellVdecClose", {h}), 0u);
  }
}

TEST_F(Vdec, decoded_pictures_are_converted_into_the_requested_format) {
  vdec_set_backend(&kFake);
  uint32_t h = open();
  // Two pictures of 6 x 4: the first, luma 16, is read as planar and the second, luma 17, through
  // the extended call. Planar takes 24 + 12 = 36 bytes.
  ASSERT_EQ(decode_spec(h, {2, 0, 6, 4, 1, 0, 0, 1}), 0u);
  // Planar: the decoder's bytes as they are (luma 16, chroma 128).
  guest_fill(kPic, 0xA5, 128);
  ASSERT_EQ(get_picture(h, 3, kPic), 0u);
  std::vector<uint8_t> got(64);
  guest_read_bytes(kPic, got.data(), got.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i < 24 ? 16 : i < 36 ? 128 : 0xA5) << i;
  // The extended record's alpha byte sits at 12; luma 17 is just above black.
  guest_write32(kFmt, 0);
  guest_write32(kFmt + 4, 1);
  // A decoy at the plain record's alpha offset: the expected 0x99 shows that the extended call
  // does not read it.
  guest_write8(kFmt + 8, 0x11);
  guest_write8(kFmt + 12, 0x99);
  ASSERT_EQ(call("cellVdecGetPictureExt", {h, kFmt, kPic}), 0u);
  EXPECT_EQ(guest_read32(kPic), 0x99010101u);
  EXPECT_EQ(call("cellVdecGetPictureExt", {h, kFmt, kPic}), sext(kEmpty));
  // With a decoder a null record is refused, whereas the placeholder road answers 0 to the same
  // call.
  EXPECT_EQ(call("cellVdecGetPictureExt", {h, 0, kPic}), sext(kArg));
}

// ---- the idle drain, in a child process (it reads its setting once) ----
std::string run_idle_child(const char* value) {
  // Starts this test binary again with one test selected. The marker variable makes that test run,
  // and value becomes the drain setting.
  std::string out;
  std::string cmd = std::string("env TW_VDEC_IDLE_CHILD=1 VDEC_IDLE_DRAIN_MS=") + value + " " +
                    tw_sh_quote(TW_BIN_DIR "/tests/" TW_TEST_EXE) + " --gtest_filter=VdecIdleChild.drain";
  EXPECT_EQ(tw_test_run(cmd, &out), 0) << out;
  return out;
}

TEST(VdecIdleChild, drain) {
  // In an ordinary run the marker is absent and the test is skipped, because it ends the whole
  // process.
  if (!std::getenv("TW_VDEC_IDLE_CHILD")) GTEST_SKIP();
  // The setup is repeated by hand, since the Vdec fixture would force the drain setting to 0.
  gcm_test::setup();
  g_guest_call_hook = hook;
  vdec_set_backend(&kFake);
  guest_write32(kType, 0);
  guest_write32(kCb, kCbFn);
  guest_write32(kCb + 4, kCbArg);
  ASSERT_EQ(call("cellVdecOpen", {kType, 0, kCb, kOut}), 0u);
  uint32_t h = guest_read32(kOut);
  ASSERT_EQ(call("cellVdecStartSeq", {h}), 0u);
  // Two held pictures of 8 x 2 from AU number 1. The decode alone cannot announce them, so both
  // messages must come from a drain.
  uint8_t b[16] = {2, 1, 0, 8, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  guest_write_bytes(kAuData, b, sizeof b);
  guest_write32(kAu, kAuData);
  guest_write32(kAu + 4, 16);
  ASSERT_EQ(call("cellVdecDecodeAu", {h, 0, kAu}), 0u);
  bool drained = tw_wait_until([] { return count_of(kPictureOut) >= 2; }, 1000);
  host_sleep_ms(200);  // no second drain for the same run of AUs
  // Taken after the wait, because count_of needs the same lock. It keeps the drain thread from
  // adding entries while they are printed.
  std::lock_guard lk(g_calls_lock);
  std::printf("drained=%d messages=%zu\n", int(drained), g_calls.size());
  for (size_t i = 0; i < g_calls.size(); ++i)
    std::printf("message %u from [%s]\n", unsigned(g_calls[i][1]), g_threads[i].c_str());
  // _Exit does not flush stdio buffers, so the parent would lose the output without this.
  std::fflush(stdout);
  std::_Exit(0);  // the drain thread never ends
}

TEST(VdecIdle, idle_drain_hands_over_held_pictures_from_its_own_thread) {
  // The hexadecimal value also shows how the setting is parsed: 0x10 must be reported as 16 ms.
  std::string out = run_idle_child("0x10");
  EXPECT_NE(out.find("[cellVdec] handle 1 idle 16 ms: drained to 2 of 1 pictures\n"), std::string::npos) << out;
  // Three messages are one AU done and two pictures; a second drain that announced anything would
  // raise the count.
  EXPECT_NE(out.find("drained=1 messages=3\n"), std::string::npos) << out;
  EXPECT_EQ(tw_count_of(out, "message 1 from [vdec idle drain]\n"), 2u) << out;
}

TEST(VdecIdle, idle_drain_set_to_0_never_drains) {
  std::string out = run_idle_child("0");
  // The single message is the AU done; the held pictures stay in the backend.
  EXPECT_NE(out.find("drained=0 messages=1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("ms: drained to"), std::string::npos) << out;
}

// ---- cellVdecDivx ----
TEST_F(Vdec, divx_hands_out_zero_frames_of_the_configured_size) {
  constexpr uint32_t kDivxArg = 0x80610d03;
  EXPECT_EQ(call("cellVdecDivxOpen", {0, 0}), sext(kDivxArg));
  // A null configuration is accepted and gives the 1920 x 1080 default; the second open takes
  // width and height from offsets 4 and 8.
  ASSERT_EQ(call("cellVdecDivxOpen", {0, kOut}), 0u);
  uint32_t d0 = guest_read32(kOut);
  guest_write32(kType + 4, 640);
  guest_write32(kType + 8, 360);
  ASSERT_EQ(call("cellVdecDivxOpen", {kType, kOut}), 0u);
  uint32_t d1 = guest_read32(kOut);
  EXPECT_EQ(d0 + 1, d1);
  for (auto [d, w, hgt] : {std::tuple{d0, 1920u, 1080u}, std::tuple{d1, 640u, 360u}}) {
    guest_fill(kPic, 0xA5, 64);
    guest_fill(kFmt, 0xA5, 32);
    // The buffer size of 48 bytes clears 12 words, so the thirteenth keeps its fill. The frame
    // record starts with width and height, and its other six words become 0.
    ASSERT_EQ(call("cellVdecDivxDecode", {d, 0, 0, kPic, 48, kFmt}), 0u);
    EXPECT_EQ(gcm_test::guest_words(kFmt, 8), (std::vector<uint32_t>{w, hgt, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(gcm_test::guest_words(kPic, 13),
              (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA5A5A5A5}));
  }
  // A buffer whose span leaves the guest space is taken as no buffer.
  guest_fill(0xFFFFF000u, 0xA5, 0x1000);
  // 0x2000 bytes from here would pass the end of the space by 0x1000. The call still answers 0,
  // and a null frame record is accepted too.
  EXPECT_EQ(call("cellVdecDivxDecode", {d0, 0, 0, 0xFFFFF000u, 0x2000, 0}), 0u);
  EXPECT_EQ(guest_read32(0xFFFFFFFCu), 0xA5A5A5A5u);
  EXPECT_EQ(call("cellVdecDivxReset", {d0}), 0u);
  ASSERT_EQ(call("cellVdecDivxClose", {d0}), 0u);
  // A closed handle is refused by Close and Reset alike, and the out-of-range handle 4 by Decode.
  EXPECT_EQ(call("cellVdecDivxClose", {d0}), sext(kDivxArg));
  EXPECT_EQ(call("cellVdecDivxReset", {d0}), sext(kDivxArg));
  EXPECT_EQ(call("cellVdecDivxDecode", {4, 0, 0, kPic, 4, 0}), sext(kDivxArg));
  ASSERT_EQ(call("cellVdecDivxClose", {d1}), 0u);
}
}  // namespace
