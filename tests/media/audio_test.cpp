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
#include <functional>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/syscall.h"
#include "core/tsan_racy.h"
#include "host/audio.h"
#include "host/time.h"
#include "media/cell_audio.h"
#include "media/media_services.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace {
// Parameter block, out-value and config record sit 0x100 apart, so one call's output does not
// overwrite the parameters that a later call reuses.
constexpr uint32_t kStack = 0x18000, kParam = 0x00B00000, kOut = 0x00B00100, kRec = 0x00B00200;
// The library returns a 32-bit code sign-extended to 64 bits: 0x80310701 is compared as
// 0xFFFFFFFF80310701, so a bare 32-bit constant would not match.
uint64_t sext(uint32_t v) { return uint64_t(int64_t(int32_t(v))); }
uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args, kStack); }
uint64_t frozen_clock() { return 0; }
// The search resumes one character after each hit, so overlapping matches would count separately.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}
// Runs the two calls on two guest threads released together; their answers in order.
std::vector<uint64_t> at_once(std::function<uint64_t()> a, std::function<uint64_t()> b) {
  // A start gate: each thread counts itself in, then spins until both have, so that the two calls
  // overlap as closely as possible.
  std::atomic<int> ready{0};
  std::vector<uint64_t> got(2);
  {
    auto body = [&](int i, std::function<uint64_t()>& f) {
      // i is captured by value because it is a parameter of body and is gone when the thread runs;
      // f refers to at_once's own argument, which outlives the threads.
      return [&, i](ppu_context*) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        // Each thread writes a different element, so no lock is needed. The result is read after
        // the inner scope has destroyed both thread objects.
        got[size_t(i)] = f();
      };
    };
    tw_guest_thread t0(1, body(0, a)), t1(2, body(1, b));
  }
  return got;
}

// Fixture that gives each test a fresh guest space, empty HLE tables and a clock stuck at 0. Tests
// that need real pacing replace the driver and clock after SetUp and before cellAudioInit.
class Audio : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    setenv("SDL_AUDIODRIVER", "bogus", 1);  // no device: the mixer paces by its clock
    unsetenv("PS3_NO_AUDIO");
    // Environment values are cached, so this has to follow the changes above; a test that sets
    // another cached variable calls it again.
    env_cache_reset();
    audio_clock_us = frozen_clock;
    hle_tables_reset();
    ppu_hle_register_all();
    // The hook is a global and would otherwise carry over from a test that left early.
    audio_mixer_hold_check = nullptr;
  }
  void TearDown() override {
    // The answer is ignored: a test that already quit, or did not initialise, gets 0x80310703
    // here. Quitting first ends the mixing before the device seam and the next SetUp change shared
    // state.
    call("cellAudioQuit", {});
    host_audio_test_set(host_audio_test_state::playing);
  }
  // Init, then wait for the thread's one tick that the frozen clock lets through.
  void init() {
    // The count is compared with its earlier value, not with 0, because ticks may remain from
    // earlier tests. Without the wait, the thread's own tick could fall among those a test makes
    // by hand.
    uint64_t before = audio_ticks();
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(call("cellAudioInit", {}), 0u);
    ASSERT_TRUE(tw_wait_until([&] { return audio_ticks() > before; }));
  }
  // Opens a port from two 64-bit words, channels then blocks, and returns the port number written
  // to kOut. After a failed open the value returned is just what kOut last held.
  uint32_t open(uint64_t channels, uint64_t blocks) {
    guest_write64(kParam, channels);
    guest_write64(kParam + 8, blocks);
    EXPECT_EQ(call("cellAudioPortOpen", {kParam, kOut}), 0u);
    return guest_read32(kOut);
  }
  // Port windows lie 0x200000 apart and the read index sits 0x100000 into each: for port 2 that is
  // 0x58400000 + 0x100000 = 0x58500000. The scope marks the read as racing with the mixer thread
  // on purpose.
  static uint64_t read_index(uint32_t port) {
    racy_scope mixer_writes_it;
    return guest_read64(0x58000000 + port * 0x200000 + 0x100000);
  }
  // Waits until the port's read index has moved n times.
  static bool index_moves(uint32_t port, int n) {
    // Counts observed changes, not distance, so the wrap from 7 to 0 is one move and several
    // blocks passing between two polls also count as one. Asking for 40 moves therefore means at
    // least five turns of an 8-block ring.
    uint64_t last = read_index(port);
    int moved = 0;
    return tw_wait_until(
        [&] {
          uint64_t now = read_index(port);
          if (now != last) moved++, last = now;
          return moved >= n;
        },
        5000);
  }
  // Copies the float's bits unchanged into a word, 0.5f being 0x3F000000, so that the sample is
  // stored through the ordinary 32-bit guest write.
  static void put_sample(uint32_t ea, float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    guest_write32(ea, b);
  }
};

TEST_F(Audio, ports_open_lowest_first_with_the_fixed_windows) {
  init();
  EXPECT_EQ(call("cellAudioInit", {}), sext(0x80310701));
  // Six channels with a valid block count, then a valid channel count with four blocks: each bad
  // field is refused by itself.
  guest_write64(kParam, 6);
  guest_write64(kParam + 8, 8);
  EXPECT_EQ(call("cellAudioPortOpen", {kParam, kOut}), sext(0x80310704));
  guest_write64(kParam, 2);
  guest_write64(kParam + 8, 4);
  EXPECT_EQ(call("cellAudioPortOpen", {kParam, kOut}), sext(0x80310704));
  // Even ports get 2 channels and odd ones 8, showing that the numbering does not depend on the
  // size of a port.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(open(i & 1 ? 8 : 2, 8), i);
  // These parameters are valid, so the refusal can come only from all eight ports being in use.
  guest_write64(kParam, 2);
  guest_write64(kParam + 8, 8);
  EXPECT_EQ(call("cellAudioPortOpen", {kParam, kOut}), sext(0x80310705));
  EXPECT_EQ(call("cellAudioPortClose", {2}), 0u);
  // The closed port is the one free slot, so its number comes back.
  EXPECT_EQ(open(2, 8), 2u);
  ASSERT_EQ(call("cellAudioGetPortConfig", {2, kRec}), 0u);
  // Port 2's window starts at 0x58000000 + 2 * 0x200000 = 0x58400000, and the first word of the
  // record points at its read index.
  EXPECT_EQ(guest_read32(kRec), 0x58400000u + 0x100000u);
  EXPECT_EQ(guest_read32(kRec + 4), 1u);
  EXPECT_EQ(guest_read64(kRec + 8), 2u);
  EXPECT_EQ(guest_read64(kRec + 16), 8u);
  // Ring size in bytes: 2 channels * 8 blocks * 256 frames * 4 bytes = 16384.
  EXPECT_EQ(guest_read32(kRec + 24), 16384u);
  EXPECT_EQ(guest_read32(kRec + 28), 0x58400000u);
  EXPECT_EQ(call("cellAudioPortStart", {2}), 0u);
  EXPECT_EQ(call("cellAudioPortStart", {2}), sext(0x80310706));
  EXPECT_EQ(call("cellAudioPortStop", {9}), sext(0x80310707));
  // The fields read above span 32 bytes, but only 16 remain between this address and the end of
  // the 32-bit space.
  EXPECT_EQ(call("cellAudioGetPortConfig", {2, 0xFFFFFFF0}), sext(0x80310704));
  EXPECT_EQ(call("cellAudioQuit", {}), 0u);
  // kParam still holds a valid request, so this code reports the missing Init and not a bad
  // parameter.
  EXPECT_EQ(call("cellAudioPortOpen", {kParam, kOut}), sext(0x80310703));
  init();  // again after Quit
}

TEST_F(Audio, no_audio_switch_reports_unavailable_for_any_value) {
  // Even "0" switches audio off: the variable's presence counts, not its value.
  setenv("PS3_NO_AUDIO", "0", 1);
  env_cache_reset();
  EXPECT_EQ(call("cellAudioInit", {}), sext(0x80310703));
  // The refused Init leaves the library uninitialised, so opening a port gives the same code.
  EXPECT_EQ(call("cellAudioPortOpen", {kParam, kOut}), sext(0x80310703));
  unsetenv("PS3_NO_AUDIO");
}

TEST_F(Audio, the_mix_follows_the_coefficients_and_clips) {
  // The process id keeps test processes running side by side from sharing the file.
  fs::path wav = fs::temp_directory_path() / ("tw_audio_" + std::to_string(getpid()) + ".raw");
  // Set, with the cache dropped, before init() so that the mixer thread starts with the path in
  // place.
  setenv("AUDIO_WAV", wav.c_str(), 1);
  env_cache_reset();
  init();
  uint32_t a = open(2, 8), b = open(8, 8);
  uint32_t ra = 0x58000000 + a * 0x200000, rb = 0x58000000 + b * 0x200000;
  // Block 0 of each port: a ramp on the stereo port, channels 2..7 on the other.
  for (uint32_t f = 0; f < 256; ++f) {
    // A stereo frame takes 8 bytes and an eight-channel frame 32. The ramp runs from 0 to 255/512
    // on the left and is negated on the right, so swapped sides would show.
    put_sample(ra + 8 * f, float(f) / 512.0f);
    put_sample(ra + 8 * f + 4, -float(f) / 512.0f);
    // Channels 0 and 1 stay silent and channel c holds 0.1 * c, which gives every mixed-down
    // channel its own level.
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
  // The file was opened at its end, so the position is its size. The last 2048 bytes, 256 frames *
  // 2 channels * 4 bytes, are the tick just made; earlier output may precede them.
  size_t size = size_t(in.tellg());
  ASSERT_GE(size, 2048u);
  std::vector<float> mix(512);
  in.seekg(std::streamoff(size - 2048));
  in.read(reinterpret_cast<char*>(mix.data()), 2048);
  for (uint32_t f = 0; f < 256; ++f) {
    // Channels 2 and 3 go to both sides: 0.707 * 0.2 + 0.5 * 0.3 = 0.2914.
    float common = 0.707f * 0.2f + 0.5f * 0.3f;
    // Channels 4 and 6 add 0.38 on the left, for 0.6714 plus the ramp. The sum passes 1.0 from
    // frame 169 on, so clipping is tested well before the 5.0 sample; the right side stays below
    // 1.0 throughout.
    float l = float(f) / 512.0f + common + 0.5f * 0.4f + 0.3f * 0.6f;
    float r = -float(f) / 512.0f + common + 0.5f * 0.5f + 0.3f * 0.7f;
    if (f == 255) l += 5.0f;
    EXPECT_NEAR(mix[2 * f], std::clamp(l, -1.0f, 1.0f), 1e-6) << f;
    EXPECT_NEAR(mix[2 * f + 1], std::clamp(r, -1.0f, 1.0f), 1e-6) << f;
  }
  // Quit before the file is removed; the second Quit in TearDown is harmless.
  call("cellAudioQuit", {});
  fs::remove(wav);
  unsetenv("AUDIO_WAV");
}

std::atomic<int> g_checks{0};
// A nonzero answer asks the mixer to hold the port. The counter is atomic because the hook can be
// called from the mixer thread as well as from the test.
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
  // The counter stays at 0 while the port is held, so the index reads 0 - 1 modulo 8, which is 7.
  for (int t = 0; t < 16; ++t) {
    audio_mix_tick();
    EXPECT_EQ(guest_read64(ridx), 7u) << t;  // one block behind the counter
  }
  audio_mix_tick();
  EXPECT_EQ(guest_read64(ridx), 1u);
  // Seventeen ticks but sixteen calls: the tick that lets the block go no longer asks the check.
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
  // One block is 256 frames at 48 kHz, or 5333.3 microseconds, cut to 5333. Tag 2 is refused
  // because the counter has not reached it.
  EXPECT_EQ(guest_read64(kOut), 5333u);
  EXPECT_EQ(call("cellAudioGetPortTimestamp", {p, 2, kOut}), sext(0x8031070A));
}

TEST_F(Audio, a_port_never_started_reports_its_data_once_and_is_not_mixed) {
  init();
  uint32_t p = open(2, 8);
  uint32_t ring = 0x58000000 + p * 0x200000;
  put_sample(ring + 256, 0.5f);  // the 64th float: every 64th is tested
  tw_stderr_watch w;
  // Two ticks see the same data, yet the text may appear once; the second search starts just after
  // the first hit.
  audio_mix_tick();
  audio_mix_tick();
  std::string text = w.stop();
  size_t first = text.find("HAS DATA but never started");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("HAS DATA", first + 1), std::string::npos);
  // The index of a port that is not started stays put, so its ring is not consumed.
  EXPECT_EQ(guest_read64(ring + 0x100000), 0u);
}

TEST_F(Audio, notify_queues_get_one_event_per_tick_with_the_key_as_source) {
  // The kernel side is set up first because the notify queue is created and read through lv2.
  lv2_init();
  init();
  ASSERT_EQ(call("cellAudioCreateNotifyEventQueue", {kOut, kOut + 8}), 0u);
  uint32_t q = guest_read32(kOut);
  uint64_t key = guest_read64(kOut + 8);
  EXPECT_EQ(key & 0x8000000000000000ull, 0x8000000000000000ull);
  // init() has already waited out the thread's own tick, and the queue was created after it, so
  // exactly these two ticks produce events.
  audio_mix_tick();
  audio_mix_tick();
  ppu_context c{};
  for (int i = 0; i < 2; ++i) {
    // Receives one event with a timeout, so a missing event fails the test instead of hanging it;
    // r4 carries the event's source.
    EXPECT_EQ(tw_test_syscall(&c, 130, q, 0, 100000), 0u);
    EXPECT_EQ(c.gpr[4], key);
  }
  EXPECT_EQ(call("cellAudioRemoveNotifyEventQueue", {key}), 0u);
  EXPECT_EQ(call("cellAudioRemoveNotifyEventQueue", {key}), sext(0x80310704));
}

TEST_F(Audio, port_stop_and_status_follow_the_ports_state) {
  EXPECT_EQ(call("cellAudioPortStop", {0}), sext(0x80310703));
  EXPECT_EQ(call("cellAudioPortGetStatus", {0, kOut}), sext(0x80310703));
  init();
  uint32_t p = open(2, 8);
  ASSERT_EQ(p, 0u);
  // The rows run in order on one port, each starting from the state the previous one left. Status
  // 0 is closed, 1 open but stopped, 2 started. Port 1 was not opened and port 8 does not exist,
  // yet both give the same code.
  struct row {
    const char* name;
    uint64_t port;
    uint32_t want, status;  // status of port 0 afterwards
  } rows[] = {
      {"cellAudioPortStop", 0, 0x80310708, 1}, {"cellAudioPortStart", 0, 0, 2},
      {"cellAudioPortStop", 0, 0, 1},          {"cellAudioPortStop", 0, 0x80310708, 1},
      {"cellAudioPortStop", 1, 0x80310707, 1}, {"cellAudioPortStop", 8, 0x80310707, 1},
      {"cellAudioPortStart", 0, 0, 2},         {"cellAudioPortClose", 0, 0, 0},
      {"cellAudioPortStop", 0, 0x80310707, 0},
  };
  for (const row& r : rows) {
    EXPECT_EQ(call(r.name, {r.port}), r.want ? sext(r.want) : 0u) << r.name << " " << r.port;
    // Overwrites the previous answer, so a status call that writes nothing cannot pass on an old
    // value.
    guest_write32(kOut, 0xFFFFFFFF);
    ASSERT_EQ(call("cellAudioPortGetStatus", {0, kOut}), 0u);
    EXPECT_EQ(guest_read32(kOut), r.status) << r.name << " " << r.port;
  }
  // The status call treats a port number past the last one as a bad parameter, where Stop above
  // answers 0x80310707.
  EXPECT_EQ(call("cellAudioPortGetStatus", {8, kOut}), sext(0x80310704));
  EXPECT_EQ(call("cellAudioPortGetStatus", {0, 0}), sext(0x80310704));
}

TEST_F(Audio, set_notify_event_queue_fills_eight_slots_then_refuses) {
  EXPECT_EQ(call("cellAudioSetNotifyEventQueue", {1}), sext(0x80310703));
  init();
  // The keys are plain numbers with no queue created for them here; registering accepts them all
  // the same.
  for (uint64_t k = 1; k <= 8; ++k) EXPECT_EQ(call("cellAudioSetNotifyEventQueue", {k}), 0u) << k;
  EXPECT_EQ(call("cellAudioSetNotifyEventQueue", {9}), sext(0x80310704));
  EXPECT_EQ(call("cellAudioRemoveNotifyEventQueue", {3}), 0u);
  EXPECT_EQ(call("cellAudioSetNotifyEventQueue", {3}), 0u);  // the freed slot
  // Key 3 took back the one freed slot, so the table is full again.
  EXPECT_EQ(call("cellAudioSetNotifyEventQueue", {10}), sext(0x80310704));
}

TEST_F(Audio, without_an_audio_driver_the_endpoint_is_missing) {
  tw_stderr_watch err(2), out(1);
  // Init succeeds without a device; the loss shows only in the log, split between stderr and
  // stdout.
  ASSERT_EQ(call("cellAudioInit", {}), 0u);
  std::string e = err.stop(), o = out.stop();
  EXPECT_NE(e.find("[cellAudio] Failed to get default audio endpoint: 0x80070490\n"), std::string::npos) << e;
  EXPECT_EQ(e.find("[cellAudio] output device:"), std::string::npos) << e;
  EXPECT_NE(o.find("[cellAudio] WARNING: Audio backend init failed, continuing silently\n"), std::string::npos) << o;
  EXPECT_EQ(o.find("Failed to activate audio client"), std::string::npos) << o;
}

// SDL's disk driver plays to /dev/null in real time; the seam stops the device.
TEST_F(Audio, a_device_that_stops_taking_frames_leaves_the_rings_moving_on_the_clock) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  // Real time is needed here: with the frozen clock the fallback pacing would not advance the
  // rings.
  audio_clock_us = host_clock_us;
  tw_stderr_watch out(1), err(2);
  ASSERT_EQ(call("cellAudioInit", {}), 0u);
  uint32_t p = open(2, 8);
  ASSERT_EQ(call("cellAudioPortStart", {p}), 0u);
  EXPECT_TRUE(index_moves(p, 8));  // on the device
  for (host_audio_test_state s : {host_audio_test_state::frozen, host_audio_test_state::stopped}) {
    // Each kind of loss must hand the rings to the clock, and each return to playing must keep
    // them moving.
    host_audio_test_set(s);
    EXPECT_TRUE(index_moves(p, 40)) << int(s);  // on the clock once the loss is seen
    host_audio_test_set(host_audio_test_state::playing);
    EXPECT_TRUE(index_moves(p, 8)) << int(s);
  }
  EXPECT_EQ(call("cellAudioQuit", {}), 0u);
  std::string o = out.stop(), e = err.stop();
  EXPECT_NE(e.find("[cellAudio] output device:"), std::string::npos) << e;
  size_t lines = count_of(o, "[cellAudio] GetCurrentPadding failed 0x88890004 -- clock pacing\n");
  // Two losses are staged, so the message is bounded at four and cannot repeat with every tick.
  EXPECT_GE(lines, 1u) << o;
  EXPECT_LE(lines, 4u) << o;
}

// Frozen before it ever took a frame: the device gets longer to show its pull period,
// then the rings go on by the clock all the same.
TEST_F(Audio, a_device_that_never_takes_a_frame_leaves_the_rings_moving_on_the_clock) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  audio_clock_us = host_clock_us;
  // Set before Init, so the device is already frozen when the mixer first meets it.
  host_audio_test_set(host_audio_test_state::frozen);
  tw_stderr_watch out(1);
  ASSERT_EQ(call("cellAudioInit", {}), 0u);
  uint32_t p = open(2, 8);
  ASSERT_EQ(call("cellAudioPortStart", {p}), 0u);
  EXPECT_TRUE(index_moves(p, 40));
  EXPECT_EQ(call("cellAudioQuit", {}), 0u);
  std::string o = out.stop();
  EXPECT_NE(o.find("[cellAudio] GetCurrentPadding failed 0x88890004 -- clock pacing\n"), std::string::npos) << o;
}

// SDL's disk driver pulling one 256-frame buffer every 150 ms: far slower than its
// buffer says, but pulling, so the mixer follows the device and never the clock.
TEST_F(Audio, a_device_that_pulls_seldom_is_followed_not_taken_for_lost) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  setenv("SDL_DISKAUDIODELAY", "150", 1);
  audio_clock_us = host_clock_us;
  tw_stderr_watch out(1);
  ASSERT_EQ(call("cellAudioInit", {}), 0u);
  uint32_t p = open(2, 8);
  ASSERT_EQ(call("cellAudioPortStart", {p}), 0u);
  // Even if every move waited for a pull, 16 pulls of 150 ms would take 2.4 seconds.
  EXPECT_TRUE(index_moves(p, 16));  // the device buffer's worth, then a block a pull
  EXPECT_EQ(call("cellAudioQuit", {}), 0u);
  // SetUp does not clear this variable, so leaving it set would slow the disk driver in later
  // tests.
  unsetenv("SDL_DISKAUDIODELAY");
  std::string o = out.stop();
  EXPECT_EQ(o.find("GetCurrentPadding failed"), std::string::npos) << o;
}

TEST_F(Audio, two_inits_at_once_give_one_success_and_one_already_initialised) {
  for (int round = 0; round < 4; ++round) {
    // Two guest threads must not share a stack, hence separate stack addresses in place of the
    // call() helper.
    std::vector<uint64_t> got = at_once([] { return tw_test_hle_call("cellAudioInit", {}, 0x18000); },
                                        [] { return tw_test_hle_call("cellAudioInit", {}, 0x28000); });
    // Either thread may win. Sorted as unsigned values, the success 0 comes before the
    // sign-extended error.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<uint64_t>{0, sext(0x80310701)})) << round;
    EXPECT_EQ(call("cellAudioQuit", {}), 0u);
    // A second Quit finds nothing to stop, which shows that the losing Init left no extra state
    // behind.
    EXPECT_EQ(call("cellAudioQuit", {}), sext(0x80310703));
  }
}

uint32_t hold_every_other(uint32_t, uint32_t block) { return block & 1; }

// One thread keeps swapping the hook while this one ticks, so the mixer may meet a null or a
// changed pointer between any two ticks.
TEST_F(Audio, the_hold_check_may_change_while_the_mixer_ticks) {
  init();
  uint32_t p = open(2, 8);
  call("cellAudioPortStart", {p});
  std::atomic<bool> done{false};
  {
    tw_guest_thread flipper(1, [&](ppu_context*) {
      for (int i = 0; !done.load(); ++i) cellAudio_set_starve_check(i & 1 ? hold_every_other : nullptr);
    });
    for (int t = 0; t < 2000; ++t) audio_mix_tick();
    // Has to be set before the scope ends, because the flipper's loop has no other exit.
    done = true;
  }
  // Cleared after the flipper is gone; earlier, it could have put its own check back.
  cellAudio_set_starve_check(nullptr);
  EXPECT_GE(audio_ticks(), 2000u);
}

TEST(AudioBuffer, the_buffer_length_is_read_as_decimal_milliseconds) {
  // The accepted range is 10 to 500, and anything outside it gives 60. "0x40" stops at the x and
  // reads as 0, so it yields 60 and not 64.
  struct row {
    const char* value;
    uint32_t ms;
  } rows[] = {{nullptr, 60}, {"9", 60}, {"10", 10}, {"500", 500}, {"501", 60}, {"0x40", 60}, {"junk", 60}};
  for (const row& r : rows) {
    if (r.value) setenv("PS3_AUDIO_BUF_MS", r.value, 1);
    else unsetenv("PS3_AUDIO_BUF_MS");
    env_cache_reset();
    EXPECT_EQ(audio_buffer_ms(), r.ms) << (r.value ? r.value : "(unset)");
  }
  unsetenv("PS3_AUDIO_BUF_MS");
  env_cache_reset();
}

// Tick n is due at base + n * 256 frames at 48 kHz, in whole microseconds: 5333, 10666, 16000. The
// tick number is multiplied before rounding, so the fractions do not add up to drift.
TEST(AudioPacing, ticks_fall_due_on_the_clock_and_a_stall_moves_the_base) {
  uint64_t base = 1000;
  EXPECT_TRUE(audio_clock_pace(1000, &base, 0));
  EXPECT_FALSE(audio_clock_pace(1000 + 5332, &base, 1));
  EXPECT_TRUE(audio_clock_pace(1000 + 5333, &base, 1));
  EXPECT_TRUE(audio_clock_pace(1000 + 10666, &base, 2));
  EXPECT_EQ(base, 1000u);
  // 60 ms late for tick 3: no catch-up burst, tick 3 is due now and 4 a tick later.
  EXPECT_TRUE(audio_clock_pace(1000 + 16000 + 60000, &base, 3));
  // Tick 3 was due at 17000 and is asked for at 77000, so the base moves by the 60000 of delay.
  // Tick 4 then falls due at 61000 + 21333 = 82333, and 78000 is too early.
  EXPECT_EQ(base, 1000u + 60000u);
  EXPECT_FALSE(audio_clock_pace(1000 + 16000 + 60000 + 1000, &base, 4));
}

TEST(AudioDevices, the_default_unless_named_or_a_pad_speaker) {
  std::vector<std::string> names = {"Wireless Controller", "Speakers (HD Audio)", "Headset"};
  // A wanted name matches any part of a device name regardless of case. Without one, a controller
  // as default gives way to the first other device. The flag is set only if the result differs
  // from the default, and a name that matches nothing keeps the default, even an empty one.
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
