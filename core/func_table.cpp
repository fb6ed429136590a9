#include "core/func_table.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/report.h"
#include "core/vm.h"

ppu_fn ppu_func_hash_fn[kFuncHashSlots];
uint32_t ppu_func_hash_addr[kFuncHashSlots];
uint32_t ppu_func_hash_count = 0;
constinit thread_local ppu_thread_block ppu_tb;

void ppu_func_register(uint32_t addr, ppu_fn fn) {
  uint32_t s = ppu_func_slot(addr);
  for (uint32_t i = 0; i < kFuncHashSlots; i++) {
    if (!ppu_func_hash_fn[s]) {
      ppu_func_hash_addr[s] = addr;
      ppu_func_hash_fn[s] = fn;
      ppu_func_hash_count++;
      return;
    }
    if (ppu_func_hash_addr[s] == addr) {
      ppu_func_hash_fn[s] = fn;
      return;
    }
    s = (s + 1) & (kFuncHashSlots - 1);
  }
  static report_cap cap{4};
  if (cap.take())
    std::fprintf(stderr, "[ppu] function table full (%u/%u) -- raise PPU_HASH_BITS; 0x%08X dropped\n",
                 ppu_func_hash_count, kFuncHashSlots, addr);
}

void ppu_func_hash_clear() {
  std::memset(ppu_func_hash_fn, 0, sizeof ppu_func_hash_fn);
  std::memset(ppu_func_hash_addr, 0, sizeof ppu_func_hash_addr);
  ppu_func_hash_count = 0;
}

void ppu_func_table_fill() {
  for (size_t i = 0; i < ppu_func_table_count; i++) {
    const ppu_func_row& r = ppu_func_table[i];
    if (!r.fn && !r.guest_addr) break;
    if (r.fn) ppu_func_register(uint32_t(r.guest_addr), r.fn);
  }
}

void ppu_icall(ppu_context* ctx) { ppu_icall_dispatch(ctx); }

void ppu_icall_dispatch(ppu_context* ctx) {
  ppu_tb.current = ctx;
  uint32_t t = uint32_t(ctx->ctr);
  ppu_fn f = t ? ppu_func_lookup(t) : nullptr;
  if (!f) return;
  if (ppu_tb.call_depth > 4000) return;
  ppu_tb.call_depth++;
  f(ctx);
  ppu_drain_tail(ctx);
  ppu_tb.call_depth--;
}

void ppu_native_memmove(ppu_context* ctx) {
  uint32_t dst = uint32_t(ctx->gpr[3]), src = uint32_t(ctx->gpr[4]);
  uint64_t n = ctx->gpr[5];
  if (!n) return;
  std::memmove(vm_base + dst, vm_base + src, size_t(n));
}

uint32_t ppu_guest_fn_of_caller() { return 0; }
