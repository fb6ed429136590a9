// cellVideoOut, cellAvconfExt and cellResc through their firmware rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_call.h"
#include "gcm/display_libs.h"
#include "gcm/gcm_services.h"
#include "gcm/gcm_state.h"
#include "tests/gcm/gcm_test_util.h"

using namespace gcm_test;

namespace {

// Scratch address in guest memory where the calls put their answers. Tests that care about stray
// or missing writes fill it with 0xEE first, so a byte that still reads 0xEE was not written.
constexpr uint32_t kOut = 0x00090000;
// Kept in the 64-bit form that call() answers, so a result can be compared without masking.
constexpr uint64_t kNull = sext(0x8002B103), kUnsupported = sext(0x8002B106);
constexpr uint64_t kNotInit = sext(0x80210301), kInit = sext(0x80210302), kRescValue = sext(0x80210303);

// Copies a whole record to the host, so that one expectation also covers its padding and its zero
// bytes.
std::vector<uint8_t> guest_bytes(uint32_t ea, size_t n) {
  std::vector<uint8_t> b(n);
  guest_read_bytes(ea, b.data(), n);
  return b;
}

// setup() runs before each test. The tests lean on its starting state, such as a video gamma of
// 1.0 and a cellResc that is not initialised.
struct DisplayLibs : ::testing::Test {
  void SetUp() override { setup(); }
};

// ---- cellVideoOut ----

TEST_F(DisplayLibs, resolutions_come_from_the_table_with_1280x720_for_unknown_ids) {
  struct {
    // Ids 0 and 20 show the fallback. Id 2 has the same size as the fallback, so it alone could
    // not tell a table hit from a miss.
    uint32_t id, width, height;
  } cases[] = {{1, 1920, 1080}, {2, 1280, 720}, {4, 720, 480},  {5, 720, 576},
               {10, 1600, 1080}, {13, 960, 1080}, {0, 1280, 720}, {20, 1280, 720}};
  for (const auto& c : cases) {
    ASSERT_EQ(call("cellVideoOutGetResolution", {c.id, kOut}), 0u) << c.id;
    // Width and height are 16-bit values side by side, so the answer takes four bytes.
    EXPECT_EQ(guest_read16(kOut), c.width) << c.id;
    EXPECT_EQ(guest_read16(kOut + 2), c.height) << c.id;
  }
  EXPECT_EQ(call("cellVideoOutGetResolution", {2, 0}), kNull);
}

TEST_F(DisplayLibs, configure_takes_the_table_pitch_when_the_record_has_none) {
  struct {
    uint8_t id;
    // A pitch of 0 becomes width * 4: 1920 * 4 = 7680, 720 * 4 = 2880, and the unknown id 20 takes
    // 1280 * 4 = 5120. The last case keeps its own 6000, although its width would give 5120.
    uint32_t pitch, want;
  } cases[] = {{1, 0, 7680}, {20, 0, 5120}, {4, 0, 2880}, {2, 6000, 6000}};
  for (const auto& c : cases) {
    // Clears what the previous case left, so only the id, the two bytes after it and the pitch at
    // offset 12 differ from zero.
    guest_fill(kOut, 0, 16);
    guest_write8(kOut, c.id);
    guest_write8(kOut + 1, 1);
    guest_write8(kOut + 2, 2);
    guest_write32(kOut + 12, c.pitch);
    ASSERT_EQ(call("cellVideoOutConfigure", {0, kOut}), 0u);
    // The answer goes to a separate place filled with 0xEE, so the zero expected at 0x10B must
    // have been written by the call.
    guest_fill(kOut + 0x100, 0xEE, 16);
    ASSERT_EQ(call("cellVideoOutGetConfiguration", {0, kOut + 0x100}), 0u);
    EXPECT_EQ(guest_read8(kOut + 0x100), c.id);
    EXPECT_EQ(guest_read8(kOut + 0x101), 1u);
    EXPECT_EQ(guest_read8(kOut + 0x102), 2u);
    EXPECT_EQ(guest_read8(kOut + 0x10B), 0u);
    EXPECT_EQ(guest_read32(kOut + 0x10C), c.want) << int(c.id);
  }
  // The record at kOut is still a good one, so only the output number 1 can be the cause of the
  // refusal.
  EXPECT_EQ(call("cellVideoOutConfigure", {1, kOut}), kUnsupported);
  EXPECT_EQ(call("cellVideoOutConfigure", {0, 0}), kNull);
  EXPECT_EQ(call("cellVideoOutGetConfiguration", {1, kOut}), kUnsupported);
  EXPECT_EQ(call("cellVideoOutGetConfiguration", {0, 0xFFFFFFF8}), kNull);  // past the guest space
}

TEST_F(DisplayLibs, state_device_info_and_device_counts) {
  guest_fill(kOut, 0xEE, 16);
  ASSERT_EQ(call("cellVideoOutGetState", {0, 0, kOut}), 0u);
  // Bytes 8 to 11 (2, 1, 0, 2) have the same shape as a mode entry of the device info below, here
  // for id 2.
  EXPECT_EQ(guest_bytes(kOut, 16), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 2, 1, 0, 2, 0, 0, 0, 1}));
  guest_fill(kOut, 0xEE, 16);
  ASSERT_EQ(call("cellVideoOutGetState", {1, 0, kOut}), 0u);
  // Output 1 is accepted and gives an all-zero record; only output 2 is refused. The device info
  // call below already refuses output 1.
  EXPECT_EQ(guest_bytes(kOut, 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(call("cellVideoOutGetState", {2, 0, kOut}), kUnsupported);
  EXPECT_EQ(call("cellVideoOutGetState", {0, 0, 0}), kNull);

  guest_fill(kOut, 0xEE, 300);
  ASSERT_EQ(call("cellVideoOutGetDeviceInfo", {0, 0, kOut}), 0u);
  // 268 bytes are a 12-byte head and room for 32 mode entries of 8 bytes (12 + 32 * 8). Four
  // entries are filled and the rest must be zero.
  std::vector<uint8_t> want(268, 0);
  const uint8_t head[7] = {5, 1, 0, 0, 4, 2, 1};
  std::copy(head, head + 7, want.begin());
  // Ids in the order of the entries: 720x480, 720x576, 1280x720, 1920x1080.
  const uint8_t modes[4] = {4, 5, 2, 1};
  for (int i = 0; i < 4; i++) {
    want[12 + 8 * i] = modes[i];
    want[13 + 8 * i] = 1;
    want[15 + 8 * i] = 2;
  }
  EXPECT_EQ(guest_bytes(kOut, 268), want);
  EXPECT_EQ(guest_read8(kOut + 268), 0xEEu);  // nothing past the record
  EXPECT_EQ(call("cellVideoOutGetDeviceInfo", {1, 0, kOut}), kUnsupported);

  EXPECT_EQ(call("cellVideoOutGetNumberOfDevice", {0}), 1u);
  EXPECT_EQ(call("cellVideoOutGetNumberOfDevice", {1}), 0u);
  EXPECT_EQ(call("cellVideoOutGetResolutionAvailability", {0, 2}), 1u);
  EXPECT_EQ(call("cellVideoOutGetResolutionAvailability", {1, 2}), 0u);
  // The answer is the pitch of the chosen mode, 1920 * 4 = 7680, and the id is stored as well. The
  // unknown id 30 answers the fallback pitch 1280 * 4 = 5120.
  EXPECT_EQ(call("cellVideoOut_set_resolution", {1}), 7680u);
  EXPECT_EQ(video_out_state.resolution_id, 1u);
  EXPECT_EQ(call("cellVideoOut_set_resolution", {30}), 5120u);
}

// ---- cellAvconfExt ----

uint64_t gamma_call(double g) {
  // The gamma is a floating-point argument and travels in f1, which the integer argument list of
  // call() cannot fill. The register is cleared afterwards so that no later call picks up the old
  // value.
  caller().fpr[1] = g;
  uint64_t r = call("cellVideoOutSetGamma", {0});
  caller().fpr[1] = 0;
  return r;
}

TEST_F(DisplayLibs, set_gamma_reads_f1_and_keeps_values_from_0_8_to_1_2) {
  cellAvconfExt_register_gamma_handler();  // the raw row shadows the main row
  // A refused value leaves the stored gamma alone, so it still reads 1.0 on the next line.
  EXPECT_EQ(gamma_call(1.25), sext(0x8002B223));
  EXPECT_EQ(video_gamma, 1.0f);
  // Both ends of the range are accepted, 0.8 here and 1.2 below. The double from f1 is stored as a
  // float.
  EXPECT_EQ(gamma_call(0.8), 0u);
  EXPECT_EQ(video_gamma, 0.8f);
  EXPECT_EQ(gamma_call(0.5), sext(0x8002B223));
  EXPECT_EQ(gamma_call(1.2), 0u);
  ASSERT_EQ(call("cellVideoOutGetGamma", {0, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0x3F99999Au);  // 1.2f
  // A null pointer gives CELL_EINVAL here, not the kNull code of the cellVideoOut calls above.
  EXPECT_EQ(call("cellVideoOutGetGamma", {0, 0}), sext(CELL_EINVAL));
  EXPECT_EQ(cellAvconfExt_display_gamma(), 1.2f);
}

TEST_F(DisplayLibs, the_display_gamma_switch_is_read_once) {
  setenv("PS3_DISPLAY_GAMMA", "1.5", 1);
  env_cache_reset();
  // 1.5 would be refused by cellVideoOutSetGamma; the switch is not held to that range.
  EXPECT_EQ(cellAvconfExt_display_gamma(), 1.5f);
  setenv("PS3_DISPLAY_GAMMA", "0.9", 1);
  // The environment cache is emptied again, so a new lookup would find 0.9. The 1.5 below
  // therefore comes from a value kept apart from that cache.
  env_cache_reset();
  EXPECT_EQ(cellAvconfExt_display_gamma(), 1.5f);
  // Through the firmware row the float comes back as its bit pattern: 0x3FC00000 is 1.5f.
  uint64_t bits = call("cellAvconfExt_display_gamma");
  EXPECT_EQ(bits, 0x3FC00000u);
}

TEST_F(DisplayLibs, a_non_positive_display_gamma_leaves_the_video_gamma) {
  setenv("PS3_DISPLAY_GAMMA", "-2", 1);
  env_cache_reset();
  EXPECT_EQ(cellAvconfExt_display_gamma(), 1.0f);
}

TEST_F(DisplayLibs, audio_output_capabilities) {
  struct {
    uint32_t type, fs;
    // For type 0 the answer depends on fs: 6 for 4 and 2 for 2. Types 4 and 8 answer 6 even with
    // fs 0, and type 1 answers 0.
    uint64_t want;
  } avail[] = {{0, 4, 6}, {0, 2, 2}, {4, 0, 6}, {8, 0, 6}, {1, 4, 0}};
  for (const auto& a : avail)
    EXPECT_EQ(call("cellAudioOutGetSoundAvailability", {0, a.type, a.fs, 0}), a.want) << a.type << "/" << a.fs;
  struct {
    uint32_t type, fs, ch;
    uint64_t want;
  } avail2[] = {{0, 4, 2, 1}, {0, 4, 8, 1}, {0, 4, 4, 0}, {0, 2, 2, 0}, {4, 4, 2, 0}};
  for (const auto& a : avail2)
    EXPECT_EQ(call("cellAudioOutGetSoundAvailability2", {0, a.type, a.fs, a.ch, 0}), a.want);

  // Ten bytes more than the 70-byte record, so a write past its end shows.
  guest_fill(kOut, 0xEE, 80);
  ASSERT_EQ(call("cellAudioOutGetDeviceInfo", {0, 0, kOut}), 0u);
  std::vector<uint8_t> info(70, 0);
  for (auto [at, v] : std::initializer_list<std::pair<int, int>>{{1, 3}, {2, 2}, {7, 2}, {8, 4}, {11, 6}, {12, 4}, {15, 8}, {16, 4}})
    info[at] = uint8_t(v);
  EXPECT_EQ(guest_bytes(kOut, 70), info);
  EXPECT_EQ(guest_read8(kOut + 70), 0xEEu);
  guest_fill(kOut, 0xEE, 16);
  ASSERT_EQ(call("cellAudioOutGetConfiguration", {0, kOut}), 0u);
  EXPECT_EQ(guest_bytes(kOut, 16), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  guest_fill(kOut, 0xEE, 16);
  ASSERT_EQ(call("cellAudioOutGetState", {0, 0, kOut}), 0u);
  // Bytes 9 and 10 hold 2 and 4, the pair that the device info has at bytes 7 and 8.
  EXPECT_EQ(guest_bytes(kOut, 16), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0, 0, 0, 0, 0}));
  for (const char* name : {"cellAudioOutGetDeviceInfo", "cellAudioOutGetState"})
    EXPECT_EQ(call(name, {0, 0, 0}), sext(CELL_EINVAL)) << name;
  EXPECT_EQ(call("cellAudioOutGetConfiguration", {0, 0}), sext(CELL_EINVAL));
  EXPECT_EQ(call("cellAudioOutGetNumberOfDevice", {0}), 1u);
  EXPECT_EQ(call("cellAudioOutConfigure", {0, kOut}), 0u);
  EXPECT_EQ(call("cellAudioOutSetCopyControl", {0, 1}), 0u);
}

// ---- cellResc ----

std::vector<std::pair<uint32_t, uint64_t>> g_calls;
// Takes the place of guest code: it keeps the descriptor address and the first argument, and
// answers 0 to the caller.
uint64_t record_call(uint32_t opd, uint64_t a0, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  g_calls.push_back({opd, a0});
  return 0;
}

struct Resc : DisplayLibs {
  void SetUp() override {
    // This SetUp replaces the inherited one, so without this call setup() would not run for the
    // cellResc tests.
    DisplayLibs::SetUp();
    g_calls.clear();
    g_guest_call_hook = record_call;
  }
  // The hook is a global and outlives the fixture; left in place, it would go on recording in
  // later tests.
  void TearDown() override { g_guest_call_hook = nullptr; }
};

TEST_F(Resc, init_and_the_not_initialised_answers) {
  for (const char* name : {"cellRescSetDisplayMode", "cellRescGetBufferSize", "cellRescSetBufferAddress",
                           "cellRescSetSrc", "cellRescSetDsts", "cellRescSetConvertAndFlip", "cellRescAdjustAspectRatio"})
    EXPECT_EQ(call(name, {1, kOut, kOut}), kNotInit) << name;
  // The refused null init leaves the library uninitialised, or the next line would answer kInit.
  EXPECT_EQ(call("cellRescInit", {0}), kRescValue);
  EXPECT_EQ(call("cellRescInit", {kOut}), 0u);
  EXPECT_EQ(call("cellRescInit", {kOut}), kInit);
  ASSERT_EQ(call("cellRescSetDisplayMode", {8}), 0u);
  ASSERT_EQ(call("cellRescGetDisplayMode", {kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 8u);
  EXPECT_EQ(call("cellRescGetDisplayMode", {0}), kRescValue);
  ASSERT_EQ(call("cellRescGetBufferSize", {kOut, 0, kOut + 8}), 0u);
  // 1920 * 1080 * 4 = 8294400 bytes for mode 8. The second output pointer is 0 and the call still
  // succeeds.
  EXPECT_EQ(guest_read32(kOut), 8294400u);
  EXPECT_EQ(guest_read32(kOut + 8), 0x40000u);
  for (auto [pal, want] : std::initializer_list<std::pair<uint32_t, uint32_t>>{{2, 6}, {4, 6}, {0, 2}, {5, 2}}) {
    ASSERT_EQ(call("cellRescGetNumColorBuffers", {0, pal, kOut}), 0u);
    EXPECT_EQ(guest_read32(kOut), want) << pal;
  }
  EXPECT_EQ(call("cellRescSetSrc", {8, kOut}), kRescValue);
  EXPECT_EQ(call("cellRescSetSrc", {1, 0}), kRescValue);
  EXPECT_EQ(call("cellRescSetSrc", {1, kOut}), 0u);
  EXPECT_EQ(call("cellRescSetDsts", {1, 0}), kRescValue);
  // Only a result below the error range is asked for, not an exact value.
  EXPECT_LT(call("cellRescExit"), 0x80000000u);
  EXPECT_EQ(call("cellRescSetDisplayMode", {8}), kNotInit);
}

TEST_F(Resc, converted_flips_alternate_over_the_display_buffers) {
  ASSERT_EQ(call("cellRescInit", {kOut}), 0u);
  ASSERT_EQ(call("cellRescSetFlipHandler", {0x00700000}), 0u);
  // No display buffer yet: only counted.
  ASSERT_EQ(call("cellRescSetConvertAndFlip", {0}), 0u);
  EXPECT_EQ(gcm_state.flip_request_count, 0u);
  EXPECT_EQ(resc_state.flip_count, 1u);
  ASSERT_EQ(call("cellGcmInit", {0x10000, 0, 0}), 0u);
  call("cellGcmSetDisplayBuffer", {0, 0x100000, 5120, 1280, 720});
  call("cellGcmSetDisplayBuffer", {1, 0x500000, 5120, 1280, 720});
  std::vector<uint32_t> shown;
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(call("cellRescSetConvertAndFlip", {0}), 0u);
    shown.push_back(gcm_state.current_buffer);
  }
  // The turn starts at buffer 0, so the earlier flip that was only counted did not use one up.
  EXPECT_EQ(shown, (std::vector<uint32_t>{0, 1, 0, 1}));
  EXPECT_EQ(gcm_state.flip_request_count, 4u);
  // One flip without a display buffer and four with one; only the four became flip requests.
  EXPECT_EQ(resc_state.flip_count, 5u);
  ASSERT_EQ(g_calls.size(), 5u);  // the handler after every flip, with 1
  EXPECT_EQ(g_calls[0], (std::pair<uint32_t, uint64_t>{0x00700000, 1}));
  ASSERT_EQ(call("cellRescGetLastFlipTime", {kOut}), 0u);
  // The value is the number of flips so far, not a clock time.
  EXPECT_EQ(guest_read64(kOut), 5u);
  EXPECT_EQ(call("cellRescGetLastFlipTime", {0}), kRescValue);
}

TEST_F(Resc, get_flip_status_counts_a_reset_flip_once) {
  ASSERT_EQ(call("cellRescInit", {kOut}), 0u);
  call("cellRescSetFlipHandler", {0x00700000});
  call("cellRescSetVBlankHandler", {0x00700010});
  EXPECT_EQ(call("cellRescGetFlipStatus"), 0u);
  EXPECT_TRUE(g_calls.empty());
  // The reset leaves one flip to finish. The next status call finishes it, running the flip
  // handler and then the vblank handler; a further status call finds nothing.
  call("cellRescResetFlipStatus");
  EXPECT_EQ(call("cellRescGetFlipStatus"), 0u);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0], (std::pair<uint32_t, uint64_t>{0x00700000, 1}));
  EXPECT_EQ(g_calls[1], (std::pair<uint32_t, uint64_t>{0x00700010, 1}));
  EXPECT_EQ(resc_state.flip_count, 1u);
  EXPECT_EQ(call("cellRescGetFlipStatus"), 0u);
  EXPECT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(resc_state.flip_count, 1u);
  // Without the host-to-guest hook the handlers are skipped.
  g_guest_call_hook = nullptr;
  call("cellRescResetFlipStatus");
  EXPECT_EQ(call("cellRescGetFlipStatus"), 0u);
  EXPECT_EQ(resc_state.flip_count, 2u);
}

TEST_F(Resc, the_interlace_table_is_a_big_endian_ramp) {
  guest_fill(kOut, 0xEE, 32);
  // Entry i of n is i / (n - 1), so five entries step by 0.25 and take 20 bytes.
  ASSERT_EQ(call("cellRescCreateInterlaceTable", {kOut, 0, 5, 4}), 0u);
  // Python: struct.pack('>5f', 0, 0.25, 0.5, 0.75, 1)
  const std::vector<uint8_t> want = {0x00, 0x00, 0x00, 0x00, 0x3e, 0x80, 0x00, 0x00, 0x3f, 0x00,
                                     0x00, 0x00, 0x3f, 0x40, 0x00, 0x00, 0x3f, 0x80, 0x00, 0x00};
  EXPECT_EQ(guest_bytes(kOut, 20), want);
  EXPECT_EQ(guest_read32(kOut + 20), 0xEEEEEEEEu);
  guest_fill(kOut, 0xEE, 16);
  // With one entry n - 1 is 0; the entry must be 0, not the NaN of 0 / 0.
  ASSERT_EQ(call("cellRescCreateInterlaceTable", {kOut, 0, 1, 4}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0u);
  EXPECT_EQ(guest_read32(kOut + 4), 0xEEEEEEEEu);
  EXPECT_EQ(call("cellRescCreateInterlaceTable", {kOut + 8, 0, 0, 4}), 0u);
  EXPECT_EQ(guest_read32(kOut + 8), 0xEEEEEEEEu);
  EXPECT_EQ(call("cellRescCreateInterlaceTable", {0, 0, 5, 4}), kRescValue);
}

TEST_F(Resc, an_interlace_table_past_the_guest_space_is_refused_whole) {
  // 16 bytes below the end of the guest space: four floats fit, while five need 20 bytes.
  const uint32_t near_top = 0xFFFFFFF0;
  guest_fill(near_top, 0xEE, 16);
  EXPECT_EQ(call("cellRescCreateInterlaceTable", {near_top, 0, 5, 4}), kRescValue);
  // The range is checked before the first write, so not even the four entries that would fit are
  // stored.
  EXPECT_EQ(guest_bytes(near_top, 16), std::vector<uint8_t>(16, 0xEE));
  // 0x40000000 * 4 is 0 in 32 bits, so a size computed that way would slip through the range
  // check.
  EXPECT_EQ(call("cellRescCreateInterlaceTable", {kOut, 0, 0x40000000, 4}), kRescValue);  // 4 GiB of floats
  EXPECT_EQ(call("cellRescCreateInterlaceTable", {near_top, 0, 4, 4}), 0u);  // exactly to the end
}

}  // namespace
