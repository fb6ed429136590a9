// Flip requests, the vblank and flip ticks, the guest handlers and the pump, with a
// recording host-to-guest hook in place of guest code.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/ppu_thread.h"
#include "core/service_hooks.h"
#include "core/syscall.h"
#include "gcm/gcm_flip.h"
#include "gcm/gcm_services.h"
#include "gcm/gcm_state.h"
#include "host/sync.h"
#include "kernel/kernel_services.h"
#include "tests/gcm/gcm_test_util.h"
#include "tests/support/guest_threads.h"
#include "tests/support/test_util.h"

using namespace gcm_test;

namespace {

// The records name a handler by its descriptor address, so the three must differ.
constexpr uint32_t kVblankOpd = 0x00700000, kFlipOpd = 0x00700010, kUserOpd = 0x00700020;
constexpr uint32_t kCtx = 0x00600000;
constexpr uint32_t kWindow = 0x10000000;  // IO window of the tests' init (1 MiB at IO 0)

// The thread id is part of the record because the tests check which guest thread a handler ran on,
// not just that it ran.
struct guest_call_record {
  uint32_t opd;
  uint64_t arg;
  uint64_t tid;
  bool operator==(const guest_call_record& o) const { return opd == o.opd && arg == o.arg && tid == o.tid; }
};
// Guards g_calls, which the hook fills from several guest threads in the pump tests.
std::mutex g_mu;
std::vector<guest_call_record> g_calls;
std::atomic<host_event*> g_block_in{nullptr};  // set: a call waits here after recording
// Must be set before g_block_in, since the hook uses it without a null check once it has taken a
// blocker.
host_event* g_entered = nullptr;

uint64_t recording_hook(uint32_t opd, uint64_t a0, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                        uint64_t) {
  {
    // The lock ends with this block, before the wait below. Held any longer, it would stop calls()
    // and the hook on other threads while one call is blocked.
    std::lock_guard<std::mutex> g(g_mu);
    // A thread without a guest context is recorded as 0.
    g_calls.push_back({opd, a0, ppu_tb.current ? ppu_tb.current->tid : 0});
  }
  // The exchange takes the blocker away, so exactly one call waits on it and later ones pass
  // straight through.
  if (host_event* b = g_block_in.exchange(nullptr)) {
    // Set after the call is recorded: a test that sees it knows the handler is in the list and its
    // pump is still busy.
    g_entered->set();
    b->wait();
  }
  return 0;
}
// Gives back a copy made under the lock, so a test can index it while other threads still add
// calls.
std::vector<guest_call_record> calls() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_calls;
}
void clear_calls() {
  std::lock_guard<std::mutex> g(g_mu);
  g_calls.clear();
}

// Reads the mask from guest memory, where guest code would see it, not from the host state.
uint32_t handler_mask() { return guest_read32(gcm_control_base + kGcmDriverInfo + kGcmHandlerMask); }

struct Flip : ::testing::Test {
  void SetUp() override {
    setup();
    // Switches left by an earlier test or by the shell would change which path a flip takes. The
    // cache is emptied after the three are gone so that they are looked up again.
    unsetenv("GCM_FLIPCB_ONTICK");
    unsetenv("QOWR_HANDLERFIX");
    unsetenv("GCM_FLIP_NEEDS_FIFO");
    env_cache_reset();
    // The 7 in the expected records: handlers that run on the test's own thread carry this id.
    caller().tid = 7;
    g_guest_call_hook = recording_hook;
    ASSERT_EQ(call("cellGcmInit", {0x10000, 0x100000, kWindow}), 0u);
    // Only buffers 0 and 1 are configured; the tests of invalid ids count on 2 and up being unset.
    call("cellGcmSetDisplayBuffer", {0, 0x100000, 5120, 1280, 720});
    call("cellGcmSetDisplayBuffer", {1, 0x500000, 5120, 1280, 720});
    // Gives each descriptor a code word of its own, which the handler setters save and the handler
    // fix can put back.
    tw_test_put_opd(kVblankOpd, 0x00012000, 0);
    tw_test_put_opd(kFlipOpd, 0x00012100, 0);
    tw_test_put_opd(kUserOpd, 0x00012200, 0);
  }
  void TearDown() override { g_guest_call_hook = nullptr; }
  // Installs the three handlers and then drops what was recorded meanwhile, so a test sees only
  // the calls it causes itself.
  void handlers() {
    call("cellGcmSetVBlankHandler", {kVblankOpd});
    call("cellGcmSetFlipHandler", {kFlipOpd});
    call("cellGcmSetUserHandler", {kUserOpd});
    clear_calls();
  }
  // A command-buffer context at kCtx: {begin, end, current, callback descriptor}.
  void context(uint32_t begin, uint32_t end, uint32_t current, uint32_t callback) {
    guest_write32(kCtx, begin);
    guest_write32(kCtx + 4, end);
    guest_write32(kCtx + 8, current);
    guest_write32(kCtx + 12, callback);
  }
  uint32_t ctx_current() { return guest_read32(kCtx + 8); }
};

TEST_F(Flip, an_immediate_flip_completes_on_a_flip_tick_and_reads_done_only_after_the_pump) {
  handlers();
  ASSERT_EQ(call("cellGcmSetFlipImmediate", {1}), 0u);
  EXPECT_EQ(call("cellGcmGetFlipStatus"), 1u);
  // A flag, not a buffer number: a request for buffer 0 also gives 1. Taking it clears it.
  EXPECT_EQ(cellGcm_take_flip_pending(), 1u);
  EXPECT_EQ(cellGcm_take_flip_pending(), 0u);
  EXPECT_EQ(cellGcmGetCurrentDisplayBufferId(), 1u);
  // At the request the flip handler ran at once with 0 on the requesting thread.
  EXPECT_EQ(calls(), (std::vector<guest_call_record>{{kFlipOpd, 0, 7}}));
  cellGcmTickVBlank();
  // A vblank tick alone does not complete a flip.
  EXPECT_NE(gcm_state.flip_done_seq, gcm_state.flip_request_seq);
  cellGcmTickFlip();
  EXPECT_EQ(gcm_state.flip_done_seq, gcm_state.flip_request_seq);
  EXPECT_EQ(gcm_state.flip_status, 1u);  // recorded, not yet done
  clear_calls();
  EXPECT_EQ(gcm_pump_once(), 0u);
  EXPECT_EQ(gcm_state.flip_status, 0u);
  // One pump delivers both ticks, vblank first with the running count, then the flip with 1. The
  // call at the request had 0, which tells the two flip calls apart.
  EXPECT_EQ(calls(), (std::vector<guest_call_record>{{kVblankOpd, gcm_state.vblank_count, 7}, {kFlipOpd, 1, 7}}));
  // A second flip tick finds nothing armed.
  uint32_t done = gcm_state.flip_done_seq;
  // The reset makes the status wait again without a request. The tick goes by the armed flag, so
  // the done sequence stays where it is.
  ASSERT_EQ(call("cellGcmResetFlipStatus"), 0u);
  cellGcmTickFlip();
  EXPECT_EQ(gcm_state.flip_done_seq, done);
}

TEST_F(Flip, with_the_on_tick_switch_only_the_pump_calls_the_flip_handler) {
  setenv("GCM_FLIPCB_ONTICK", "1", 1);
  env_cache_reset();
  handlers();
  ASSERT_EQ(call("cellGcmSetFlipImmediate", {0}), 0u);
  // With the switch on, the call at the request, the one with argument 0, is left out.
  EXPECT_TRUE(calls().empty());
  cellGcmTickFlip();
  gcm_pump_once();
  EXPECT_EQ(calls(), (std::vector<guest_call_record>{{kFlipOpd, 1, 7}}));
}

TEST_F(Flip, two_flips_complete_once_and_a_request_after_the_completion_keeps_waiting) {
  // Direct requests: a firmware call would run the pump first.
  gcm_flip(0, 0);
  gcm_flip(1, 0);
  cellGcmTickFlip();
  // Bit 2 is the flip and bit 1 the vblank. Two requests share this single completion.
  EXPECT_EQ(gcm_state.pending.load(), 2u);
  EXPECT_EQ(gcm_state.flip_armed, 0u);
  cellGcmTickFlip();  // nothing more to complete
  // A request between the completion and the pump.
  gcm_flip(0, 0);
  gcm_pump_once();
  // The pump compares the completed request with the newest one. The third request came after the
  // completion, so the status must go on waiting until the next tick.
  EXPECT_EQ(gcm_state.flip_status, 1u);
  cellGcmTickFlip();
  gcm_pump_once();
  EXPECT_EQ(gcm_state.flip_status, 0u);
}

TEST_F(Flip, an_invalid_flip_answers_the_value_error_and_changes_nothing) {
  handlers();
  // 2 and 7 are valid slots that were never configured; 8 and 0xFFFFFFFF lie past the eight slots.
  for (uint32_t id : {2u, 7u, 8u, 0xFFFFFFFFu}) {
    EXPECT_EQ(call("cellGcmSetFlipImmediate", {id}), sext(0x80210003)) << id;
    EXPECT_EQ(call("cellGcmSetPrepareFlip", {kCtx, id}), sext(0x80210003)) << id;
  }
  EXPECT_EQ(gcm_state.flip_status, 0u);
  EXPECT_EQ(gcm_state.flip_request_count, 0u);
  EXPECT_EQ(gcm_state.flip_request_seq, 0u);
  EXPECT_EQ(gcm_state.flip_pending, 0u);
  EXPECT_TRUE(calls().empty());
}

TEST_F(Flip, a_prepared_flip_is_done_at_once_and_leaves_no_pending_flip) {
  handlers();
  // Sets the status to waiting first, so the 0 below must come from the prepared flip.
  call("cellGcmResetFlipStatus");
  ASSERT_EQ(call("cellGcmSetPrepareFlip", {kCtx, 1}), 0u);
  EXPECT_EQ(gcm_state.flip_status, 0u);
  EXPECT_EQ(gcm_state.flip_pending, 0u);
  EXPECT_EQ(cellGcm_flip_request_count(), 1u);
  EXPECT_EQ(cellGcmGetCurrentDisplayBufferId(), 1u);
  EXPECT_NE(call("cellGcmGetLastFlipTime"), 0u);
  // As with an immediate flip, the handler runs at the request with 0, on the calling thread.
  EXPECT_EQ(calls(), (std::vector<guest_call_record>{{kFlipOpd, 0, 7}}));
}

TEST_F(Flip, the_flip_word_needs_room_and_an_io_mapped_current) {
  struct {
    uint32_t begin, end, current;
    // An unsigned end - current would make the third case look huge. In the fourth, current + 4104
    // wraps round to 8, so a sum in 32 bits would find room where only 4092 bytes are left.
    bool written;
  } cases[] = {
      {kWindow, kWindow + 0x1008, kWindow, true},         // exactly 4104 bytes
      {kWindow, kWindow + 0x1007, kWindow, false},        // one short
      {kWindow, kWindow, kWindow + 0x100, false},         // end below current
      {0xFFFFF000, 0xFFFFFFFC, 0xFFFFF000, false},        // near the top: no wrap-around room
      {0x00500000, 0x00580000, 0x00500000, false},        // not IO-mapped
  };
  for (auto& c : cases) {
    gcm_state.flip_words_inserted = 0;
    // The case near the top gets no marker word; it is judged by the result, the counter and the
    // unchanged current pointer.
    if (c.current < 0xFFFFF000) guest_write32(c.current, 0x11111111);
    context(c.begin, c.end, c.current, 0);
    EXPECT_EQ(gcm_insert_flip_word(kCtx, 1), c.written ? 1u : 0u) << std::hex << c.end;
    EXPECT_EQ(gcm_state.flip_words_inserted, c.written ? 1u : 0u);
    if (c.current < 0xFFFFF000) {
      // The flip word is 0xFEAD0100 plus the buffer id.
      EXPECT_EQ(guest_read32(c.current), c.written ? 0xFEAD0101u : 0x11111111u);
    }
    EXPECT_EQ(ctx_current(), c.written ? c.current + 4 : c.current);
  }
  // Plenty of room and a mapped current pointer, so the refusals below can only come from the id
  // or the null context.
  context(kWindow, kWindow + 0x10000, kWindow, 0);
  EXPECT_EQ(gcm_insert_flip_word(kCtx, 2), 0u);  // not configured
  EXPECT_EQ(gcm_insert_flip_word(kCtx, 8), 0u);
  EXPECT_EQ(gcm_insert_flip_word(0, 0), 0u);
}

TEST_F(Flip, a_short_buffer_turns_the_flip_command_into_a_direct_flip) {
  // 4096 bytes, eight short of the 4104 that the flip word needs.
  context(kWindow, kWindow + 0x1000, kWindow, 0);
  guest_write32(kWindow, 0x11111111);
  ASSERT_EQ(call("_cellGcmSetFlipCommand", {kCtx, 1}), 0u);
  EXPECT_EQ(guest_read32(kWindow), 0x11111111u);
  EXPECT_EQ(gcm_state.flip_pending, 1u);  // kind 0
  EXPECT_EQ(gcm_state.flip_armed, 1u);
  EXPECT_EQ(gcm_state.flip_words_inserted, 0u);
  // With room the word goes in and the drain will switch the buffer (kind 1).
  gcm_state.flip_pending = gcm_state.flip_armed = 0;
  context(kWindow, kWindow + 0x80000, kWindow, 0);
  ASSERT_EQ(call("_cellGcmSetFlipCommand", {kCtx, 0}), 0u);
  EXPECT_EQ(guest_read32(kWindow), 0xFEAD0100u);
  EXPECT_EQ(gcm_state.flip_pending, 0u);
  EXPECT_EQ(gcm_state.flip_armed, 0u);
  EXPECT_EQ(gcm_state.flip_status, 1u);
  // The drain reaching the word completes it on the next flip tick.
  gcm_state.flip_words_executed = 1;
  cellGcmTickFlip();
  EXPECT_EQ(gcm_state.flip_done_seq, gcm_state.flip_request_seq);
  EXPECT_EQ(gcm_state.flip_words_seen, 1u);
}

TEST_F(Flip, near_the_end_of_the_ring_the_flip_word_is_followed_by_a_jump_to_begin) {
  constexpr uint32_t kDesc = 0x00601000;
  // The wrap is allowed only if the first word of the callback descriptor points to the recycle
  // hook. The case with kCtx fails because its first word is the begin address.
  guest_write32(kDesc, gcm_control_base + kGcmRecycleHook);
  // 200 KiB before the end of a 512 KiB ring, inside the last 256 KiB where a wrap is considered.
  uint32_t current = kWindow + 0x80000 - 200 * 1024, end = kWindow + 0x80000;
  struct {
    uint32_t get, callback;
    bool jump;
  } cases[] = {{0x20000, kDesc, true}, {0x1FFFF, kDesc, false}, {0x20000, 0, false}, {0x20000, kCtx, false}};
  for (auto& c : cases) {
    context(kWindow, end, current, c.callback);
    // Clears the jump that an earlier case may have left in this word.
    guest_write32(current + 4, 0);
    gcm_state.get_offset = c.get;
    ASSERT_EQ(gcm_insert_flip_word(kCtx, 0), 1u);
    EXPECT_EQ(guest_read32(current), 0xFEAD0100u);
    // 0x20000000 is a jump to IO offset 0, where kWindow is mapped.
    EXPECT_EQ(guest_read32(current + 4), c.jump ? 0x20000000u : 0u) << std::hex << c.get;
    EXPECT_EQ(ctx_current(), c.jump ? kWindow : current + 4);
  }
  // More than 256 KiB left: no wrap.
  context(kWindow, end, kWindow + 0x100, kDesc);
  // Far enough for a wrap, so only the distance to the end, 0x7FF00 bytes, prevents it.
  gcm_state.get_offset = 0x30000;
  ASSERT_EQ(gcm_insert_flip_word(kCtx, 0), 1u);
  EXPECT_EQ(ctx_current(), kWindow + 0x104);
}

TEST_F(Flip, the_wait_label_flip_writes_the_acquire_before_the_flip_word_or_falls_back) {
  context(kWindow, kWindow + 0x80000, kWindow, 0);
  ASSERT_EQ(call("_cellGcmSetFlipCommandWithWaitLabel", {kCtx, 1, 5, 0xABCD}), 0u);
  // Two one-argument commands and then the flip word: 0x64 sets the semaphore offset, label 5 * 16
  // bytes, and 0x68 waits until it holds 0xABCD. The wait has to come first, or the buffer would
  // switch before the label is reached.
  EXPECT_EQ(guest_words(kWindow, 5), (std::vector<uint32_t>{0x00040064, 5 << 4, 0x00040068, 0xABCD, 0xFEAD0101}));
  EXPECT_EQ(ctx_current(), kWindow + 20);
  EXPECT_EQ(gcm_state.flip_pending, 0u);  // kind 1
  // Too little room: the label is written at once and the flip is direct.
  context(kWindow, kWindow + 0x1010, kWindow, 0);
  // 0x1010 bytes would do for the flip word alone (0x1008), but not with the four words of the
  // wait before it. Nothing is written, so no half sequence stays in the buffer.
  guest_write32(kWindow, 0x11111111);
  ASSERT_EQ(call("_cellGcmSetFlipCommandWithWaitLabel", {kCtx, 1, 6, 0x77}), 0u);
  EXPECT_EQ(guest_read32(kWindow), 0x11111111u);
  EXPECT_EQ(ctx_current(), kWindow);
  EXPECT_EQ(guest_read32(gcm_control_base + 16 * 6), 0x77u);
  EXPECT_EQ(gcm_state.flip_pending, 1u);
  // A label index past 255 fails both forms.
  EXPECT_EQ(call("_cellGcmSetFlipCommandWithWaitLabel", {kCtx, 1, 256, 1}), sext(0x80210003));
  EXPECT_EQ(call("cellGcmSetFlipCommandWithWaitLabel", {1, 256, 1}), sext(0x80210003));
  // 255 is the last valid label. The form without a context has no buffer to put a wait in, so it
  // writes the label at once.
  ASSERT_EQ(call("cellGcmSetFlipCommandWithWaitLabel", {0, 255, 9}), 0u);
  EXPECT_EQ(guest_read32(gcm_control_base + 16 * 255), 9u);
}

TEST_F(Flip, the_handler_mask_follows_the_handlers) {
  struct {
    // The mask is a sum of one bit per handler: 2 for vblank, 4 for flip and 0x80 for user, so all
    // three give 0x86. Later rows also pass 0 for handlers set earlier, which must clear their
    // bits.
    uint32_t vblank, flip, user, mask;
  } cases[] = {{0, 0, 0, 0},        {kVblankOpd, 0, 0, 2},          {0, kFlipOpd, 0, 4},
               {kVblankOpd, kFlipOpd, 0, 6}, {0, 0, kUserOpd, 0x80}, {kVblankOpd, kFlipOpd, kUserOpd, 0x86}};
  for (auto& c : cases) {
    call("cellGcmSetVBlankHandler", {c.vblank});
    call("cellGcmSetFlipHandler", {c.flip});
    call("cellGcmSetUserHandler", {c.user});
    EXPECT_EQ(handler_mask(), c.mask);
  }
  // The first word of each descriptor, saved when the handler was set.
  EXPECT_EQ(gcm_state.vblank_handler.code, 0x00012000u);
  EXPECT_EQ(gcm_state.flip_handler.code, 0x00012100u);
}

TEST_F(Flip, the_handler_fix_restores_a_zeroed_opd_before_the_call) {
  setenv("QOWR_HANDLERFIX", "1", 1);
  env_cache_reset();
  handlers();
  // Wipes the code word after the handler was set; only the saved copy still knows it.
  guest_write32(kVblankOpd, 0);
  cellGcmTickVBlank();
  gcm_pump_once();
  EXPECT_EQ(guest_read32(kVblankOpd), 0x00012000u);
  EXPECT_EQ(calls().size(), 1u);
  // Without the switch the word stays zeroed.
  unsetenv("QOWR_HANDLERFIX");
  env_cache_reset();
  guest_write32(kVblankOpd, 0);
  cellGcmTickVBlank();
  gcm_pump_once();
  EXPECT_EQ(guest_read32(kVblankOpd), 0u);
  // An OPD outside the guest space saves no code word.
  call("cellGcmSetFlipHandler", {0xFFFFFFFE});
  EXPECT_EQ(gcm_state.flip_handler.code, 0x00012100u);
}

TEST_F(Flip, a_queued_user_command_0_still_reaches_the_user_handler) {
  handlers();
  void (*pump)() = nullptr;
  ASSERT_NE(gcm_pump_event(&pump), nullptr);
  EXPECT_EQ(pump, gcm_pump);
  // Once the event exists the answer is 1; before that it is the command itself, as the next test
  // shows.
  EXPECT_EQ(call("cellGcmQueueUserCommand", {0}), 1u);
  // Bit 32 marks a waiting command and the low half holds its value, so command 0 differs from no
  // command.
  EXPECT_EQ(gcm_state.user_command_pending.load(), uint64_t(1) << 32);
  gcm_pump_once();
  EXPECT_EQ(calls(), (std::vector<guest_call_record>{{kUserOpd, 0, 7}}));
  // The first pump took the command, so a second one must not deliver it again.
  gcm_pump_once();
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Flip, the_pump_event_is_created_once_and_set_when_work_waits) {
  EXPECT_EQ(call("cellGcmQueueUserCommand", {5}), 5u);  // no event yet: the value
  void (*pump)() = nullptr;
  host_event* e = gcm_pump_event(&pump);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(gcm_pump_event(&pump), e);
  EXPECT_TRUE(e->wait(0));  // set at creation: work was waiting
  // The wait above used up the signal. Each post, like the tick below, sets it again.
  EXPECT_FALSE(e->wait(0));
  cellGcmTickVBlank();
  EXPECT_TRUE(e->wait(0));
}

TEST_F(Flip, the_vblank_count_counts_on_read) {
  uint32_t n = uint32_t(call("cellGcmGetVBlankCount"));
  EXPECT_EQ(uint32_t(call("cellGcmGetVBlankCount")), n + 1);
  cellGcmTickVBlank();
  // Both reads and ticks add one: the second read made n + 1, the tick n + 2 and this read n + 3.
  EXPECT_EQ(uint32_t(call("cellGcmGetVBlankCount")), n + 3);
}

TEST_F(Flip, the_combined_tick_completes_without_looking_at_the_status) {
  call("cellGcmSetFlipImmediate", {0});
  // Makes the flip look finished. The tick below must still complete it, so it cannot rely on the
  // status.
  gcm_state.flip_status = 0;
  cellGcm_request_tick();
  // Vblank (1) and flip (2) together. The exchange empties the bits, so the next check sees only
  // its own tick.
  EXPECT_EQ(gcm_state.pending.exchange(0), 3u);
  EXPECT_EQ(gcm_state.flip_done_seq, gcm_state.flip_request_seq);
  cellGcm_request_tick();
  EXPECT_EQ(gcm_state.pending.exchange(0), 1u);
}

TEST_F(Flip, with_the_fifo_switch_the_combined_tick_waits_for_the_drain) {
  setenv("GCM_FLIP_NEEDS_FIFO", "1", 1);
  env_cache_reset();
  guest_write32(gcm_control_base + kGcmPut, 0x400);
  // The drain is at 0x200 while put is at 0x400, so the first tick may report only the vblank.
  gcm_state.get_offset = 0x200;
  call("cellGcmSetFlipImmediate", {0});
  cellGcm_request_tick();
  EXPECT_EQ(gcm_state.pending.exchange(0), 1u);
  gcm_state.get_offset = 0x400;
  cellGcm_request_tick();
  EXPECT_EQ(gcm_state.pending.exchange(0), 3u);
  EXPECT_EQ(gcm_state.flip_armed, 1u);  // the drain decided, not the arm
}

TEST_F(Flip, the_synced_take_needs_get_equal_to_put) {
  call("cellGcmSetFlipImmediate", {0});
  guest_write32(gcm_control_base + kGcmPut, 0x400);
  guest_write32(gcm_control_base + kGcmGet, 0x200);
  // A refused take leaves the flip pending; the next one gets it once get has reached put.
  EXPECT_EQ(cellGcm_take_flip_pending_synced(), 0u);
  guest_write32(gcm_control_base + kGcmGet, 0x400);
  EXPECT_EQ(cellGcm_take_flip_pending_synced(), 1u);
  EXPECT_EQ(cellGcm_take_flip_pending_synced(), 0u);
}

TEST_F(Flip, a_kick_ends_the_kick_wait) {
  host_event* e = cellGcm_fifo_kick_event();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(cellGcm_fifo_kick_event(), e);
  // The kick comes before the wait. The event stays set, so the wait still sees it and then uses
  // it up.
  e->set();
  cellGcm_fifo_kick_wait(600000);  // would take ten minutes without the kick
  EXPECT_FALSE(e->wait(0));
}

// ---- the pump on guest threads ----

TEST_F(Flip, a_second_thread_finds_the_pump_busy_and_the_bits_wait_for_the_next_call) {
  handlers();
  host_event release(false, false), entered(false, false);
  g_entered = &entered;
  g_block_in = &release;
  cellGcmTickVBlank();
  tw_guest_thread first(21, [](ppu_context*) { EXPECT_EQ(gcm_pump_once(), 0u); });
  // Without this wait the second thread could reach the pump before the first and find it free.
  entered.wait();
  cellGcmTickVBlank();
  tw_guest_thread second(22, [](ppu_context*) { EXPECT_NE(gcm_pump_once(), 0u); });
  // Joined before the release, so the second thread must have returned while the first still held
  // the pump.
  second.join();
  EXPECT_EQ(gcm_state.pending.load(), 1u);  // left for the next call
  EXPECT_NE(g_gcm_pump_wanted.load(), 0u);
  release.set();
  first.join();
  tw_guest_thread third(23, [](ppu_context*) { EXPECT_EQ(gcm_pump_once(), 0u); });
  third.join();
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].tid, 21u);
  // The first pump did not pick up the tick that came while it was in its handler; the third
  // thread's pump delivered it.
  EXPECT_EQ(c[1].tid, 23u);
}

// A firmware call with nothing pending does not even call the pump: an idle pump
// lowers the gate, every post raises it, and a pump that finds another one busy
// leaves it raised for the next call.
TEST_F(Flip, an_idle_pump_lowers_the_gate_and_every_post_raises_it) {
  handlers();
  gcm_pump_once();
  EXPECT_EQ(g_gcm_pump_wanted.load(), 0u);
  call("cellGcmGetFlipStatus");
  EXPECT_TRUE(calls().empty());
  cellGcmTickVBlank();
  EXPECT_NE(g_gcm_pump_wanted.load(), 0u);
  call("cellGcmGetFlipStatus");
  ASSERT_EQ(calls().size(), 1u);
  // The call that delivers the vblank leaves the gate lowered, so the next call skips the pump
  // again.
  EXPECT_EQ(g_gcm_pump_wanted.load(), 0u);
  call("cellGcmQueueUserCommand", {5});
  EXPECT_NE(g_gcm_pump_wanted.load(), 0u);
  // The command was posted by the firmware call before, after its own chance to pump, so it is
  // this call that delivers it.
  call("cellGcmGetFlipStatus");
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].opd, kUserOpd);
  EXPECT_EQ(c[1].arg, 5u);
}

TEST_F(Flip, firmware_calls_and_the_sleep_call_pump_first) {
  handlers();
  cellGcmTickVBlank();
  call("cellGcmGetFlipStatus");
  EXPECT_EQ(calls().size(), 1u);
  cellGcmTickVBlank();
  // Syscall 141 is the microsecond sleep. Nothing here calls the pump directly, so the second
  // record must come from the syscall.
  tw_test_syscall(&caller(), 141, 1);
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].opd, kVblankOpd);
}

TEST_F(Flip, a_semaphore_wait_wakes_on_the_pump_event_and_runs_the_vblank_handler_on_its_thread) {
  lv2_install_semaphore_syscalls(lv2_syscall_table);
  handlers();
  constexpr uint32_t kIdOut = 0x00300000;
  // Created with a count of 0 and a maximum of 1, so the wait below has to sleep until the post.
  ASSERT_EQ(tw_test_syscall(&caller(), 90, kIdOut, 0, 0, 1), 0u);
  uint32_t sem = guest_read32(kIdOut);
  std::atomic<bool> in{false};
  tw_guest_thread waiter(42, [&](ppu_context* c) {
    in = true;
    EXPECT_EQ(tw_test_syscall(c, 92, sem, 0), 0u);
  });
  while (!in) std::this_thread::yield();
  // The waiter may not be asleep yet: the event stays set until it takes it.
  cellGcmTickVBlank();
  while (calls().empty()) std::this_thread::yield();
  // The semaphore has not been posted yet, so the handler ran on thread 42 in the middle of its
  // wait.
  EXPECT_EQ(calls()[0], (guest_call_record{kVblankOpd, gcm_state.vblank_count, 42}));
  // Ends the wait. The handler call did not, so the waiter must have gone back to sleep or still
  // be about to.
  EXPECT_EQ(tw_test_syscall(&caller(), 94, sem, 1), 0u);
  waiter.join();
}

}  // namespace
