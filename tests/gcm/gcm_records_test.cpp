// Display buffers, tiles, zcull regions and reports of the graphics library, the
// guest copies behind the record-address queries, and the small rows.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "gcm/gcm_services.h"
#include "gcm/gcm_state.h"
#include "tests/gcm/gcm_test_util.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

using namespace gcm_test;

namespace {

constexpr uint32_t kOut = 0x00090000;
// Registers are 64 bits wide, so the 32-bit code is sign-extended to match r3: 0x80210003 becomes
// 0xFFFFFFFF80210003.
constexpr uint64_t kValue = sext(0x80210003);

struct GcmRecords : ::testing::Test {
  void SetUp() override {
    setup();
    ASSERT_EQ(call("cellGcmInit", {0x10000, 0x100000, 0x30000000}), 0u);
  }
  void TearDown() override { cellGcmTerminate(); }
};

// The guest address a query hands out lies in the graphics block above the sys_rsx areas.
void expect_in_block(uint64_t ea) {
  // The window is half open. It also contains the media blocks at +0x40000 and +0x50000, so
  // passing it does not show that a record keeps clear of them.
  EXPECT_GE(ea, uint64_t(gcm_control_base) + 0x40000);
  EXPECT_LT(ea, uint64_t(gcm_control_base) + 0x1000000);
}

TEST_F(GcmRecords, each_record_query_answers_a_big_endian_copy_of_the_record) {
  // Several values are wider than their fields: index 0x103 is cut to its low byte and lands in
  // tile 3.
  ASSERT_EQ(call("cellGcmSetTile", {0x103, 1, 0x200000, 0x10000, 1024, 0x1FF, 0x12345, 0x1AB}), 0u);
  uint64_t tile = call("cellGcmGetTileInfo", {3});
  expect_in_block(tile);
  EXPECT_EQ(guest_words(uint32_t(tile), 9), host_words(gcm_state.tiles[3]));
  EXPECT_EQ(gcm_state.tiles[3].region, (1024u << 8) | 1);
  // The limit is the last byte inside the tile, 0x200000 + 0x10000 - 1. Below, comp and bank keep
  // 8 bits and base keeps 16.
  EXPECT_EQ(gcm_state.tiles[3].limit, 0x20FFFFu);
  EXPECT_EQ(gcm_state.tiles[3].comp, 0xFFu);
  EXPECT_EQ(gcm_state.tiles[3].base, 0x2345u);
  EXPECT_EQ(gcm_state.tiles[3].bank, 0xABu);
  ASSERT_EQ(call("cellGcmBindTile", {3}), 0u);
  // Byte 32 is the ninth word, the bound flag. No new query is made, so the bind itself must
  // update the copy.
  EXPECT_EQ(guest_read32(uint32_t(tile) + 32), 1u);  // bound, rewritten
  ASSERT_EQ(call("cellGcmSetInvalidateTile", {3}), 0u);
  EXPECT_EQ(guest_words(uint32_t(tile), 9), std::vector<uint32_t>(9, 0));

  // Zcull takes twelve arguments: the last four from the caller's parameter save area.
  for (uint32_t k = 0; k < 4; k++) guest_write64(kStack + 112 + 8 * k, 0x90 + k);
  // r3 to r10 carry the index and seven values. The stack values 0x90 to 0x93 follow them in the
  // record, and the twelfth word is the bound flag, still 0.
  ASSERT_EQ(call("cellGcmSetZcull", {5, 0x300000, 1280, 720, 0x40, 1, 2, 3}), 0u);
  uint64_t zcull = call("cellGcmGetZcullInfo", {5});
  expect_in_block(zcull);
  EXPECT_EQ(guest_words(uint32_t(zcull), 12),
            (std::vector<uint32_t>{0x300000, 1280, 720, 0x40, 1, 2, 3, 0x90, 0x91, 0x92, 0x93, 0}));
  EXPECT_EQ(guest_words(uint32_t(zcull), 12), host_words(gcm_state.zculls[5]));
  ASSERT_EQ(call("cellGcmBindZcull", {5}), 0u);
  EXPECT_EQ(guest_read32(uint32_t(zcull) + 44), 1u);

  ASSERT_EQ(call("cellGcmSetDisplayBuffer", {2, 0x400000, 5120, 1280, 720}), 0u);
  uint64_t disp = call("cellGcmGetDisplayInfo", {2});
  expect_in_block(disp);
  EXPECT_EQ(guest_words(uint32_t(disp), 4), (std::vector<uint32_t>{0x400000, 5120, 1280, 720}));

  uint64_t t = call("cellGcmGetTimeStamp", {77});
  EXPECT_GT(t, 0u);
  uint64_t rep = call("cellGcmGetReportDataAddress", {77});
  expect_in_block(rep);
  EXPECT_EQ(guest_read64(uint32_t(rep)), t);
  EXPECT_EQ(gcm_state.reports[77].timer, t);
  EXPECT_EQ(call("cellGcmGetReportDataAddressLocation", {77, 1}), rep);
  uint64_t t2 = call("cellGcmGetTimeStampLocation", {77, 0});
  EXPECT_GE(t2, t);
  // Read through the address taken before the second stamp: the call refreshes the guest copy, not
  // only the host timer.
  EXPECT_EQ(guest_read64(uint32_t(rep)), t2);

  // The copies do not overlap one another.
  EXPECT_GE(tile, rep + 16 * (65536 - 77));
  // The copies lie in the order reports, tiles, zculls, displays. Tile 14 is the last and takes
  // nine words (36 bytes); zcull 7 is the last and takes twelve (48 bytes).
  EXPECT_GE(zcull, call("cellGcmGetTileInfo", {14}) + 36);
  EXPECT_GE(disp, call("cellGcmGetZcullInfo", {7}) + 48);
}

// cellAdec's PCM blocks (+0x40000) and the video decoder's picture items (+0x50000)
// live in the graphics block too: nothing of the library may write there.
TEST_F(GcmRecords, init_terminate_and_record_calls_leave_the_media_blocks_untouched) {
  constexpr uint32_t kFrom = 0x40000, kSize = 0x20000;
  std::vector<uint8_t> pattern(kSize);
  // Neighbouring bytes differ (3, 10, 17 and so on), so a cleared or uniformly filled stretch
  // shows up.
  for (uint32_t i = 0; i < kSize; i++) pattern[i] = uint8_t(i * 7 + 3);
  guest_write_bytes(gcm_control_base + kFrom, pattern.data(), kSize);
  ASSERT_EQ(call("cellGcmTerminate"), 0u);
  ASSERT_EQ(call("cellGcmInit", {0x10000, 0x100000, 0x30000000}), 0u);
  // cellGcmSetZcull below takes its last four arguments from here, and an earlier test may have
  // left values behind.
  for (uint32_t i = 0; i < 4; i++) guest_write64(kStack + 112 + 8 * i, 0);
  call("cellGcmSetTile", {2, 1, 0x200000, 0x10000, 1024, 0, 0, 0});
  call("cellGcmBindTile", {2});
  call("cellGcmUnbindTile", {2});
  call("cellGcmSetInvalidateTile", {2});
  call("cellGcmSetZcull", {1, 0x300000, 1280, 720, 0x40, 1, 2, 3});
  call("cellGcmBindZcull", {1});
  call("cellGcmUnbindZcull", {1});
  call("cellGcmSetDisplayBuffer", {1, 0x400000, 5120, 1280, 720});
  // At 16 bytes a report, these indices reach 0, 0x4000, 0x10000, 0x20000 and 0xFFFF0 into the
  // table; the last is its final entry.
  for (uint32_t index : {0u, 0x400u, 0x1000u, 0x2000u, 0xFFFFu}) {
    call("cellGcmGetTimeStamp", {index});
    call("cellGcmGetTimeStampLocation", {index, 0});
    call("cellGcmGetReportDataAddress", {index});
    call("cellGcmGetReportDataAddressLocation", {index, 1});
  }
  for (const char* q : {"cellGcmGetTileInfo", "cellGcmGetZcullInfo", "cellGcmGetDisplayInfo",
                        "cellGcmGetDisplayBufferByFlipIndex"})
    call(q, {1});
  ASSERT_EQ(call("cellGcmTerminate"), 0u);
  std::vector<uint8_t> now(kSize);
  guest_read_bytes(gcm_control_base + kFrom, now.data(), kSize);
  EXPECT_TRUE(now == pattern);
  // The pattern is checked after terminate and again after init, as either could clear the blocks.
  // This init also leaves the library up for TearDown.
  ASSERT_EQ(call("cellGcmInit", {0x10000, 0x100000, 0x30000000}), 0u);
  guest_read_bytes(gcm_control_base + kFrom, now.data(), kSize);
  EXPECT_TRUE(now == pattern);
}

TEST_F(GcmRecords, record_queries_refuse_indices_out_of_range) {
  testing::internal::CaptureStdout();
  // Each index is the first past its table: 15 tiles, 8 zculls, 8 display buffers, 0x10000
  // reports. A query refuses with address 0 and a warning, where the setters below answer an error
  // code.
  EXPECT_EQ(call("cellGcmGetTileInfo", {15}), 0u);
  EXPECT_EQ(call("cellGcmGetZcullInfo", {8}), 0u);
  EXPECT_EQ(call("cellGcmGetDisplayInfo", {8}), 0u);
  EXPECT_EQ(call("cellGcmGetReportDataAddress", {0x10000}), 0u);
  EXPECT_EQ(call("cellGcmGetReportDataAddressLocation", {0x10000, 0}), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  for (const char* line : {"[cellGcmSys] WARNING: GetTileInfo index 15 out of range\n",
                           "[cellGcmSys] WARNING: GetZcullInfo index 8 out of range\n",
                           "[cellGcmSys] WARNING: GetDisplayInfo index 8 out of range\n",
                           "[cellGcmSys] WARNING: GetReportDataAddress index 65536 out of range\n",
                           "[cellGcmSys] WARNING: GetReportDataAddressLocation index 65536 out of range\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  struct {
    const char* name;
    uint32_t index;
  } refused[] = {{"cellGcmSetTile", 0x0F},   {"cellGcmSetTileInfo", 0x1FF}, {"cellGcmBindTile", 15},
                 {"cellGcmUnbindTile", 15},  {"cellGcmSetInvalidateTile", 15}, {"cellGcmSetZcull", 8},
                 {"cellGcmBindZcull", 0x108}, {"cellGcmUnbindZcull", 8},     {"cellGcmSetDisplayBuffer", 8}};
  // call() zeroes the registers that are not passed. 0x1FF and 0x108 stay out of range even when
  // cut to their low byte (0xFF and 8).
  for (const auto& r : refused) EXPECT_EQ(call(r.name, {r.index}), kValue) << r.name;
  EXPECT_EQ(call("cellGcmGetTimeStamp", {0x10000}), 0u);
  EXPECT_EQ(call("cellGcmGetReport", {1, 0x10000}), 0u);
}

TEST_F(GcmRecords, reports_are_read_from_the_host_area_and_logged_at_their_cap) {
  // Written on the host side only, so an answer of 1234 does not come from the guest copy.
  gcm_state.reports[9].value = 1234;
  testing::internal::CaptureStdout();
  // Ten calls against a log cap of eight: the two that print nothing must still answer the value.
  for (int i = 0; i < 10; i++) EXPECT_EQ(call("cellGcmGetReport", {2, 9}), 1234u);
  EXPECT_EQ(call("cellGcmGetReportDataLocation", {9, 1}), 1234u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(tw_count_of(out, "[cellGcmSys] GetReport(type=2, index=9) -> 1234\n"), 8u);
}

// A pitch that is in the table is kept (512), one in between goes up to the next entry (513 to
// 768, 3000 to 3072), and 0 or anything above 65536 answers 0.
TEST_F(GcmRecords, tiled_pitch_rounds_up_to_the_table) {
  struct {
    uint32_t pitch, want;
  } cases[] = {{0, 0}, {1, 512}, {512, 512}, {513, 768}, {3000, 3072}, {65536, 65536}, {65537, 0}};
  for (const auto& c : cases) EXPECT_EQ(call("cellGcmGetTiledPitchSize", {c.pitch}), c.want) << c.pitch;
}

TEST_F(GcmRecords, display_buffers_count_and_are_found_by_offset) {
  EXPECT_EQ(call("cellGcm_display_buffer_count"), 0u);
  call("cellGcmSetDisplayBuffer", {0, 0x100000, 5120, 1280, 720});
  call("cellGcmSetDisplayBuffer", {5, 0x500000, 5120, 1280, 720});
  // Setting slot 5 again replaces its record: the count is of slots in use, so it stays 2, and the
  // old offset 0x500000 is no longer found.
  call("cellGcmSetDisplayBuffer", {5, 0x600000, 5120, 1280, 720});
  EXPECT_EQ(call("cellGcm_display_buffer_count"), 2u);
  EXPECT_EQ(call("cellGcmOffsetIsDisplay", {0x600000}), 1u);
  EXPECT_EQ(call("cellGcmOffsetIsDisplay", {0x500000}), 0u);
  EXPECT_EQ(call("cellGcm_replay_display_buffers_to_engine"), 0u);
}

// The game's thread sets a display buffer again and again while the frame clock asks
// whether a surface is a display buffer (the legacy renderer does, for every target)
// and takes a flip word of that buffer.
TEST_F(GcmRecords, display_buffers_set_beside_the_frame_clock_s_questions) {
  call("cellGcmSetDisplayBuffer", {0, 0x100000, 5120, 1280, 720});
  call("cellGcmSetDisplayBuffer", {1, 0x900000, 5120, 1280, 720});
  std::atomic<bool> done{false};
  uint32_t wrong = 0;
  {
    tw_stderr_watch out(1);  // a line for each setting
    std::thread game([&] {
      // Called directly, because call() works on one static context that both threads would share.
      // The last round, i = 1999, is odd and leaves 0x500000 in slot 1.
      for (uint32_t i = 0; i < 2000; i++) cellGcmSetDisplayBuffer(1, i & 1 ? 0x500000 : 0x900000, 5120, 1280, 720);
      done.store(true);
    });
    // At least 64 rounds run even if the other thread finishes first.
    for (uint32_t asked = 0; !done.load() || asked < 64; asked++) {
      wrong += cellGcmOffsetIsDisplay(0x100000) != 1 || cellGcmOffsetIsDisplay(0x700000) != 0;
      // Either answer is right here, depending on how far the setter has come, so it is not
      // checked.
      cellGcmOffsetIsDisplay(0x500000);
      wrong += gcm_flip(1, 1) != 0;
    }
    // The final offsets can be checked only once the setter has ended. Joining inside the block
    // also keeps the watch alive until then.
    game.join();
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(cellGcmOffsetIsDisplay(0x500000), 1u);
  EXPECT_EQ(cellGcmOffsetIsDisplay(0x900000), 0u);
  EXPECT_EQ(cellGcm_display_buffer_count(), 2u);
}

int g_live_draw_on = 0;
// Starts as zeros, so a zero offset in entry 2 means that the hook has not run.
uint32_t g_registered[6];
TEST_F(GcmRecords, set_display_buffer_reaches_the_live_draw_renderer_only_while_it_runs) {
  call("cellGcmSetDisplayBuffer", {1, 0x100000, 5120, 1280, 720});  // no renderer: nothing to call
  gcm_renderer.live_draw_enabled = [] { return g_live_draw_on; };
  gcm_renderer.register_display_buffer = [](uint32_t id, uint32_t zero, uint32_t off, uint32_t pitch, uint32_t w,
                                            uint32_t h) {
    uint32_t v[6] = {id, zero, off, pitch, w, h};
    std::memcpy(g_registered, v, sizeof v);
  };
  call("cellGcmSetDisplayBuffer", {1, 0x200000, 5120, 1280, 720});
  EXPECT_EQ(g_registered[2], 0u);
  g_live_draw_on = 1;
  call("cellGcmSetDisplayBuffer", {3, 0x300000, 7680, 1920, 1080});
  EXPECT_EQ(std::vector<uint32_t>(g_registered, g_registered + 6),
            (std::vector<uint32_t>{3, 0, 0x300000, 7680, 1920, 1080}));
  // gcm_renderer outlives the test, and hooks left in it could still be called in later ones.
  gcm_renderer = {};
}

TEST_F(GcmRecords, configuration_labels_and_local_memory) {
  EXPECT_EQ(call("cellGcmGetConfiguration", {0}), kValue);
  ASSERT_EQ(call("cellGcmGetConfiguration", {kOut}), 0u);
  // The second and fourth words are the io address and size given to cellGcmInit; the first and
  // third come back as the pair from cellGcmMapLocalMemory below.
  EXPECT_EQ(guest_words(kOut, 6),
            (std::vector<uint32_t>{0xC0000000, 0x30000000, 0x10000000, 0x100000, 650000000, 500000000}));
  EXPECT_EQ(call("cellGcmGetControlRegister"), gcm_control_base + 0x2000);
  EXPECT_EQ(call("cellGcm_control_guest_addr"), gcm_control_base + 0x2000);
  // The index is cut to its low byte and a label takes 16 bytes: 0x105 becomes 5, at 0x50.
  EXPECT_EQ(call("cellGcmGetLabelAddress", {0x105}), gcm_control_base + 0x50);
  EXPECT_EQ(call("cellGcmMapLocalMemory", {kOut, 0}), kValue);
  ASSERT_EQ(call("cellGcmMapLocalMemory", {kOut, kOut + 4}), 0u);
  EXPECT_EQ(guest_words(kOut, 2), (std::vector<uint32_t>{0xC0000000, 0x10000000}));
  // Out-pointers that leave the guest space take the null answer.
  EXPECT_EQ(call("cellGcmGetConfiguration", {0xFFFFFFF0}), kValue);
  // A word at 0xFFFFFFFE would need two bytes beyond the 32-bit space.
  EXPECT_EQ(call("cellGcmAddressToOffset", {0xC0000000, 0xFFFFFFFE}), kValue);
  EXPECT_EQ(call("cellGcmGetCurrentField"), 0u);
  EXPECT_EQ(call("cellGcmGetDefaultCommandWordSize"), 0x400u);
  EXPECT_EQ(call("cellGcmGetDefaultSegmentWordSize"), 0x100u);
  EXPECT_EQ(call("cellGcmCallback"), 0u);
  EXPECT_EQ(gcm_claim_region_by_size(0x1000), 0u);
}

TEST_F(GcmRecords, log_only_rows_answer_their_line_length) {
  testing::internal::CaptureStdout();
  // Answers the number of characters printed, newline included, as printf does: 41 for this line.
  uint64_t a = call("cellGcmInitDefaultFifoMode", {1});
  uint64_t b = call("cellGcmSetDebugOutputLevel", {3});
  uint64_t c = call("cellGcmDumpGraphicsError");
  EXPECT_EQ(call("cellGcmSetDefaultFifoSize", {0x100000}), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(a, std::string("[cellGcmSys] InitDefaultFifoMode(mode=1)\n").size());
  EXPECT_EQ(b, std::string("[cellGcmSys] SetDebugOutputLevel(level=3)\n").size());
  EXPECT_LE(c, 0x7FFFFFFFu);
  EXPECT_NE(out.find("[cellGcmSys] DumpGraphicsError (no-op)\n"), std::string::npos);
  EXPECT_NE(out.find("[cellGcmSys] SetDefaultFifoSize(0x100000)\n"), std::string::npos);
}

}  // namespace
