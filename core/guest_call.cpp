#include "core/guest_call.h"

#include <atomic>
#include <cstdio>

#include "core/func_table.h"
#include "core/report.h"
#include "core/vm.h"
#include "host/thread.h"
#include "host/time.h"

guest_call_fn g_guest_call_hook = nullptr;

namespace {
constexpr uint32_t kCbArea = 0xDF000000;
constexpr uint32_t kCbSlotSize = 0x40000;
constexpr uint32_t kCbSlots = 64;
// How long a thread waits for a callback stack while all of them are held.
constexpr uint32_t kCbWaitMs = 1000;

std::atomic<uint64_t> g_cb_bitmap{0};

void release_at_exit(void*) { guest_callback_stack_release(); }

bool claim_slot() {
  uint64_t bits = g_cb_bitmap.load(std::memory_order_acquire);
  while (bits != ~uint64_t(0)) {
    int i = __builtin_ctzll(~bits);
    if (g_cb_bitmap.compare_exchange_weak(bits, bits | (uint64_t(1) << i), std::memory_order_acq_rel)) {
      ppu_tb.cb_slot = i;
      ppu_tb.cb_base = kCbArea + uint32_t(i) * kCbSlotSize;
      ppu_tb.cb_top = ppu_tb.cb_base + kCbSlotSize;
      host_thread_at_exit(release_at_exit, nullptr);
      return true;
    }
  }
  return false;
}

// The context a callback runs on becomes current for its duration, also when a
// thread exit unwinds through it.
struct current_swap {
  ppu_context* prev;
  explicit current_swap(ppu_context* next) : prev(ppu_tb.current) { ppu_tb.current = next; }
  ~current_swap() { ppu_tb.current = prev; }
};
}  // namespace

uint32_t guest_callback_stack(ppu_context* current) {
  if (ppu_tb.cb_top == 0 && !claim_slot()) {
    // Two callbacks on one stack would overwrite each other's frames, so a thread
    // beyond the 64th waits for a slot to come free, and gives up after a while.
    static report_cap cap_wait{16}, cap_gave_up{16};
    if (cap_wait.take())
      std::fprintf(stderr,
                   "[ppu] guest_call: more than %u live host threads make guest callbacks; waiting for a free "
                   "callback stack\n", kCbSlots);
    uint64_t deadline = host_clock_ns() + uint64_t(kCbWaitMs) * 1000000;
    while (!claim_slot()) {
      if (host_clock_ns() >= deadline) {
        if (cap_gave_up.take())
          std::fprintf(stderr, "[ppu] guest_call: no callback stack came free in %u ms; the call is not made\n",
                       kCbWaitMs);
        return 0;
      }
      host_sleep_us(200);
    }
  }
  uint32_t base = ppu_tb.cb_base, top = ppu_tb.cb_top;
  if (current) {
    uint32_t r1 = uint32_t(current->gpr[1]);
    if (r1 > base + 4096 && r1 <= top) return (r1 & ~0xFu) - 1024;
    // Callbacks nested this deep have used up the slot; starting again at its top
    // would overwrite the frames of the outer ones.
    if (r1 >= base && r1 <= base + 4096) {
      static report_cap cap_deep{16};
      if (cap_deep.take())
        std::fprintf(stderr, "[ppu] guest_call: nested callbacks used up callback stack 0x%08X-0x%08X (r1=0x%08X); "
                     "the call is not made\n", base, top, r1);
      return 0;
    }
  }
  return (top & ~0xFu) - 256;
}

void guest_callback_stack_release() {
  int32_t i = ppu_tb.cb_slot;
  if (i >= 0) g_cb_bitmap.fetch_and(~(uint64_t(1) << i), std::memory_order_acq_rel);
  ppu_tb.cb_slot = -1;
  ppu_tb.cb_base = 0;
  ppu_tb.cb_top = 0;
}

uint64_t guest_call(uint32_t opd, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                    uint64_t a6, uint64_t a7) {
  if (opd == 0) return 0;
  uint32_t code = uint32_t(vm_read32(opd));
  uint32_t toc = uint32_t(vm_read32(opd + 4));
  ppu_fn fn = ppu_func_lookup(code);
  if (!fn) {
    std::fprintf(stderr, "[ppu] guest_call: OPD 0x%08X -> code 0x%08X not registered (opd: %08X %08X %08X %08X)\n",
                 opd, code, code, toc, uint32_t(vm_read32(opd + 8)), uint32_t(vm_read32(opd + 12)));
    return 0;
  }
  ppu_context* cur = ppu_tb.current;
  uint32_t sp = guest_callback_stack(cur);
  if (!sp) return 0;
  ppu_context ctx{};
  ctx.gpr[1] = sp;
  ctx.gpr[2] = toc;
  ctx.gpr[3] = a0;
  ctx.gpr[4] = a1;
  ctx.gpr[5] = a2;
  ctx.gpr[6] = a3;
  ctx.gpr[7] = a4;
  ctx.gpr[8] = a5;
  ctx.gpr[9] = a6;
  ctx.gpr[10] = a7;
  ctx.gpr[13] = 0x10F07000;  // the main thread's TLS
  ctx.entry = code;
  ctx.tid = cur ? cur->tid : (0x7FFF0000u | (host_thread_id() & 0xFFFFu));
  {
    current_swap swap(&ctx);
    ppu_call_drain(fn, &ctx);
  }
  return ctx.gpr[3];
}
