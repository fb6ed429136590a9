// The drain feeding the live-draw register file: with the engine up, a ring's 3D
// methods land in rsx_machine, the subchannel-7 flip reaches its flip hook, and the
// method handler keeps only the synchronisation methods unless asked for all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "gcm/rsx_backend.h"
#include "gcm/rsx_fifo.h"
#include "render_live/live_draw.h"
#include "tests/gcm/gcm_test_util.h"

namespace {

constexpr uint32_t kRing = 0x30000000;  // IO page 0
std::vector<uint32_t> flips;

struct LiveFeed : ::testing::Test {
  uint32_t at = 0;
  void SetUp() override {
    gcm_test::setup();
    flips.clear();
    fifo_drain_reset();
    for (uint32_t i = 0; i < kGcmPages; i++) {
      gcm_tables.ea_to_io[i].store(kGcmUnmapped);
      gcm_tables.io_to_ea[i].store(kGcmUnmapped);
    }
    gcm_tables.io_to_ea[0].store(uint16_t(kRing >> 20));
    gcm_tables.ea_to_io[kRing >> 20].store(0);
    gcm_state.get_offset = 0;
    gcm_state.context_addr = 0;
    gcm_state.syscall_bringup = true;
    guest_write32(gcm_control_base + kGcmPut, 0);
    // The renderer came up: its switch, the clock's flag and the engine's.
    gcm_renderer.live_draw_enabled = [] { return 1; };
    live_draw_active = true;
    LiveDrawHooks h{};
    h.flip = [](void*, RsxMachine*, uint32_t v) { flips.push_back(v); };
    rsx_machine_init(&rsx_machine, &h);
    ld_engine_up = true;
  }
  void method(uint32_t sub, uint32_t m, std::initializer_list<uint32_t> data) {
    guest_write32(kRing + at, uint32_t(data.size()) << 18 | sub << 13 | m);
    at += 4;
    for (uint32_t v : data) guest_write32(kRing + at, v), at += 4;
  }
  void drain() {
    guest_write32(gcm_control_base + kGcmPut, at);
    cellGcm_rsx_process_fifo();
    ASSERT_EQ(gcm_state.get_offset, at);
  }
  void ring() {
    method(0, 0x1D90, {0xFF102030});
    method(0, 0x1740, {0x2021, 0x33});
    method(0, 0x50, {0x77});
    method(7, 0x920, {1});
    drain();
  }
};

}  // namespace

TEST_F(LiveFeed, three_d_methods_reach_the_register_file_and_the_handler_keeps_synchronisation) {
  uint32_t clear_before = rsx_state.color_clear_value;
  ring();
  EXPECT_EQ(rsx_machine_get_clear_color(&rsx_machine), 0xFF102030u);
  EXPECT_EQ(rsx_machine_reg(&rsx_machine, 0x1744), 0x33u);
  EXPECT_EQ(rsx_machine.write_counts[0x1740 / 4], 1u);
  EXPECT_EQ(flips, std::vector<uint32_t>{1});
  EXPECT_EQ(rsx_state.color_clear_value, clear_before);  // not the handler's
  EXPECT_EQ(rsx_values.last_reference, 0x77u);           // the handler's
}

TEST_F(LiveFeed, legacy_state_switch_feeds_the_handler_too) {
  setenv("GCM_LIVE_LEGACY_STATE", "1", 1);
  env_cache_reset();
  ring();
  EXPECT_EQ(rsx_machine_get_clear_color(&rsx_machine), 0xFF102030u);
  EXPECT_EQ(rsx_state.color_clear_value, 0xFF102030u);
  unsetenv("GCM_LIVE_LEGACY_STATE");
}

TEST_F(LiveFeed, nothing_is_kept_while_the_engine_is_down) {
  ld_engine_up = false;
  ring();
  EXPECT_EQ(rsx_machine_get_clear_color(&rsx_machine), 0u);
  EXPECT_TRUE(flips.empty());
}
