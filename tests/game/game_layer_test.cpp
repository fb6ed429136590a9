// The game layer's attachments as the guest reaches them: table hooks through the
// indirect call, the loader pump and the replaced semaphore slots, the sound lead
// and hold, the text overrides, and the SPU program bindings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/nid.h"
#include "core/syscall.h"
#include "game/boot_hooks.h"
#include "game/game_services.h"
#include "game/patch_points.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_flip.h"
#include "host/sync.h"
#include "media/media_services.h"
#include "spu/spu_registry.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {
// These tests reach the game layer the way the guest does, through the function table, the syscall
// table and system functions called by name, and judge it by registers, guest memory and counters.
// Most state is global to the process: environment switches are cached, so a test resets the cache
// after setting one, and fake handlers go into the syscall table before the game's slots are
// installed, because the hooks end in the handler they replaced. Tests that need title data point
// game_title at a local row set and put the old pointer back.
constexpr uint32_t kStack = 0x18000, kObj = 0x00B00000, kText = 0x00B10000, kOut = 0x00B20000;

// Each test starts with the guest space set up, an empty function table and no cached switch
// values. The cache reset here also makes an unsetenv at the end of the test before take effect.
class GameLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    env_cache_reset();
    ppu_func_hash_clear();
  }
};

// ---- table hooks ----
int g_body_calls = 0, g_hook_calls = 0;
// Overwrites the 1 that hooked_body left in r3, so a 7 proves that the tail target ran.
void body_tail_target(ppu_context* c) { c->gpr[3] = 7; }
// Stands for a function that ends in a tail call: it only leaves the target in the slot, and
// whoever called it must drain the slot before r3 is final.
void hooked_body(ppu_context* c) {
  g_body_calls++;
  c->gpr[3] = 1;
  ppu_tb.tail_call_slot = body_tail_target;
}
void second_body(ppu_context* c) { c->gpr[3] = 2; }
void the_hook(ppu_context* c) {
  g_hook_calls++;
  game_hook_call(0x00400000, c);
  c->gpr[4] = c->gpr[3];  // what the hook saw after the replaced function
}
// Calls through the table with the target in CTR, drains any tail call left over, and packs r3
// into the low half and r4 into the high half of the result. Both values must fit in 32 bits for
// the packing to be readable.
uint64_t icall(uint32_t target) {
  ppu_context c{};
  c.gpr[1] = kStack;
  c.ctr = target;
  ppu_icall(&c);
  ppu_drain_tail(&c);
  return c.gpr[3] | c.gpr[4] << 32;
}

TEST_F(GameLayer, hooks_serve_table_calls_and_see_the_tail_target) {
  ppu_func_register(0x00400000, hooked_body);
  uint32_t rows = ppu_func_hash_count;
  game_hook_install(0x00400000, the_hook);
  EXPECT_EQ(ppu_func_hash_count, rows);  // replaced, not added
  // The replaced function stays reachable through the address, which is how the_hook calls it. The
  // call below expects 7 in both halves; had the tail target run only after the hook, r4 would
  // have kept the 1 from hooked_body.
  EXPECT_EQ(game_hook_original(0x00400000), &hooked_body);
  // Through the table: the hook runs, and the tail target ran before it went on.
  EXPECT_EQ(icall(0x00400000), 7u | 7ull << 32);
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_EQ(g_body_calls, 1);
  // A direct call of the generated function is not the hook's.
  ppu_context c{};
  ppu_call_drain(hooked_body, &c);
  EXPECT_EQ(g_hook_calls, 1);
  // A second hook of the address keeps the first original.
  game_hook_install(0x00400000, second_body);
  EXPECT_EQ(game_hook_original(0x00400000), &hooked_body);
  EXPECT_EQ(uint32_t(icall(0x00400000)), 2u);
}

TEST_F(GameLayer, guest_range_readable_tests_only_the_ends) {
  constexpr uint32_t kA = 0x00C00000;  // three granules: first and last touched, middle not
  // Writing a byte commits its granule, so these two writes leave the middle one uncommitted. The
  // row with length 0x30000 is still readable since its last byte is kA + 0x2FFFF; one byte more
  // puts the end in a fourth granule, and that row fails.
  guest_write8(kA, 1);
  guest_write8(kA + 0x2FFFF, 1);
  struct row {
    uint32_t addr, len;
    bool want;
  } rows[] = {{0xFFFF, 4, false},        {0x10000 - 1, 1, false}, {kA, 0x30000, true},
              {kA, 0x30001, false},      {0x3FFFFFFC, 4, false},  {0x3FFFFFFC, 5, false},
              {kA + 0x10000, 4, false}};
  guest_write8(0x3FFFFFFC, 1);
  rows[4].want = true;  // ending exactly at 0x40000000 is tested, and committed
  for (const row& r : rows)
    EXPECT_EQ(guestRangeReadable(r.addr, r.len), r.want) << std::hex << r.addr << " +" << r.len;
  EXPECT_FALSE(guest_is_committed(kA + 0x10000, 1));  // nothing was committed by the test
}

// ---- the loader pump ----
uint32_t g_steps = 0, g_ready_until = 0, g_wait_until = 0;
// Each step: the loader waits (state 9) until step g_wait_until; the block is ready
// while steps < g_ready_until.
void loader_step(ppu_context* c) {
  // r3 carries the loader object. The pump looks at two of its fields: the state word at +4 and
  // the ready byte at +0x16.
  uint32_t a = uint32_t(c->gpr[3]);
  g_steps++;
  guest_write32(a + 4, g_steps < g_wait_until ? 9 : 3);
  guest_write8(a + 0x16, g_steps < g_ready_until ? 1 : 0);
  c->gpr[3] = 0x1234;  // the pump restores r3 before every further step
}

TEST_F(GameLayer, pump_steps_a_waiting_loader_until_it_stops_waiting) {
  loader_pump_enabled = 1;
  loader_pump_budget_us = 1000000;
  // Steps 1 to 4 write state 9 and step 5 writes 3, with the block ready throughout, so only the
  // change of state can end the pumping.
  g_wait_until = 5, g_ready_until = 100, g_steps = 0;
  ppu_context c{};
  c.gpr[3] = kObj;
  c.lr = 0x1111;
  // The count of extra steps runs on across calls, so the test compares the difference.
  uint32_t before = loader_pump_extra_steps();
  loader_pump(&c, loader_step);
  EXPECT_EQ(g_steps, 5u);  // the call and four pumped steps; state 3 ends it
  EXPECT_EQ(loader_pump_extra_steps() - before, 4u);
  // r3 leaves with the last step's result, not with the object address the pump put back before
  // that step.
  EXPECT_EQ(c.gpr[3], 0x1234u);
  // At most 256 extra steps, however often the block is ready.
  g_wait_until = 100000, g_ready_until = 100000, g_steps = 0;
  loader_pump(&c, loader_step);
  EXPECT_EQ(g_steps, 257u);
  // Off: one step per call.
  loader_pump_enabled = 0;
  g_steps = 0;
  loader_pump(&c, loader_step);
  EXPECT_EQ(g_steps, 1u);
}

TEST_F(GameLayer, pump_budget_stops_a_slow_block_and_the_frame_has_none_left) {
  loader_pump_enabled = 1;
  loader_pump_budget_us = 200000;
  // The first step leaves state 9 and a clear ready byte, so the pump has no reason to step again
  // and can only wait until the 200 ms budget is gone.
  g_wait_until = 1000, g_ready_until = 0, g_steps = 0;  // waiting, the block never ready
  ppu_context c{};
  c.gpr[3] = kObj;
  loader_pump(&c, loader_step);
  EXPECT_EQ(g_steps, 1u);
  // The same frame: no waiting time is left, so the call ends at once.
  g_steps = 0;
  // The step count is 1 whether or not the pump waited, so only the elapsed time shows that the
  // budget belongs to the frame and not to the call.
  auto t0 = std::chrono::steady_clock::now();
  loader_pump(&c, loader_step);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(g_steps, 1u);
  EXPECT_LT(ms, 150.0);  // far below the 200 ms a fresh frame would wait
}

// The switch is in milliseconds and the budget in microseconds: 20 becomes 20000. Text that is no
// number reads as 0, which is accepted as a budget of nothing, while 5000000 ms would be
// 5000000000 us and is held at the largest 32-bit value.
TEST_F(GameLayer, budget_switch_reads_as_atoi_and_a_negative_value_keeps_the_default) {
  struct row {
    const char* value;
    uint32_t us;
  } rows[] = {{"20", 20000}, {"-5", 15000}, {"abc", 0}, {"5000000", 0xFFFFFFFFu}};
  for (const row& r : rows) {
    setenv("VESK_LOADER_PUMP_MS", r.value, 1);
    env_cache_reset();
    // Set afresh for each row, so that a value the switch leaves alone shows as 15000 and not as
    // the result of the row before.
    loader_pump_budget_us = 15000;
    loader_pump_configure();
    EXPECT_EQ(loader_pump_budget_us, r.us) << r.value;
  }
  unsetenv("VESK_LOADER_PUMP_MS");
}

// ---- the replaced slots ----
int g_post_calls = 0, g_wait_calls = 0, g_usleep_calls = 0;
// The fakes return their own call number, so a hook's result shows both that it ended in the
// replaced handler and how often that was reached.
uint64_t fake_post(ppu_context*) { return ++g_post_calls; }
uint64_t fake_wait(ppu_context*) { return ++g_wait_calls; }
uint64_t fake_usleep(ppu_context*) { return ++g_usleep_calls; }

TEST_F(GameLayer, semaphore_slots_stamp_only_the_loaders_posts_and_end_in_the_handler) {
  // The fakes must be in the table before the install, which takes over the slots and keeps what
  // it finds there as the handlers to end in.
  lv2_syscall_table[92] = fake_wait;
  lv2_syscall_table[94] = fake_post;
  game_syscall_slots_install();
  EXPECT_EQ(lv2_syscall_table[94], &sem_post_hook);
  ppu_context c{};
  c.gpr[3] = 77;
  c.lr = 0x00123456;  // another caller
  EXPECT_EQ(sem_post_hook(&c), 1u);
  EXPECT_EQ(loader_step_count(), 0u);
  // Posts are told apart by the link register: these three return addresses count as loader steps,
  // while the caller above reached the handler without being counted.
  for (uint32_t lr : {0x006DC7BCu, 0x006DC95Cu, 0x006DCAFCu}) {
    c.lr = lr;
    sem_post_hook(&c);
  }
  EXPECT_EQ(loader_step_count(), 3u);
  // Stamps are filed under the step number after counting, so the third counted post is found at
  // index 3.
  EXPECT_NE(loaderStepStamps[3].load(), 0);
  // The counted posts were made with r3 = 77, which marks 77 as the step semaphore. The wait on 5
  // below still reaches the handler, as its result 2 shows, but leaves the wait count at 1.
  EXPECT_EQ(sem_wait_hook(&c), 1u);  // r3 is the step semaphore: counted
  c.gpr[3] = 5;
  EXPECT_EQ(sem_wait_hook(&c), 2u);
  EXPECT_EQ(loader_wait_count(), 1u);
}

TEST_F(GameLayer, loader_chain_prints_the_first_three_then_every_40th_up_to_24) {
  setenv("VESK_LOADER_CHAIN", "1", 1);
  env_cache_reset();
  // The dump hook is a plain function pointer, so the lambda cannot capture; it reaches the list
  // through statics instead.
  static std::vector<uint32_t>* seen;
  static std::vector<uint32_t> at;
  seen = &at;
  g_core_diag.guest_chain_dump = [](const char*) { seen->push_back(loader_step_count()); };
  lv2_syscall_table[94] = fake_post;
  game_syscall_slots_install();
  ppu_context c{};
  c.lr = 0x006DCAFC;
  for (int i = 0; i < 1200; ++i) sem_post_hook(&c);
  // Steps 1, 2 and 3 give three prints and the multiples of 40 give the other 21, the last at 21 *
  // 40 = 840. The 1200 posts go well past that, so the limit of 24 is what stops the printing.
  ASSERT_EQ(at.size(), 24u);
  EXPECT_EQ(at[0], 1u);
  EXPECT_EQ(at[2], 3u);
  EXPECT_EQ(at[3], 40u);
  EXPECT_EQ(at[23], 840u);
  g_core_diag.guest_chain_dump = nullptr;
  unsetenv("VESK_LOADER_CHAIN");
}

TEST_F(GameLayer, usleep_kick_signals_the_command_processor_for_sleeps_below_1000_us) {
  setenv("VESK_USLEEP_KICK", "1", 1);
  env_cache_reset();
  lv2_syscall_table[141] = fake_usleep;
  game_syscall_slots_install();
  ASSERT_EQ(lv2_syscall_table[141], &usleep_kick_hook);
  host_event* e = cellGcm_fifo_kick_event();
  ASSERT_NE(e, nullptr);
  // Clears a signal that may be left from earlier, so that the zero-timeout waits below report
  // only what this test's sleeps did.
  e->reset();
  ppu_context c{};
  c.gpr[3] = 1000;
  // A sleep of exactly 1000 us goes to the handler without a signal; 999 is the longest one that
  // kicks. The handler runs in both cases.
  EXPECT_EQ(usleep_kick_hook(&c), 1u);
  EXPECT_FALSE(e->wait(0));
  c.gpr[3] = 999;
  EXPECT_EQ(usleep_kick_hook(&c), 2u);
  EXPECT_TRUE(e->wait(0));
  unsetenv("VESK_USLEEP_KICK");
}

TEST_F(GameLayer, decode_switch_keeps_the_ppu_path_unless_asked_for_the_spu_task) {
  EXPECT_EQ(loader_decode_switch(), 1u);
  setenv("VESK_PPU_DECODE", "0", 1);
  env_cache_reset();
  EXPECT_EQ(loader_decode_switch(), 0u);
  unsetenv("VESK_PPU_DECODE");
}

// ---- sound lead and hold ----
void sound_object(uint32_t obj, uint32_t lead, uint32_t next, uint32_t port) {
  // The three words of the sound object that matter here: the lead in blocks, the block the game
  // writes next, and the audio port.
  guest_write32(obj + 0x2008, lead);
  guest_write32(obj + 0x200C, next);
  guest_write32(obj + 0x2010, port);
}

TEST_F(GameLayer, lead_rises_once_per_new_object_for_targets_3_to_7) {
  // The target counts only from 3 to 7, so 8 and 0 change nothing. The lead is only ever raised,
  // so 4 stays 4 for target 3, and a lead of 1 is left alone even for target 7, while 2 and 3 are
  // raised.
  struct row {
    uint32_t target, lead, want;
  } rows[] = {{7, 3, 7}, {8, 3, 3}, {0, 3, 3}, {7, 1, 1}, {3, 4, 4}, {5, 2, 5}};
  uint32_t obj = kObj;
  for (const row& r : rows) {
    // Every row gets an object of its own, because an object seen twice in a row is not raised
    // again.
    obj += 0x4000;
    sound_ring_lead_blocks = r.target;
    sound_object(obj, r.lead, 0, 0);
    sound_ring_lead(obj);
    EXPECT_EQ(guest_read32(obj + 0x2008), r.want) << r.target << " " << r.lead;
  }
  // Seen again at once: left alone; seen again after another object: raised again.
  sound_ring_lead_blocks = 7;
  uint32_t a = kObj + 0x40000, b = kObj + 0x48000;
  sound_object(a, 3, 0, 0);
  sound_object(b, 3, 0, 0);
  sound_ring_lead(a);
  // The lead is set back by hand, so a second raise would be visible. Passing b in between makes a
  // count as new again: only the latest object is remembered.
  guest_write32(a + 0x2008, 3);
  sound_ring_lead(a);
  EXPECT_EQ(guest_read32(a + 0x2008), 3u);
  sound_ring_lead(b);
  sound_ring_lead(a);
  EXPECT_EQ(guest_read32(a + 0x2008), 7u);
}

TEST_F(GameLayer, hold_check_waits_only_on_the_block_the_game_writes_next) {
  EXPECT_EQ(audio_hold_check(0, 0), 0u);  // no object yet
  // With target 0 the call below leaves the lead of 4 alone and serves only to make the object
  // known to the hold check.
  sound_ring_lead_blocks = 0;
  uint32_t obj = kObj + 0x80000;
  sound_object(obj, 4, 5, 2);
  sound_ring_lead(obj);
  // The arguments are port and block, and both must match the object: port 2 with block 5 is held,
  // the neighbouring block or another port is not.
  EXPECT_EQ(audio_hold_check(2, 5), 1u);
  EXPECT_EQ(audio_hold_check(2, 4), 0u);
  EXPECT_EQ(audio_hold_check(1, 5), 0u);
  guest_write32(obj + 0x2008, 1);
  EXPECT_EQ(audio_hold_check(2, 5), 0u);  // lead below 2
  // Installed into the mixer unless VESK_AUDIO_HOLD is "0".
  audio_mixer_hold_check = nullptr;
  audio_hold_check_install();
  EXPECT_EQ(audio_mixer_hold_check.load(), &audio_hold_check);
}

// ---- text overrides ----
uint64_t raw(const char* name, std::initializer_list<uint64_t> args) {
  return tw_test_hle_call(name, args, kStack);
}
// Adds the text functions to the fixture. The tables are emptied before the overrides go in, as a
// reset afterwards would remove them.
class TextOverrides : public GameLayer {
 protected:
  void SetUp() override {
    GameLayer::SetUp();
    hle_tables_reset();
    textOverridesInstall();
  }
};

TEST_F(TextOverrides, sjis_converts_through_code_page_932) {
  // "ｱ" half-width, a circled one and a wave dash, then an undefined lead byte.
  const uint8_t sjis[] = {0xB1, 0x87, 0x40, 0x81, 0x60, 0x85, 0x40, 0x41, 0};
  guest_write_bytes(kText, sjis, sizeof sjis);
  // The word at kOut is the capacity on entry and the size in bytes on return. A zero destination
  // asks for the size only, so a capacity of 0 is no error there.
  guest_write32(kOut, 0);
  EXPECT_EQ(raw("SJISstoUTF8s", {kText, 0, 0, kOut}), 0u);
  // Four characters of three bytes each and two of one byte make 14. The undefined lead 0x85
  // becomes one U+FFFD by itself, and the 0x40 after it is read again as "@". The wave dash
  // becomes U+FF5E, as code page 932 has it.
  const std::string want = "\xEF\xBD\xB1\xE2\x91\xA0\xEF\xBD\x9E\xEF\xBF\xBD@A";
  EXPECT_EQ(guest_read32(kOut), want.size());
  // One byte too few gives 2, and neither the capacity word nor the first byte of the destination
  // is touched.
  guest_write32(kOut, uint32_t(want.size() - 1));
  guest_fill(kOut + 0x100, 0xEE, 32);
  EXPECT_EQ(raw("SJISstoUTF8s", {kText, 0, kOut + 0x100, kOut}), 2u);
  EXPECT_EQ(guest_read32(kOut), want.size() - 1);
  EXPECT_EQ(guest_read8(kOut + 0x100), 0xEEu);
  guest_write32(kOut, 64);
  EXPECT_EQ(raw("SJISstoUTF8s", {kText, 0, kOut + 0x100, kOut}), 0u);
  EXPECT_EQ(guest_read_string(kOut + 0x100, want.size()), want);
  EXPECT_EQ(guest_read8(kOut + 0x100 + uint32_t(want.size())), 0xEEu);  // no terminator
  EXPECT_EQ(raw("SJISstoUTF8s", {0, 0, 0, kOut}), 1u);
  // A capacity that runs past the space: a bad argument, nothing written.
  guest_write32(kOut, 0x100);
  EXPECT_EQ(raw("SJISstoUTF8s", {kText, 0, 0xFFFFFFF0, kOut}), 1u);
}

// The source word holds the bytes not yet converted after a failure, but the full length after a
// success. So 'A' followed by the bad 0xC0 gives one unit with 2 bytes left, while the complete
// four-byte character gives two units and still reports 4. That character is U+1F600: 0xF600 above
// 0x10000 splits into 0x3D and 0x200, hence 0xD83D and 0xDE00.
TEST_F(TextOverrides, utf8_to_utf16_follows_the_decoding_rules) {
  struct row {
    std::vector<uint8_t> in;
    uint32_t cap;  // 0: counting
    uint64_t rc;
    uint32_t units, src_left;
    std::vector<uint16_t> out;
  } rows[] = {
      {{'A', 0xC0, 0x80}, 8, 1, 1, 2, {'A'}},
      {{0xF0, 0x9F, 0x98, 0x80}, 8, 0, 2, 4, {0xD83D, 0xDE00}},
      {{0xF0, 0x9F, 0x98, 0x80}, 1, 2, 0, 4, {}},
      {{0xF0, 0x9F, 0x98, 0x80, 'x'}, 0, 0, 3, 5, {}},
      {{0xE0, 0x9F, 0xBF}, 8, 1, 0, 3, {}},   // overlong three-byte
      {{0xED, 0xA0, 0x80}, 8, 1, 0, 3, {}},   // a surrogate
      {{0xC3, 0x9F, 0xE2, 0x9A}, 8, 1, 1, 2, {0xDF}},  // cut short
  };
  for (const row& r : rows) {
    guest_write_bytes(kText, r.in.data(), r.in.size());
    guest_write32(kOut, uint32_t(r.in.size()));
    guest_write32(kOut + 4, r.cap);
    // A capacity of 0 goes with a zero destination, which selects counting; a capacity of 1 with a
    // real destination cannot take a surrogate pair, and none of it is written or consumed.
    uint64_t rc = raw("UTF8stoUTF16s", {kText, kOut, r.cap ? kOut + 0x100 : 0, kOut + 4});
    EXPECT_EQ(rc, r.rc) << r.in.size();
    EXPECT_EQ(guest_read32(kOut + 4), r.units);
    EXPECT_EQ(guest_read32(kOut), r.src_left);
    for (size_t i = 0; i < r.out.size(); ++i) EXPECT_EQ(guest_read16(kOut + 0x100 + 2 * uint32_t(i)), r.out[i]);
  }
  guest_write32(kOut, 0);
  EXPECT_EQ(raw("UTF8stoUTF16s", {kText, kOut, 0, kOut + 4}), 0u);
  EXPECT_EQ(guest_read32(kOut + 4), 0u);
  // A source length near 4 GiB is refused before anything is read.
  guest_write32(kOut, 0xFFFFFF00u);
  EXPECT_EQ(raw("UTF8stoUTF16s", {kText, kOut, 0, kOut + 4}), 1u);
}

// A capacity near 2^31 units over a one-byte input: the conversion needs room for
// the input's units only. The address space is capped a GiB above what the process
// holds, so a buffer of the capacity's size cannot be had (the sanitizers' own
// allocators keep the cap off).
TEST_F(TextOverrides, utf8_to_utf16_with_a_capacity_far_past_the_input) {
  const bool sanitized = tw_sanitizer_slowdown > 1;
  rlimit before{};
  getrlimit(RLIMIT_AS, &before);
  if (!sanitized) {
    long pages = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    ASSERT_TRUE(f && std::fscanf(f, "%ld", &pages) == 1);
    std::fclose(f);
    rlimit capped = before;
    // The first number in statm is the process's whole address space in pages. The capacity below
    // would need 0x7F000000 * 2 bytes, almost 4 GiB, against the 1 GiB of room left here.
    capped.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
  }
  guest_write8(kText, 'Q');
  guest_write32(kOut, 1);
  guest_write32(kOut + 4, 0x7F000000u);
  // Starts as a value that is not success, so a conversion that throws cannot pass for one that
  // returned 0.
  uint64_t rc = ~0ull;
  EXPECT_NO_THROW(rc = raw("UTF8stoUTF16s", {kText, kOut, kOut + 0x100, kOut + 4}));
  // The limit is lifted before the results are checked, so that nothing after the conversion runs
  // short of memory. Without a cap this sets the same limit again.
  setrlimit(RLIMIT_AS, &before);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(guest_read32(kOut + 4), 1u);
  EXPECT_EQ(guest_read16(kOut + 0x100), uint32_t('Q'));
}

TEST_F(TextOverrides, single_character_conversions) {
  guest_write16(kText, 0xD83D);
  guest_write16(kText + 2, 0xDE00);
  guest_write32(kOut, 0x55);
  // The result is the number of UTF-16 units consumed, 2 for the pair, and the byte count goes to
  // the third argument. A result of 0 means nothing was converted, and the count then keeps its
  // old value, here 0x55.
  EXPECT_EQ(raw("UTF16toUTF8", {kText, kOut + 0x10, kOut}), 2u);
  EXPECT_EQ(guest_read32(kOut), 4u);
  // Guest words are big-endian, so the four bytes F0 9F 98 80 read back as one word in their
  // written order.
  EXPECT_EQ(guest_read32(kOut + 0x10), 0xF09F9880u);
  guest_write16(kText + 2, 'a');
  guest_write32(kOut, 0x55);
  EXPECT_EQ(raw("UTF16toUTF8", {kText, kOut + 0x10, kOut}), 0u);  // high surrogate, no low one
  EXPECT_EQ(guest_read32(kOut), 0x55u);
  guest_write16(kText, 0xDC01);  // a lone low surrogate passes as itself
  EXPECT_EQ(raw("UTF16toUTF8", {kText, kOut + 0x10, kOut}), 1u);
  EXPECT_EQ(guest_read32(kOut), 3u);
  EXPECT_EQ(raw("UTF16toUTF8", {kText, 0xFFFFFFFE, kOut}), 0u);
  // This function returns 0 for a character it cannot convert as well as for a good one, so the
  // caller must look at the length, which is then 0xFFFFFFFF. Only a missing length pointer gives
  // 1.
  EXPECT_EQ(raw("UTF8toSJIS", {0xE3, kOut + 0x10, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0xFFFFFFFFu);
  EXPECT_EQ(raw("UTF8toSJIS", {'Z', kOut + 0x10, kOut}), 0u);
  EXPECT_EQ(guest_read8(kOut + 0x10), uint32_t('Z'));
  EXPECT_EQ(raw("UTF8toSJIS", {'Z', kOut + 0x10, 0}), 1u);
  EXPECT_EQ(raw("cellOskDialogSetKeyLayoutOption", {3}), 0u);
}

TEST_F(GameLayer, usrdir_check_answers_the_club_whose_default_name_the_buffer_holds) {
  static uint16_t names[40][2][16];
  const char16_t* full = u"Test Club FC";
  // Row 11 belongs to club 12, as club numbers start at 1. Index 1 holds the full name and index 0
  // the short one; the array is static, so the rest of each name is zero.
  for (int i = 0; full[i]; ++i) names[11][1][i] = uint16_t(full[i]);
  names[11][0][0] = 'T';
  game_title_data_rows rows{};
  rows.club_names = names;
  const game_title_data_rows* before = game_title;
  game_title = &rows;
  for (int i = 0; i < 16; ++i) guest_write16(0x00EE27C0 + 2 * i, names[11][1][i]);
  guest_write16(0x00EE27E0, 'T');
  guest_write16(0x00EE27E2, 0);
  guest_write32(0x00EE28AC, 12);
  EXPECT_EQ(usrdir_overlay_check(0x00EE27C0), -1);  // the overlay is off
  setenv("PS3_USRDIR_OVERLAY", "/tmp", 1);
  env_cache_reset();
  EXPECT_EQ(usrdir_overlay_check(0x00EE27C0), 12);
  // The short name has its own buffer, 16 units after the full one, and each is compared with its
  // own default. Any other address gives -1.
  EXPECT_EQ(usrdir_overlay_check(0x00EE27E0), 12);
  EXPECT_EQ(usrdir_overlay_check(0x00EE2800), -1);
  // The second letter changes from "e" to "x", so the buffer no longer holds the default name.
  guest_write16(0x00EE27C2, 'x');
  EXPECT_EQ(usrdir_overlay_check(0x00EE27C0), -1);
  // Numbers just outside 1 to 40 have no row. The short name still matches here, so the club
  // number alone decides.
  for (uint32_t club : {0u, 41u}) {
    guest_write32(0x00EE28AC, club);
    EXPECT_EQ(usrdir_overlay_check(0x00EE27E0), -1) << club;
  }
  unsetenv("PS3_USRDIR_OVERLAY");
  // The row set is local to this test, so the global pointer must not keep its address.
  game_title = before;
}

// ---- SPU program bindings ----
TEST_F(GameLayer, task_elfs_bind_by_mask_when_their_bytes_match) {
  spu_registry_reset_for_tests();
  constexpr uint32_t kElfs[4] = {0x00976100, 0x0097F700, 0x00980F80, 0x00982680};
  constexpr uint32_t kLens[4] = {0x94E4, 0x17D4, 0x16D4, 0x754};
  game_title_data_rows rows{};
  for (int i = 0; i < 4; ++i) {
    // The image number is added to every word, so the four images differ and each has a
    // fingerprint of its own.
    for (uint32_t k = 0; k < kLens[i]; k += 4) guest_write32(kElfs[i] + k, k * 2654435761u + uint32_t(i));
    rows.task_fingerprints[i] = spu_program_fingerprint(guest_host_ptr(kElfs[i]), kLens[i]);
  }
  rows.task_fingerprints[2] ^= 1;  // recorded for another build
  const game_title_data_rows* before = game_title;
  game_title = &rows;
  // Bit i of the mask selects image i, and image 2 never matches. 0xF therefore binds three, and
  // "012" is read as octal: 10 has bits 1 and 3 set, which binds two. Read as decimal 12 it would
  // select images 2 and 3 and bind only one.
  struct row {
    const char* mask;
    uint32_t regions;
  } masks[] = {{nullptr, 1}, {"0", 0}, {"0xF", 3}, {"012", 2}};
  for (const row& m : masks) {
    // Regions add up in the registry, so it is emptied before each mask to make the count belong
    // to that row alone.
    spu_registry_reset_for_tests();
    if (m.mask) {
      setenv("VESK_SPU_TASK_MASK", m.mask, 1);
    } else {
      unsetenv("VESK_SPU_TASK_MASK");
    }
    env_cache_reset();
    tw_stderr_watch w;
    spu_task_regions();
    std::string text = w.stop();
    EXPECT_EQ(spu_task_region_count(), m.regions) << (m.mask ? m.mask : "unset");
    if (m.mask && std::string(m.mask) == "0") {
      EXPECT_EQ(text, "");
    }
    if (m.mask && std::string(m.mask) == "0xF") {
      EXPECT_NE(text.find("[vesk] SPU task ELF at 0x00980F80: fingerprint differs from the lifted image 376995803 -- "
                          "left to the interpreter"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("[vesk] SPU task ELF 0x00976100 -> lifted image 344610659 for LS 0x3000..0x0C310: "
                          "registered"),
                std::string::npos)
          << text;
    }
  }
  const spu_task_region_row* r = spu_task_region_at(0);
  ASSERT_NE(r, nullptr);
  unsetenv("VESK_SPU_TASK_MASK");
  game_title = before;
}

TEST_F(GameLayer, a_changed_byte_in_a_jobs_first_60_fails_its_fingerprint) {
  spu_registry_reset_for_tests();
  constexpr uint32_t kJob = 0x00982E00, kLen = 0xD580;
  for (uint32_t k = 0; k < kLen; k += 4) guest_write32(kJob + k, k * 40503u);
  game_title_data_rows rows{};
  // The recorded value covers the whole job, while only part of it is bound as pieces below.
  rows.job_fingerprints[0] = spu_fnv1a64(guest_host_ptr(kJob), kLen, 0xCBF29CE484222325ull);
  const game_title_data_rows* before = game_title;
  game_title = &rows;
  cri_job_binding();
  ASSERT_EQ(spu_task_region_count(), 1u);
  const spu_task_region_row* r = spu_task_region_at(0);
  EXPECT_EQ(r->count, 2u);
  EXPECT_EQ(r->pieces[0].size, 60u);
  EXPECT_EQ(r->pieces[1].lsa, 0x7C60u);
  // The second piece is 96 bytes shorter than the job and the first has 60, so 36 bytes of the job
  // belong to neither piece.
  EXPECT_EQ(r->pieces[1].size, kLen - 96);
  spu_registry_reset_for_tests();
  // Flips one bit in the last byte of the first piece. The registry was emptied just before, so a
  // count of 0 means that the binding was refused.
  guest_write8(kJob + 59, guest_read8(kJob + 59) ^ 0x40);
  cri_job_binding();
  EXPECT_EQ(spu_task_region_count(), 0u);
  setenv("VESK_CRI_JOBS", "0", 1);
  env_cache_reset();
  tw_stderr_watch w;
  cri_job_binding();
  // The changed byte alone already keeps the job unbound, so the message is what shows that the
  // switch was obeyed.
  EXPECT_NE(w.stop().find("[vesk] CRI SPU jobs left to the interpreter (VESK_CRI_JOBS=0)"), std::string::npos);
  unsetenv("VESK_CRI_JOBS");
  game_title = before;
}
}  // namespace
