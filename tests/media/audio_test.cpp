// cellAudio as the guest reaches it, with the mixer's clock frozen so that each tick
// is the test's own (SDL's "dummy" driver or no device at all).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/syscall.h"
#include "media/cell_audio.h"
#include "media/media_services.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kStack = 0x18000, kParam = 0x00B00000, kOut = 0x00B00100, kRec = 0x00B00200;
uint64_t sext(uint32_t v) { return uint64_t(int64_t(int32_t(v))); }
uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args, kStack); }
uint64_t frozen_clock() { return 0; }

class Audio : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    setenv("SDL_AUDIODRIVER", "bogus", 1);  // no device: the mixer paces by its clock
    unsetenv("PS3_NO_AUDIO");
    env_cache_reset();
    audio_clock_us = frozen_clock;
    hle_tables_reset();
    ppu_hle_register_all();
    audio_mixer_hold_check = nullptr;
  }
  void TearDown() override { call("cellAudioQuit", {}); }
  // Init, then wait for the thread's one tick that the frozen clock lets through.
  void init() {
    uint64_t before = audio_ticks();
    ASSERT_EQ(call("cellAudioInit", {}), 0u);
    ASSERT_TRUE(tw_wait_until([&] { return audio_ticks() > before; }));
  }
  uint32_t open(uint64_t channels, uint64_t blocks) {
    guest_write64(kParam, channels);
    guest_write64(kParam + 8, blocks);
    EXPECT_EQ(call("cellAudioPortOpen", {kParam, kOut}), 0u);
    return guest_read32(kOut);
  }
  static void put_sample(uint32_t ea, float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    guest_write32(ea, b);
  }
};

TEST_F(Audio, ports_open_lowest_first_with_the_fixed_windows) {
  init();
  EXPECT_EQ(call("cellAudioInit", {}), sext(0x80310701));
  guest_write64(kParam, 6);
  guest_write64(kParam + 8, 8);
  EXPECT_EQ(call("cellAudioPortOpen", {kParam, kOut}), sext(0x80310704));
  guest_write64(kParam, 2);
  guest_write64(kParam + 8, 4);
  EXPECT_EQ(call("cellAudioPortOpen", {kParam, kOut}), sext(0x80310704));
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(open(i & 1 ? 8 : 2, 8), i);
  guest_write64(kParam, 2);
  guest_write64(kParam + 8, 8);
  EXPECT_EQ(call("cellAudioPortOpen", {kParam, kOut}), sext(0x80310705));
  EXPECT_EQ(call("cellAudioPortClose", {2}), 0u);
  EXPECT_EQ(open(2, 8), 2u);
  ASSERT_EQ(call("cellAudioGetPortConfig", {2, kRec}), 0u);
  EXPECT_EQ(guest_read32(kRec), 0x58400000u + 0x100000u);
  EXPECT_EQ(guest_read32(kRec + 4), 1u);
  EXPECT_EQ(guest_read64(kRec + 8), 2u);
  EXPECT_EQ(guest_read64(kRec + 16), 8u);
  EXPECT_EQ(guest_read32(kRec + 24), 16384u);
  EXPECT_EQ(guest_read32(kRec + 28), 0x58400000u);
  EXPECT_EQ(call("cellAudioPortStart", {2}), 0u);
  EXPECT_EQ(call("cellAudioPortStart", {2}), sext(0x80310706));
  EXPECT_EQ(call("cellAudioPortStop", {9}), sext(0x80310707));
  EXPECT_EQ(call("cellAudioGetPortConfig", {2, 0xFFFFFFF0}), sext(0x80310704));
  EXPECT_EQ(call("cellAudioQuit", {}), 0u);
  EXPECT_EQ(call("cellAudioPortOpen", {kParam, kOut}), sext(0x80310703));
  init();  // again after Quit
}

TEST_F(Audio, no_audio_switch_reports_unavailable_for_any_value) {
  setenv("PS3_NO_AUDIO", "0", 1);
  env_cache_reset();
  EXPECT_EQ(call("cellAudioInit", {}), sext(0x80310703));
  EXPECT_EQ(call("cellAudioPortOpen", {kParam, kOut}), sext(0x80310703));
  unsetenv("PS3_NO_AUDIO");
}

TEST_F(Audio, the_mix_follows_the_coefficients_and_clips) {
  fs::path wav = fs::temp_directory_path() / ("tw_audio_" + std::to_string(getpid()) + ".raw");
  setenv("AUDIO_WAV", wav.c_str(), 1);
  env_cache_reset();
  init();
  uint32_t a = open(2, 8), b = open(8, 8);
  uint32_t ra = 0x58000000 + a * 0x200000, rb = 0x58000000 + b * 0x200000;
  // Block 0 of each port: a ramp on the stereo port, channels 2..7 on the other.
  for (uint32_t f = 0; f < 256; ++f) {
    put_sample(ra + 8 * f, float(f) / 512.0f);
    put_sample(ra + 8 * f + 4, -float(f) / 512.0f);
    for (uint32_t c = 0; c < 8; ++c) put_sample(rb + 32 * f + 4 * c, c < 2 ? 0.0f : 0.1f * float(c));
  }
  put_sample(rb + 32 * 255, 5.0f);  // the last frame's left channel is clipped
  call("cellAudioPortStart", {a});
  call("cellAudioPortStart", {b});
  uint64_t before = audio_ticks();
  audio_mix_tick();
  EXPECT_EQ(audio_ticks(), before + 1);
  EXPECT_EQ(guest_read64(ra + 0x100000), 1u);  // the read index moved on
  EXPECT_EQ(guest_read32(ra), 0u);             // and the block was cleared
  std::ifstream in(wav, std::ios::binary | std::ios::ate);
  size_t size = size_t(in.tellg());
  ASSERT_GE(size, 2048u);
  std::vector<float> mix(512);
  in.seekg(std::streamoff(size - 2048));
  in.read(reinterpret_cast<char*>(mix.data()), 2048);
  for (uint32_t f = 0; f < 256; ++f) {
    float common = 0.707f * 0.2f + 0.5f * 0.3f;
    float l = float(f) / 512.0f + common + 0.5f * 0.4f + 0.3f * 0.6f;
    float r = -float(f) / 512.0f + common + 0.5f * 0.5f + 0.3f * 0.7f;
    if (f == 255) l += 5.0f;
    EXPECT_NEAR(mix[2 * f], std::clamp(l, -1.0f, 1.0f), 1e-6) << f;
    EXPECT_NEAR(mix[2 * f + 1], std::clamp(r, -1.0f, 1.0f), 1e-6) << f;
  }
  call("cellAudioQuit", {});
  fs::remove(wav);
  unsetenv("AUDIO_WAV");
}

std::atomic<int> g_checks{0};
uint32_t always_hold(uint32_t, uint32_t) {
  g_checks++;
  return 1;
}

TEST_F(Audio, an_always_holding_check_stalls_a_port_16_ticks_then_one_block_goes) {
  init();
  uint32_t p = open(2, 8);
  call("cellAudioPortStart", {p});
  audio_mixer_hold_check = always_hold;
  uint32_t ridx = 0x58000000 + p * 0x200000 + 0x100000;
  for (int t = 0; t < 16; ++t) {
    audio_mix_tick();
    EXPECT_EQ(guest_read64(ridx), 7u) << t;  // one block behind the counter
  }
  audio_mix_tick();
  EXPECT_EQ(guest_read64(ridx), 1u);
  EXPECT_EQ(g_checks.load(), 16);
  audio_mixer_hold_check = nullptr;
  // The tag and stamp rules: B = 8, c = 1.
  ASSERT_EQ(call("cellAudioGetPortBlockTag", {p, 0, kOut}), 0u);
  EXPECT_EQ(guest_read64(kOut), 8u);
  ASSERT_EQ(call("cellAudioGetPortBlockTag", {p, 3, kOut}), 0u);
  EXPECT_EQ(guest_read64(kOut), 3u);
  EXPECT_EQ(call("cellAudioGetPortBlockTag", {p, 8, kOut}), sext(0x80310704));
  ASSERT_EQ(call("cellAudioGetPortTimestamp", {p, 0, kOut}), 0u);
  EXPECT_EQ(guest_read64(kOut), 0u);  // the origin, on the frozen clock
  ASSERT_EQ(call("cellAudioGetPortTimestamp", {p, 1, kOut}), 0u);
  EXPECT_EQ(guest_read64(kOut), 5333u);
  EXPECT_EQ(call("cellAudioGetPortTimestamp", {p, 2, kOut}), sext(0x8031070A));
}

TEST_F(Audio, a_port_never_started_reports_its_data_once_and_is_not_mixed) {
  init();
  uint32_t p = open(2, 8);
  uint32_t ring = 0x58000000 + p * 0x200000;
  put_sample(ring + 256, 0.5f);  // the 64th float: every 64th is tested
  tw_stderr_watch w;
  audio_mix_tick();
  audio_mix_tick();
  std::string text = w.stop();
  size_t first = text.find("HAS DATA but never started");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("HAS DATA", first + 1), std::string::npos);
  EXPECT_EQ(guest_read64(ring + 0x100000), 0u);
}

TEST_F(Audio, notify_queues_get_one_event_per_tick_with_the_key_as_source) {
  lv2_init();
  init();
  ASSERT_EQ(call("cellAudioCreateNotifyEventQueue", {kOut, kOut + 8}), 0u);
  uint32_t q = guest_read32(kOut);
  uint64_t key = guest_read64(kOut + 8);
  EXPECT_EQ(key & 0x8000000000000000ull, 0x8000000000000000ull);
  audio_mix_tick();
  audio_mix_tick();
  ppu_context c{};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tw_test_syscall(&c, 130, q, 0, 100000), 0u);
    EXPECT_EQ(c.gpr[4], key);
  }
  EXPECT_EQ(call("cellAudioRemoveNotifyEventQueue", {key}), 0u);
  EXPECT_EQ(call("cellAudioRemoveNotifyEventQueue", {key}), sext(0x80310704));
}

TEST(AudioPacing, ticks_fall_due_on_the_clock_and_a_stall_moves_the_base) {
  uint64_t base = 1000;
  EXPECT_TRUE(audio_clock_pace(1000, &base, 0));
  EXPECT_FALSE(audio_clock_pace(1000 + 5332, &base, 1));
  EXPECT_TRUE(audio_clock_pace(1000 + 5333, &base, 1));
  EXPECT_TRUE(audio_clock_pace(1000 + 10666, &base, 2));
  EXPECT_EQ(base, 1000u);
  // 60 ms late for tick 3: no catch-up burst, tick 3 is due now and 4 a tick later.
  EXPECT_TRUE(audio_clock_pace(1000 + 16000 + 60000, &base, 3));
  EXPECT_EQ(base, 1000u + 60000u);
  EXPECT_FALSE(audio_clock_pace(1000 + 16000 + 60000 + 1000, &base, 4));
}

TEST(AudioDevices, the_default_unless_named_or_a_pad_speaker) {
  std::vector<std::string> names = {"Wireless Controller", "Speakers (HD Audio)", "Headset"};
  struct row {
    const char* def;
    const char* wanted;
    const char* want;
    bool over;
  } rows[] = {{"Speakers (HD Audio)", nullptr, "Speakers (HD Audio)", false},
              {"Wireless Controller", nullptr, "Speakers (HD Audio)", true},
              {"Speakers (HD Audio)", "headSET", "Headset", true},
              {"Speakers (HD Audio)", "hd audio", "Speakers (HD Audio)", false},
              {"", "nothing like it", "", false}};
  for (const row& r : rows) {
    audio_device_choice c = audio_choose_device(r.def, names, r.wanted);
    EXPECT_EQ(c.name, r.want) << r.def << " / " << (r.wanted ? r.wanted : "-");
    EXPECT_EQ(c.chosen_over_default, r.over);
  }
  EXPECT_TRUE(audio_endpoint_is_controller("Sony DUALSHOCK 4"));
}
}  // namespace
