// The host SPURS: instances and their workloads in the guest's CellSpurs records,
// the kernel and worker threads that run policy modules, the policy-module
// contexts, and job chains walked by host threads. The HLE rows live beside their
// handlers in spurs.cpp and spurs_jobchain.cpp; this header is what the parts of
// SPURS (and tests) call in each other.
#pragma once
#include <cstdint>
#include <memory>

#include "spu/spu_context.h"
#include "spu/spurs_hooks.h"

constexpr uint32_t kSpursInstances = 4;
constexpr uint32_t kSpursWorkloads = 16;
constexpr uint32_t kSpursMaxSpus = 6;
constexpr uint32_t kSpursPorts = 64;
constexpr uint32_t kSpursAttachMax = 8;
constexpr uint32_t kSpursPmMaxSize = 0x3F600;  // from LS 0xA00 to the end of the local store

// Instance and workload errors.
constexpr uint32_t kSpursErrInval = 0x80410702, kSpursErrNoRoom = 0x80410704, kSpursErrNotHere = 0x80410705,
                   kSpursErrBusy = 0x8041070A, kSpursErrUnregistered = 0x8041070F, kSpursErrNull = 0x80410711;
// Taskset, task and job-chain errors.
constexpr uint32_t kSpursJobErrNoRoom = 0x80410901, kSpursJobErrInval = 0x80410902, kSpursJobErrNull = 0x80410911;

// spurs_port_queue and spurs_job_last_ls (spurs_hooks.h) are answered here too.
// Installed in spurs_line_kick_hook: an atomic SPU store to a 128-byte line.
void spurs_line_kick(uint32_t line);
// An initialised instance's CellSpurs address.
bool spurs_instance_registered(uint32_t ea);
// The queues attached through cellSpursAttachLv2EventQueue (every instance); answers
// how many were copied into out (at most kSpursAttachMax).
uint32_t spurs_attached_queues(uint32_t out[kSpursAttachMax]);

// Policy-module runs: 0 the module exited to the kernel, -2 the run ended otherwise,
// -1 refused.
int spurs_pm_run(spu_fn entry, int32_t image, const uint8_t* bytes, uint32_t size, uint64_t arg, uint32_t wid,
                 uint32_t ea, uint32_t slot);
// Frees the six contexts of a workload: 0, or -1 while a run of it is in progress or
// the instance's contexts are being released.
int spurs_pm_context_free(uint32_t ea, uint32_t wid);
// Frees every context of an instance (after its workers have stopped).
void spurs_pm_context_free_all(uint32_t ea);
// The taskset policy-module road: the runtime carries no taskset policy-module image of
// its own, so a context is made, nothing is loaded, and the answer is -1 (the task then
// runs the ordinary way).
int spurs_real_pm_run(uint32_t taskset, uint32_t task, uint32_t ea, uint64_t arg, uint32_t wid, uint32_t out,
                      uint32_t out_size);
// The function that stands at LS 0xA00 for a taskset policy module: it reports that the
// module is missing and returns, which ends the run.
void spurs_taskset_pm_stub(spu_context* ctx);
// Contexts held for an instance (diagnostics and tests).
uint32_t spurs_pm_context_count(uint32_t ea);

// Jobs of a chain: dispatch by the binary's fingerprint (1 run, 0 not run), and the
// load and run of a lifted job (0 run, -1 refused).
int spurs_job_dispatch(const uint8_t* bytes, uint32_t size, uint32_t desc, uint32_t desc_size);
int spurs_job_load(spu_fn entry, int32_t image, uint32_t desc, uint32_t desc_size);

// The kernel's pass counters of an instance (diagnostics, tests and benchmarks);
// false for an unknown instance.
struct spurs_kernel_stats {
  uint32_t timer_passes;
  uint32_t kicked_passes;
  uint32_t claims;
  uint32_t ready_claims;  // claims that consumed a ready count or a wake bit
  uint32_t ready_off_beat;  // of those, claims made on a pass the backoff skips
};
bool spurs_kernel_stats_of(uint32_t ea, spurs_kernel_stats* out);
// The policy-module cache state of a workload: 0 unresolved, 1 resolved, -1 not lifted.
int32_t spurs_pm_cache_state(uint32_t wid);
