// The lockstep gate: with SPU_LOCKSTEP, driven SPU contexts take turns holding one
// token; without it every call is one test of the armed state.
#pragma once
#include <cstdint>

struct spu_context;

extern int32_t spu_lockstep_state;  // -1 undecided, 0 off, 1 on
bool spu_lockstep_decide();
inline bool spu_lockstep_armed() {
  int32_t s = __atomic_load_n(&spu_lockstep_state, __ATOMIC_ACQUIRE);
  return s < 0 ? spu_lockstep_decide() : s == 1;
}
void spu_lockstep_enter(spu_context* ctx);
void spu_lockstep_leave(spu_context* ctx);
void spu_lockstep_step_slow(spu_context* ctx);
inline void spu_lockstep_step(spu_context* ctx) {
  if (spu_lockstep_armed()) spu_lockstep_step_slow(ctx);
}
void spu_lockstep_block(spu_context* ctx);
void spu_lockstep_unblock(spu_context* ctx);
// Tests and reports: the hand-over count and the current holder.
uint64_t spu_lockstep_passes();
spu_context* spu_lockstep_holder();
uint32_t spu_lockstep_ring_count();  // slots in use
