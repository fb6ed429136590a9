// Minimal reservations; replaced by the full coherence module.
#include "core/resv.h"

#include <atomic>

#include "core/env.h"

volatile uint32_t vm_wwatch_lo = 0, vm_wwatch_hi = 0;
int ppu_resv_store_setting = -1;
static std::atomic<uint32_t> g_store_lock{0};

int ppu_resv_store_read() {
  if (ppu_resv_store_setting < 0) ppu_resv_store_setting = env_set("PPU_RESV_STORE") ? 1 : 0;
  return ppu_resv_store_setting;
}

int ppu_stwcx(uint32_t ea, uint32_t reserved, uint32_t value) {
  std::atomic_ref<uint32_t> w(*reinterpret_cast<uint32_t*>(vm_base + ea));
  uint32_t exp = __builtin_bswap32(reserved);
  return w.compare_exchange_strong(exp, __builtin_bswap32(value)) ? 1 : 0;
}
int ppu_stdcx(uint32_t ea, uint64_t reserved, uint64_t value) {
  std::atomic_ref<uint64_t> w(*reinterpret_cast<uint64_t*>(vm_base + ea));
  uint64_t exp = __builtin_bswap64(reserved);
  return w.compare_exchange_strong(exp, __builtin_bswap64(value)) ? 1 : 0;
}
void ppu_resv_register(ppu_context*) {}
void ppu_resv_unregister(ppu_context*) {}
void ppu_resv_kill_word(uint32_t) {}
ppu_context* ppu_resv_kill_line(uint32_t) { return nullptr; }
void guest_store_lock() {
  while (g_store_lock.exchange(1, std::memory_order_acquire)) __builtin_ia32_pause();
}
void guest_store_unlock() { g_store_lock.store(0, std::memory_order_release); }
int resv_line_test(uint32_t ea) { return vm_line_marked(ea) ? 1 : 0; }
void resv_notify_write(uint32_t) {}
void resv_holder_register(resv_holder*, uint32_t) {}
int resv_holder_set(resv_holder*, uint32_t) { return 0; }
void resv_holder_unregister(resv_holder*) {}
void resv_holders_drop_range(const void*, const void*) {}
void resv_notify_spu_write(uint32_t, resv_holder*) {}
void resv_watch_add(resv_watch*, uint32_t, void (*)(void*), void*) {}
void resv_watch_remove(resv_watch*) {}
void ppu_watchdog_dump() {}
void ppu_bctrl_ring_dump(uint32_t, const char*) {}
void ppu_bctrl_ring_push(uint32_t, uint32_t) {}
