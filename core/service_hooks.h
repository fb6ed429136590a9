// What the core asks of the service subsystems above it (graphics front end, SPU
// runtime, network). Seams in the style of core/diag_hooks.h: null while the
// subsystem is absent, installed by its xxx_install(); null means "not handled".
#pragma once
#include <atomic>
#include <cstdint>

#include "core/ppu_context.h"

// Graphics front end (gcm_install).
// Runs the frame pump's pending work; hle_call and the sleep calls call it.
extern void (*g_gcm_pump)();
// Non-zero while the pump may have work: the front end raises it (sequentially
// consistent) after it posts work and at its install, and the pump lowers it before
// it looks for work, so a pump with nothing to do is not even called.
extern std::atomic<uint32_t> g_gcm_pump_wanted;
inline void gcm_pump_run() {
  if (g_gcm_pump && g_gcm_pump_wanted.load(std::memory_order_acquire)) g_gcm_pump();
}
// A guest read of the reference register (unless GCM_REFPOLL begins with 0).
extern void (*g_gcm_ref_on_poll)();

// SPU runtime (spu_install).
// Interrupt-handler threads of raw SPUs (a PPU thread re-runs its entry per
// interrupt): whether the thread is one, and the wait for its next interrupt.
extern bool (*g_spu_intr_thread_is_bound)(uint64_t tid);
extern bool (*g_spu_intr_thread_wait)(uint64_t tid);
// The SPU image calls that the runtime's raw rows forward to; each stores its
// result into r3 itself. While null the rows answer 0 and load nothing.
extern uint64_t (*g_spu_image_import)(ppu_context* ctx);
extern uint64_t (*g_spu_image_open)(ppu_context* ctx);

// Network (net_install): the online id, null when there is none.
extern const char* (*g_net_online_id)();
