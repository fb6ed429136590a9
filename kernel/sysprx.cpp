// The runtime's own raw firmware rows, registered once at start-up after the
// generated list, and the small handlers that belong to no other module. Raw rows
// are searched first-registered-first, so the order below decides precedence.
#include <cstdio>
#include <mutex>

#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_thread.h"
#include "core/report.h"
#include "core/syscall.h"
#include "host/time.h"
#include "kernel/lwsync.h"
#include "kernel/memory.h"
#include "kernel/process.h"

namespace {

std::mutex bump_lock;
// Guarded by bump_lock and only ever raised: there is no way to free a block.
uint32_t bump_cursor = kBumpWindowBase;
std::mutex tls_lock;
// Guarded by tls_lock, apart from the bump cursor, so the two allocators never wait for each
// other.
uint32_t tls_block_cursor = kTlsWindowBase;

}  // namespace

// Returns the guest address of a fresh block, or 0 when the window cannot hold it; callers have to
// test for 0.
uint32_t guest_bump_alloc(uint32_t size, uint32_t align) {
  // Alignments up to 16, zero included, become 16, which also keeps the division below from
  // dividing by zero.
  if (align < 17) align = 16;
  std::lock_guard<std::mutex> lk(bump_lock);
  // Dividing instead of masking lets align be something other than a power of two. A cursor of
  // 0x1010 with align 0x100 gives 0x1100. The sums are 64-bit so that a huge size fails the window
  // check instead of wrapping past it.
  uint64_t r = (uint64_t(bump_cursor) + align - 1) / align * align;
  uint64_t next = (r + size + 15) & ~uint64_t(15);
  // The main thread's stack starts where the window ends.
  if (next > kMainStackBase) {
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[crt] guest_bump_alloc(0x%X, 0x%X): window exhausted (cursor 0x%08X)\n", size, align,
                   bump_cursor);
    return 0;
  }
  // Reached only after the check, so a refused request leaves the cursor alone and a smaller one
  // may still succeed.
  bump_cursor = uint32_t(next);
  guest_commit_range(uint32_t(r), size);
  return uint32_t(r);
}

void sys_initialize_tls(ppu_context* ctx) {
  uint32_t image = uint32_t(ctx->gpr[4]), image_size = uint32_t(ctx->gpr[5]), mem_size = uint32_t(ctx->gpr[6]);
  // Room for the thread's data plus 0x8000 bytes, rounded up to a 4 KB page: a mem_size of 0x1234
  // gives 0xA000.
  uint64_t extent = (uint64_t(mem_size) + 0x8000 + 0xFFF) & ~uint64_t(0xFFF);
  uint32_t block;
  {
    std::lock_guard<std::mutex> lk(tls_lock);
    // The bump region begins where the TLS window ends.
    if (tls_block_cursor + extent > kBumpWindowBase) {
      static report_cap cap{8};
      if (cap.take())
        std::fprintf(stderr, "[crt] sys_initialize_tls: TLS window exhausted (mem %u at 0x%08X)\n", mem_size,
                     tls_block_cursor);
      ctx->gpr[3] = lv2_err(CELL_ENOMEM);
      return;
    }
    // Once the cursor has moved, the block belongs to this call alone, so the copy and the fill
    // run without the lock.
    block = tls_block_cursor;
    tls_block_cursor += uint32_t(extent);
  }
  uint64_t copied = 0;
  // A null, empty or out-of-range image is not an error: copied stays 0 and the whole of mem_size
  // is zeroed below.
  if (image && image_size && guest_range_ok(image, image_size)) {
    copied = image_size < extent ? image_size : extent;
    uint8_t buf[4096];  // not static TLS, which every thread's stack carries
    // Copies through the small buffer in pieces: an image of 0x2800 bytes goes as 0x1000, 0x1000
    // and 0x800.
    for (uint64_t done = 0; done < copied;) {
      uint64_t n = copied - done < sizeof buf ? copied - done : sizeof buf;
      guest_read_bytes(image + uint32_t(done), buf, n);
      guest_write_bytes(block + uint32_t(done), buf, n);
      done += n;
    }
  }
  // Zeroes what the image did not cover: an image of 0x100 bytes with a mem_size of 0x300 clears
  // 0x200 bytes at block + 0x100. The test keeps the unsigned difference from wrapping when the
  // image is the larger.
  if (mem_size > copied) guest_fill(block + uint32_t(copied), 0, mem_size - copied);
  // r13 points 0x7000 bytes past the block's start. The extent is at least 0x8000, so it always
  // falls inside the block.
  ctx->gpr[13] = block + 0x7000;
  ctx->gpr[3] = 0;
  std::fprintf(stderr, "[crt] sys_initialize_tls: block 0x%08X, r13=0x%08X (seg 0x%X+%u, mem %u)\n", block,
               block + 0x7000, image, image_size, mem_size);
}

// Microseconds since the first call, not since start-up. call_once makes threads that race on that
// first call share one origin.
void sys_time_get_system_time(ppu_context* ctx) {
  static std::once_flag once;
  static int64_t freq = 1, first = 0;
  std::call_once(once, [] {
    freq = host_perf_frequency();
    first = host_perf_counter();
  });
  // 128-bit product: the 64-bit one wraps after a few hours at a nanosecond counter.
  unsigned __int128 us = (unsigned __int128)uint64_t(host_perf_counter() - first) * 1000000u / uint64_t(freq);
  ctx->gpr[3] = uint64_t(us);
}

void sys_process_is_stack(ppu_context* ctx) {
  // The mask keeps the top seven bits, so 0x0E000000 through 0x0FFFFFFF answer 1 and 0x10000000
  // answers 0.
  ctx->gpr[3] = (uint32_t(ctx->gpr[3]) & 0xFE000000) == 0x0E000000 ? 1 : 0;
}

void hle_raw_success(ppu_context* ctx) { ctx->gpr[3] = 0; }

void sysprx_ppu_thread_get_id(ppu_context* ctx) {
  uint32_t out = uint32_t(ctx->gpr[3]);
  // The id is stored as 64 bits. A context whose tid is 0 reports 0x7FFFFFFE, and a null pointer
  // skips the store but still succeeds.
  if (out) vm_write64(out, ctx->tid ? ctx->tid : 0x7FFFFFFE);
  ctx->gpr[3] = 0;
}

// Raw handlers return nothing and leave their result in r3, so these two wrappers move the
// returned value there.
void sysprx_ppu_thread_create(ppu_context* ctx) { ctx->gpr[3] = ppu_thread_create(ctx); }
void sysprx_ppu_thread_exit(ppu_context* ctx) { ctx->gpr[3] = ppu_thread_exit(ctx); }

// Hooks start out null. One must be set before sysprx_register_raw runs, or its step is passed
// over.
sysprx_hooks g_sysprx_hooks{};

TW_HLE_RAW(sysprx_process, sys_initialize_tls, sys_initialize_tls);
TW_HLE_RAW(sysprx_process, sys_time_get_system_time, sys_time_get_system_time);
TW_HLE_RAW(sysprx_process, sys_process_is_stack, sys_process_is_stack);
TW_HLE_RAW(sysprx_process, _sys_process_atexitspawn, hle_raw_success);
TW_HLE_RAW(sysprx_process, _sys_process_at_Exitspawn, hle_raw_success);

TW_HLE_RAW(sysprx_thread, sys_ppu_thread_get_id, sysprx_ppu_thread_get_id);
TW_HLE_RAW(sysprx_thread, sys_ppu_thread_create, sysprx_ppu_thread_create);
TW_HLE_RAW(sysprx_thread, sys_ppu_thread_exit, sysprx_ppu_thread_exit);

TW_HLE_RAW(sysprx_mmapper, sys_mmapper_allocate_memory, sys_mmapper_allocate_memory);
TW_HLE_RAW(sysprx_mmapper, sys_mmapper_allocate_memory_from_container, sys_mmapper_allocate_memory_from_container);
TW_HLE_RAW(sysprx_mmapper, sys_mmapper_map_memory, hle_raw_success);
TW_HLE_RAW(sysprx_mmapper, sys_mmapper_unmap_memory, hle_raw_success);
TW_HLE_RAW(sysprx_mmapper, sys_mmapper_free_memory, hle_raw_success);

// Each step names either a hook or a group. The hooks stand first, so a row they register wins
// over a row of the same function in the groups below; moving a step can change which handler
// answers.
const sysprx_step sysprx_steps[] = {
    {nullptr, &g_sysprx_hooks.gcm_init_body_row},
    {nullptr, &g_sysprx_hooks.spu_image_import_row},
    {nullptr, &g_sysprx_hooks.host_socket_rows},
    {nullptr, &g_sysprx_hooks.ranking_rows},
    {nullptr, &g_sysprx_hooks.savedata_ctx_rows},
    {nullptr, &g_sysprx_hooks.gamma_rows},
    {nullptr, &g_sysprx_hooks.net_offline_rows},
    {nullptr, &g_sysprx_hooks.gcm_context_callback},
    {"sysprx_process", nullptr},
    {"lwmutex", nullptr},
    {"spinlock", nullptr},
    {"lwcond", nullptr},
    {"sysprx_thread", nullptr},
    {"sysprx_mmapper", nullptr},
};
const unsigned sysprx_step_count = sizeof sysprx_steps / sizeof sysprx_steps[0];

void sysprx_register_raw() {
  for (const sysprx_step& s : sysprx_steps) {
    // The step holds the address of the hook variable, so the hook is read now and not when the
    // table was built.
    if (s.hook) {
      if (*s.hook) (*s.hook)();
    } else {
      hle_register_group(s.group);
    }
  }
}
