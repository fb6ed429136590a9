// Lightweight mutexes, lightweight condition variables and spinlocks over guest records.
// The runtime's raw registration calls the three registrars in order; the vblank
// thread calls lwcond_kick.
#pragma once
#include <cstdint>

#include "core/hle.h"
#include "core/ppu_context.h"

// The vblank tick ends every current lightweight-condition sleep.
void lwcond_kick();
// Raw rows, registered by the runtime's raw registration in this order.
void lwmutex_register_rows();   // create, destroy, lock, unlock, trylock, and the two fast paths
void spinlock_register_rows();  // initialize, lock, trylock, unlock
void lwcond_register_rows();    // create, destroy, signal, signal_all, signal_to, wait

// Where the registrars send their rows (hle_register_raw and hle_register_fastpath
// unless a test points them elsewhere to read the rows back).
extern void (*lwsync_raw_registrar)(uint32_t nid, const char* name, hle_raw_fn fn);
extern void (*lwsync_fast_registrar)(uint32_t nid, hle_fast_fn fn);

// The handlers (raw form: arguments from r3/r4, result written to r3).
void sys_lwmutex_create(ppu_context* ctx);
void sys_lwmutex_destroy(ppu_context* ctx);
void sys_lwmutex_lock(ppu_context* ctx);
void sys_lwmutex_trylock(ppu_context* ctx);
void sys_lwmutex_unlock(ppu_context* ctx);
void sys_lwcond_create(ppu_context* ctx);
void sys_lwcond_destroy(ppu_context* ctx);
void sys_lwcond_signal(ppu_context* ctx);
void sys_lwcond_signal_all(ppu_context* ctx);
void sys_lwcond_signal_to(ppu_context* ctx);
void sys_lwcond_wait(ppu_context* ctx);
void sys_spinlock_initialize(ppu_context* ctx);
void sys_spinlock_lock(ppu_context* ctx);
void sys_spinlock_trylock(ppu_context* ctx);
void sys_spinlock_unlock(ppu_context* ctx);
int lwmutex_lock_fastpath(ppu_context* ctx);
int lwmutex_unlock_fastpath(ppu_context* ctx);

constexpr uint32_t kLwmutexSlots = 65536;
// Number of slots bound to an address (diagnostics and tests).
uint32_t lwmutex_slots_bound();
// True while a thread sleeps (or is about to) on the mutex at addr (diagnostics and tests).
bool lwmutex_has_sleeper(uint32_t addr);
// The current lightweight-condition generation.
uint32_t lwcond_generation_now();
