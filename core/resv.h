// Reservations and store coherence: PPU lwarx/stcx. pairs, SPU line reservations
// marked in resv_line_bitmap, the coherence lock and the guest-store sequence.
#pragma once
#include <cstdint>

#include "core/env.h"

struct ppu_context;
struct spu_context;

// Generated code: lwarx/ldarx are inline (load, then set resv_addr/resv_value);
// stwcx./stdcx. call these when resv_addr == ea. 1 = stored.
int ppu_stwcx(uint32_t ea, uint32_t reserved, uint32_t value);
int ppu_stdcx(uint32_t ea, uint64_t reserved, uint64_t value);

inline uint64_t ppu_lwarx(ppu_context* ctx, uint32_t ea);
inline uint64_t ppu_ldarx(ppu_context* ctx, uint32_t ea);

// The registry of PPU contexts whose reservations stores cancel (128 slots).
// A thread's context is registered when it starts and unregistered when it ends;
// after ppu_resv_unregister returns no canceller touches the context any more.
void ppu_resv_register(ppu_context* ctx);
void ppu_resv_unregister(ppu_context* ctx);  // slot reused by a later thread
int ppu_resv_registered_count();              // occupied slots (diagnostics, tests)
void ppu_resv_kill_word(uint32_t ea);
ppu_context* ppu_resv_kill_line(uint32_t ea);

void guest_store_lock();
void guest_store_unlock();
int resv_line_test(uint32_t ea);
void resv_notify_write(uint32_t ea);  // coherence lock held, after the write

// The SPU side. An SPU context embeds this record (its address is what
// resv_holders_drop_range compares against the released range).
struct resv_holder {
  volatile int32_t holder_flag;     // 1 while on the holder list
  volatile uint32_t resv_ea;
  volatile int32_t resv_valid;
  volatile uint32_t* event_status;  // bit 0x400: reservation lost
  void (*wake)(resv_holder*);       // wakes a thread waiting on this context
  int32_t image_id;
};
constexpr uint32_t kSpuEventLostReservation = 0x400;
void resv_holder_register(resv_holder* h, uint32_t ea);  // coherence lock held
int resv_holder_set(resv_holder* h, uint32_t ea);
void resv_holder_unregister(resv_holder* h);
void resv_holders_drop_range(const void* host_start, const void* host_end);
void resv_notify_spu_write(uint32_t ea, resv_holder* writer);  // coherence lock held

struct resv_watch {
  uint32_t line;
  void (*callback)(void*);
  void* data;
  resv_watch* next;
};
void resv_watch_add(resv_watch* w, uint32_t ea, void (*cb)(void*), void* data);  // lock held
void resv_watch_remove(resv_watch* w);                                            // lock held

// The PPU_WWATCH window of the diagnostic write hook: [lo, hi), both 0 when unarmed.
extern volatile uint32_t vm_wwatch_lo, vm_wwatch_hi;
// PPU_RESV_STORE: its state is -1 until read (at the first registration), then 0/1;
// the inline store test reads the state without reading the variable.
extern env_cached_flag ppu_resv_store_switch;
int ppu_resv_store_read();

// Tests: deliberately broken store-conditionals, to show that the stress tests catch
// them (0 in every real run): without the stripe's exclusion, storing plainly in place
// of the compare-and-swap (both standing still a moment before the store, as a
// preempted thread would), or leaving the other reservations on the word in place.
// Set with no store-conditional running (it makes every cached switch read again).
enum : uint32_t { kResvFaultNoStripe = 1, kResvFaultPlainStore = 2, kResvFaultNoCancel = 4 };
void ppu_resv_set_fault(uint32_t faults);
// Tests: revokes every biased stripe and opens all of them to a new first user, so
// that biasing and revocation run again; answers the revocations made so far.
uint64_t ppu_resv_stripes_reopen();

void ppu_watchdog_dump();
void ppu_bctrl_ring_dump(uint32_t tid, const char* label);
void ppu_bctrl_ring_push(uint32_t tid, uint32_t target);

#include "core/ppu_context.h"
#include "core/vm.h"
// An aligned in-window load is read atomically (a plain move on the host), so a
// concurrent store-conditional never tears it.
inline uint64_t ppu_lwarx(ppu_context* ctx, uint32_t ea) {
  uint64_t v;
  if (vm_in_window(ea, 4, vm_load_top) && ea != kGcmRefRegister && !(ea & 3))
    v = __builtin_bswap32(__atomic_load_n(reinterpret_cast<uint32_t*>(vm_base + ea), __ATOMIC_ACQUIRE));
  else
    v = vm_ld32(ea);
  __atomic_store_n(&ctx->resv_value, v, __ATOMIC_RELAXED);
  __atomic_store_n(&ctx->resv_addr, uint64_t(ea), __ATOMIC_RELEASE);
  return v;
}
inline uint64_t ppu_ldarx(ppu_context* ctx, uint32_t ea) {
  uint64_t v;
  if (vm_in_window(ea, 8, vm_load_top) && !(ea & 7))
    v = __builtin_bswap64(__atomic_load_n(reinterpret_cast<uint64_t*>(vm_base + ea), __ATOMIC_ACQUIRE));
  else
    v = vm_ld64(ea);
  __atomic_store_n(&ctx->resv_value, v, __ATOMIC_RELAXED);
  __atomic_store_n(&ctx->resv_addr, uint64_t(ea), __ATOMIC_RELEASE);
  return v;
}
// stwcx./stdcx. as generated code writes them: CR0 = EQ when stored, SO from XER.
inline void ppu_stwcx_cr(ppu_context* ctx, uint32_t ea, uint32_t v) {
  int ok = __atomic_load_n(&ctx->resv_addr, __ATOMIC_ACQUIRE) == ea
               ? ppu_stwcx(ea, uint32_t(ctx->resv_value), v)
               : 0;
  ctx->cr = (ctx->cr & 0x0FFFFFFF) | (ok ? 0x20000000u : 0) | ((ctx->xer >> 31) ? 0x10000000u : 0);
  __atomic_store_n(&ctx->resv_addr, uint64_t(0), __ATOMIC_RELAXED);
}
inline void ppu_stdcx_cr(ppu_context* ctx, uint32_t ea, uint64_t v) {
  int ok = __atomic_load_n(&ctx->resv_addr, __ATOMIC_ACQUIRE) == ea ? ppu_stdcx(ea, ctx->resv_value, v) : 0;
  ctx->cr = (ctx->cr & 0x0FFFFFFF) | (ok ? 0x20000000u : 0) | ((ctx->xer >> 31) ? 0x10000000u : 0);
  __atomic_store_n(&ctx->resv_addr, uint64_t(0), __ATOMIC_RELAXED);
}
