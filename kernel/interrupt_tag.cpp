// Interrupt tags and interrupt-thread handles of the runtime library: bookkeeping
// only. Interrupts that work are the raw SPUs' own, which keep separate tables.
#include <cstdio>
#include <cstring>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/syscall.h"

namespace {
// A handle is the index of its row, so in_use alone marks a live row and a cls of 0 is as valid as
// another.
struct tag_row {
  uint32_t in_use, cls;
};
struct thread_row {
  uint32_t in_use, tag;
  uint64_t thread, arg;
};
tag_row g_tags[32];
thread_row g_threads[16];
}  // namespace

// Zeroed rows read as free, so handles given out earlier are refused until their index is claimed
// again.
void interrupt_tables_reset() {
  std::memset(g_tags, 0, sizeof g_tags);
  std::memset(g_threads, 0, sizeof g_threads);
}

uint64_t sys_interrupt_tag_create(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[sys_interrupt] tag_create(class=%u)\n", uint32_t(r5));
  // Tested before the search, so no row is claimed whose handle could not be handed back.
  if (!uint32_t(r3)) return lv2_err(CELL_INTR_ENULL_OUT);
  // The lowest free row wins: with 0 and 2 in use the next handle is 1, and a destroyed handle's
  // number is soon reused.
  for (uint32_t i = 0; i < 32; i++)
    if (!g_tags[i].in_use) {
      g_tags[i] = {1, uint32_t(r5)};
      guest_write32(uint32_t(r3), i);
      return 0;
    }
  return lv2_err(CELL_INTR_EFULL);
}

uint64_t sys_interrupt_tag_destroy(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[sys_interrupt] tag_destroy(%u)\n", uint32_t(r3));
  // The whole 64-bit r3 is compared, so 0x100000000 is refused instead of being cut to handle 0.
  // The range test must come first, as it guards the index.
  if (r3 > 31 || !g_tags[r3].in_use) return lv2_err(CELL_INTR_EBAD_HANDLE);
  g_tags[r3] = {};
  return 0;
}

uint64_t sys_interrupt_thread_establish(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
  std::printf("[sys_interrupt] thread_establish(tag=%u)\n", uint32_t(r4));
  if (!uint32_t(r3)) return lv2_err(CELL_INTR_ENULL_OUT);
  // The tag must be live at this moment; the bound of 31 also makes the narrowing to 32 bits below
  // lossless.
  if (r4 > 31 || !g_tags[r4].in_use) return lv2_err(CELL_INTR_EBAD_HANDLE);
  for (uint32_t i = 0; i < 16; i++)
    if (!g_threads[i].in_use) {
      g_threads[i] = {1, uint32_t(r4), r5, r6};
      guest_write32(uint32_t(r3), i);
      return 0;
    }
  // All 16 rows are taken; the guest's output word is left unwritten.
  return lv2_err(CELL_INTR_EFULL);
}

uint64_t sys_interrupt_thread_disestablish(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
  std::printf("[sys_interrupt] thread_disestablish(%u)\n", uint32_t(r3));
  if (r3 > 15 || !g_threads[r3].in_use) return lv2_err(CELL_INTR_EBAD_HANDLE);
  // Frees the thread row only; its tag stays live and can be established again.
  g_threads[r3] = {};
  return 0;
}

// Consults neither table, so it succeeds even when no thread is established.
uint64_t sys_interrupt_thread_eoi(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return 0;
}

TW_HLE_MAIN(sys_interrupt_tag_create, sys_interrupt_tag_create);
TW_HLE_MAIN(sys_interrupt_tag_destroy, sys_interrupt_tag_destroy);
TW_HLE_MAIN(sys_interrupt_thread_establish, sys_interrupt_thread_establish);
TW_HLE_MAIN(sys_interrupt_thread_disestablish, sys_interrupt_thread_disestablish);
TW_HLE_MAIN(sys_interrupt_thread_eoi, sys_interrupt_thread_eoi);
