// The command-buffer context that cellGcmSetupContext builds (and _cellGcmInitBody
// through it), and the default command buffer's repoint switch.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/guest_mem.h"
#include "gcm/gcm_services.h"
#include "gcm/gcm_state.h"
#include "kernel/process.h"
#include "tests/gcm/gcm_test_util.h"

using namespace gcm_test;

namespace {

// Checks the four-word context that context setup leaves in guest memory, and the guest slot at
// kCtxPtr that points to it. Most tests run setup with the bump allocator below, so addresses can
// be predicted; two go through the firmware entries and check only the region the context falls
// in. Each then reads the words back and compares them with gcm_state and the IO page tables.
// Setup also initialises the library, so a test that runs it again has to terminate first.
constexpr uint32_t kCtxPtr = 0x00600000;

// A test allocator: from 0x05000000 up, failing the call numbered fail_at (1-based).
uint32_t g_cursor, g_calls, g_fail_at;
// Counts the call before testing it, so a fail_at of 0 matches no call, and a failing call leaves
// the cursor where it was. Rounding divides rather than masks, so align need not be a power of
// two, but it must not be 0.
uint32_t test_alloc(uint32_t size, uint32_t align) {
  if (++g_calls == g_fail_at) return 0;
  uint32_t r = (g_cursor + align - 1) / align * align;
  g_cursor = r + size;
  return r;
}

struct ctx_words {
  uint32_t begin, end, current, callback;
};
ctx_words read_ctx(uint32_t ctx) {
  return {guest_read32(ctx), guest_read32(ctx + 4), guest_read32(ctx + 8), guest_read32(ctx + 12)};
}

struct GcmContext : ::testing::Test {
  void SetUp() override {
    setup();
    g_cursor = 0x05000000;
    g_calls = 0;
    g_fail_at = 0;
    // A marker that setup would not store itself, so a test can tell an untouched slot from one
    // that was written.
    guest_write32(kCtxPtr, 0xAAAAAAAA);
  }
};

// The arguments go in registers 3 to 6: pointer slot, command buffer size, IO size, IO address.
// The address of 0 makes setup allocate the IO area, and the result comes back in register 3.
TEST_F(GcmContext, init_body_builds_the_context_from_the_bump_region) {
  ppu_context c{};
  c.gpr[3] = kCtxPtr;
  c.gpr[4] = 0x80000;
  c.gpr[5] = 0x100000;
  c.gpr[6] = 0;
  sysprx_cellGcmInitBody(&c);
  EXPECT_EQ(c.gpr[3], 0u);
  uint32_t ctx = guest_read32(kCtxPtr);
  EXPECT_GE(ctx, kBumpWindowBase);
  EXPECT_LT(ctx, kMainStackBase);
  ctx_words w = read_ctx(ctx);
  EXPECT_EQ(w.begin % 0x100000, 0u);  // the IO area, 1 MiB aligned
  EXPECT_EQ(w.end, w.begin + 0x80000 - 4);
  EXPECT_EQ(w.current, w.begin);
  // The callback word holds the address of a two-word descriptor, not the code address itself,
  // hence the second read.
  EXPECT_EQ(guest_read32(w.callback), 0x20002F00u);
  EXPECT_EQ(guest_read32(w.callback + 4), 0u);
  EXPECT_EQ(ea_row(w.begin >> 20), 0u);  // the IO area is the window at IO offset 0
  EXPECT_EQ(gcm_state.context_ptr_addr, kCtxPtr);
  EXPECT_EQ(gcm_state.context_addr, ctx);
}

TEST_F(GcmContext, setup_follows_its_steps_in_each_case) {
  struct {
    const char* what;
    uint32_t cmd, io_size, io_addr;
    bool end_full;
    uint32_t fail_at;
    uint32_t want_begin, want_size;
    bool window;  // the IO area is mapped at IO offset 0
  } cases[] = {
      {"allocated IO area", 0x80000, 0x100000, 0, false, 0, 0x05000000, 0x80000 - 4, true},
      {"small command buffer becomes 64 KiB", 0x1000, 0x100000, 0, false, 0, 0x05000000, 0x10000 - 4, true},
      {"65537 bytes are kept", 0x10001, 0x100000, 0, false, 0, 0x05000000, 0x10001 - 4, true},
      {"IO size 0: allocated, left unmapped", 0x80000, 0, 0, false, 0, 0x05000000, 0x80000 - 4, false},
      {"given IO address", 0x80000, 0x100000, 0x30000000, false, 0, 0x30000000, 0x80000 - 4, true},
      {"end at the full size", 0x80000, 0x100000, 0, true, 0, 0x05000000, 0x80000, true},
      {"no descriptor", 0x80000, 0x100000, 0, false, 3, 0x05000000, 0x80000 - 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Init refuses to run twice, so the state left by the previous case has to go first.
    if (gcm_state.initialised) cellGcmTerminate();
    g_cursor = 0x05000000;
    g_calls = 0;
    g_fail_at = c.fail_at;
    // The environment outlives a case: without the unset, "no descriptor" would inherit the
    // full-size end from the case before it.
    if (c.end_full) setenv("GCM_CTX_END_FULL", "1", 1);
    else unsetenv("GCM_CTX_END_FULL");
    env_cache_reset();
    uint32_t ctx = cellGcmSetupContext(kCtxPtr, c.cmd, c.io_size, c.io_addr, test_alloc, gcm_store_u32);
    ASSERT_NE(ctx, 0u);
    EXPECT_EQ(guest_read32(kCtxPtr), ctx);
    ctx_words w = read_ctx(ctx);
    EXPECT_EQ(w.begin, c.want_begin);
    EXPECT_EQ(w.current, c.want_begin);
    // Sizes below 64 KiB are raised but larger ones are not rounded: 0x10001 gives 0x05000000 +
    // 0x10001 - 4 = 0x0500FFFD, which is not even word aligned.
    EXPECT_EQ(w.end, c.want_begin + c.want_size);
    // With no IO address given, the allocations run IO area, context, descriptor. Losing the third
    // is not fatal: the context is still built, with a callback of 0.
    if (c.fail_at == 3) {
      EXPECT_EQ(w.callback, 0u);
    } else {
      EXPECT_EQ(guest_read32(w.callback), gcm_control_base + 0x2F00);
    }
    EXPECT_EQ(gcm_state.io_map_count, c.window ? 1 : 0);
    EXPECT_EQ(ea_row(c.want_begin >> 20), c.window ? 0u : kGcmUnmapped);
    EXPECT_EQ(gcm_state.context_addr, ctx);
  }
}

TEST_F(GcmContext, the_end_full_switch_needs_a_leading_1) {
  setenv("GCM_CTX_END_FULL", "0", 1);
  env_cache_reset();
  uint32_t ctx = cellGcmSetupContext(0, 0x80000, 0x100000, 0, test_alloc, gcm_store_u32);
  EXPECT_EQ(read_ctx(ctx).end, read_ctx(ctx).begin + 0x80000 - 4);
  EXPECT_EQ(guest_read32(kCtxPtr), 0xAAAAAAAAu);  // no pointer address: nothing stored
  EXPECT_EQ(gcm_state.context_ptr_addr, 0u);
}

TEST_F(GcmContext, without_an_allocator_or_a_store_nothing_is_written) {
  // The IO address is given, so only the context needs the allocator, and its absence alone makes
  // the result 0.
  EXPECT_EQ(cellGcmSetupContext(kCtxPtr, 0x80000, 0x100000, 0x30000000, nullptr, gcm_store_u32), 0u);
  EXPECT_TRUE(gcm_state.initialised);  // init ran
  EXPECT_EQ(gcm_state.context_addr, 0u);
  cellGcmTerminate();
  // Without a store function the context is still allocated and its address returned, but neither
  // the slot nor context_addr is set.
  uint32_t ctx = cellGcmSetupContext(kCtxPtr, 0x80000, 0x100000, 0, test_alloc, nullptr);
  EXPECT_EQ(ctx, 0x05100000u);  // after the IO area
  EXPECT_EQ(guest_read32(kCtxPtr), 0xAAAAAAAAu);
  EXPECT_EQ(gcm_state.context_addr, 0u);
  cellGcmTerminate();
  // The setup above has already used up call numbers, so counting restarts to make 2 mean the
  // context again.
  g_calls = 0;
  g_fail_at = 2;  // the context itself
  EXPECT_EQ(cellGcmSetupContext(kCtxPtr, 0x80000, 0x100000, 0, test_alloc, gcm_store_u32), 0u);
  EXPECT_EQ(guest_read32(kCtxPtr), 0xAAAAAAAAu);
}

TEST_F(GcmContext, default_command_buffer_repoints_only_with_its_switch) {
  uint32_t ctx = cellGcmSetupContext(kCtxPtr, 0x80000, 0x100000, 0, test_alloc, gcm_store_u32);
  // Move both values away from what setup stored, so that the first call shows them left alone and
  // the second shows them restored: current to begin, the slot to the context.
  guest_write32(ctx + 8, 0x05012340);
  guest_write32(kCtxPtr, 0x01234560);
  call("cellGcmSetDefaultCommandBuffer");
  EXPECT_EQ(guest_read32(ctx + 8), 0x05012340u);
  EXPECT_EQ(guest_read32(kCtxPtr), 0x01234560u);
  setenv("GCM_DEFAULT_CTX_REPOINT", "", 1);
  env_cache_reset();
  testing::internal::CaptureStdout();
  call("cellGcmSetDefaultCommandBuffer");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(guest_read32(ctx + 8), guest_read32(ctx));
  EXPECT_EQ(guest_read32(kCtxPtr), ctx);
  char line[160];
  std::snprintf(line, sizeof line,
                "[cellGcmSys] SetDefaultCommandBuffer: repointed gCellGcmCurrentContext@0x%08X -> 0x%08X\n", kCtxPtr,
                ctx);
  EXPECT_NE(out.find(line), std::string::npos) << out;
}

// This entry takes no allocator argument; the context comes from the bump region although the IO
// area is supplied by the caller.
TEST_F(GcmContext, setup_context_row_allocates_from_the_bump_region) {
  uint64_t ctx = call("cellGcmSetupContext", {kCtxPtr, 0x20000, 0x100000, 0x30000000});
  EXPECT_GE(ctx, kBumpWindowBase);
  EXPECT_EQ(guest_read32(kCtxPtr), ctx);
  EXPECT_EQ(read_ctx(uint32_t(ctx)).begin, 0x30000000u);
}

}  // namespace
