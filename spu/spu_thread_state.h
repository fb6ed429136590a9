// The per-host-thread SPU state: caches, PC rings, driver nesting and the
// policy-module flags. Made on a thread's first SPU use, freed at thread exit.
#pragma once
#include <cstdint>

#include "spu/spu_context.h"

struct spu_lookup_entry {
  uint32_t lsa;
  uint32_t count1;  // registry row count + 1 at fill time; 0 = empty
  int32_t image;
  spu_fn fn;
};

struct spu_dcache_entry {
  spu_fn fn;
  uint32_t serial;
  uint32_t lsa;
  uint32_t count;
  uint32_t region_gen;
  int32_t image;
  uint8_t negative;
};

struct spu_thread_state {
  uint32_t recent_pc[32];
  uint32_t recent_n;
  uint32_t entry_pc[8];
  uint32_t entry_n;
  uint32_t driver_armed;  // drivers open on this thread
  uint32_t pm_exit_flag;
  uint32_t pm_poll_count;
  uint64_t pm_exit_count;
  uint64_t irqwait_calls;
  // The MFC: the engine-lookup cache, the repeat detector, the GETLLAR spin count
  // and the end of the last recorded channel wait (span tracer).
  spu_context* mfc_cache_ctx;
  struct spu_mfc_engine* mfc_cache_engine;
  uint64_t mfc_cache_gen;
  uint32_t repeat_eal, repeat_lsa, repeat_count;
  uint64_t repeat_streak_ms;
  uint32_t spin_line;
  uint32_t spin_reported;
  uint64_t spin_count;
  uint64_t last_wait_end_ns;
  // Traces: the last 64 GETs {ea, lsa, size, pc} (VESK_PARK_LSDUMP), the commands
  // traced (SPU_MFC_TRACE), the PUTs reported (SPU_PUTEA), channel counts (SPU_WHOPOLLS).
  uint32_t trace_get_ring[64][4];
  uint32_t trace_get_n;
  uint32_t trace_mfc_count;
  uint32_t trace_puts_reported;
  uint64_t trace_counts_seen;
  spu_lookup_entry lookup[512];
  spu_dcache_entry dcache[2048];
};

extern constinit thread_local spu_thread_state* spu_tls;
spu_thread_state* spu_thread_state_make();
inline spu_thread_state* spu_ts() {
  spu_thread_state* s = spu_tls;
  return s ? s : spu_thread_state_make();
}

// Record a drained step's PC in the recent ring and the driver's entry ring.
inline void spu_recent_pc_push(spu_thread_state* s, uint32_t pc) { s->recent_pc[s->recent_n++ & 31] = pc; }
inline void spu_entry_pc_push(spu_thread_state* s, uint32_t pc) { s->entry_pc[s->entry_n++ & 7] = pc; }
