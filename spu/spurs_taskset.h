// SPURS tasksets, their task runs on "spu job" threads, event flags, signals and
// queues, and the tables through which a waiting SPU task is parked and woken.
// The HLE rows live beside their handlers (spurs_taskset.cpp, spurs_task_run.cpp,
// spurs_event_flag.cpp); this header is what those files, the SPURS kernel's line
// kick and the tests call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/vm.h"
#include "spu/spu_context.h"

constexpr uint32_t kSpursTasks = 128;
constexpr uint32_t kSpursTasksetSize = 6400, kSpursTasksetSizeLarge = 0x2900;
constexpr uint32_t kSpursRunningRows = 8;
constexpr uint32_t kSpursSyncSlots = 64;
constexpr uint32_t kSpursParkedRows = 64, kSpursOwedRows = 16, kSpursPendingRows = 16;

// Taskset, task, event-flag and queue errors.
constexpr uint32_t kTaskErrNoRoom = 0x80410901, kTaskErrInval = 0x80410902, kTaskErrNoId = 0x80410904,
                   kTaskErrUnknown = 0x80410905, kTaskErrBusy = 0x8041090A, kTaskErrBounds = 0x8041090D,
                   kTaskErrNoInit = 0x8041090F, kTaskErrAlign = 0x80410910, kTaskErrNull = 0x80410911;

// Big-endian guest fields that other threads update: byte-atomic loads, and stores
// made inside the coherence lock followed by the line report.
namespace spurs_guest {
inline uint8_t g8(uint32_t ea) { return __atomic_load_n(vm_base + ea, __ATOMIC_RELAXED); }
inline uint16_t g16(uint32_t ea) { return uint16_t(g8(ea) << 8 | g8(ea + 1)); }
inline uint32_t g32(uint32_t ea) { return uint32_t(g16(ea)) << 16 | g16(ea + 2); }
inline uint64_t g64(uint32_t ea) { return uint64_t(g32(ea)) << 32 | g32(ea + 4); }
inline void put8_locked(uint32_t ea, uint8_t v) { __atomic_store_n(vm_base + ea, v, __ATOMIC_RELAXED); }
inline void put16_locked(uint32_t ea, uint16_t v) {
  put8_locked(ea, uint8_t(v >> 8));
  put8_locked(ea + 1, uint8_t(v));
}
inline void put32_locked(uint32_t ea, uint32_t v) {
  put16_locked(ea, uint16_t(v >> 16));
  put16_locked(ea + 2, uint16_t(v));
}
inline void put64_locked(uint32_t ea, uint64_t v) {
  put32_locked(ea, uint32_t(v >> 32));
  put32_locked(ea + 4, uint32_t(v));
}
// Coherence lock held: reports every marked line of [ea, ea+n).
void notify_range_locked(uint32_t ea, uint32_t n);
}  // namespace spurs_guest

// ---- tasksets ----

// The taskset and task id created or started last, and the CellSpurs address of the
// last taskset created (all 0 before the first). Diagnostics and earlier titles'
// paths read it; task runs take their task from the dispatching call instead.
void spurs_last_task(uint32_t* spurs, uint32_t* taskset, uint32_t* task);
// Sets the task's signalled bit and wakes every signal waiter.
void spu_task_signal(uint32_t taskset, uint32_t task);
// Blocks until the task's signalled bit is set, then clears it (KSW_WS_DRAIN limits
// the wait); 0.
uint32_t spu_task_wait_signal(uint32_t taskset, uint32_t task);
// Records a dispatched task in the running set.
void spurs_task_mark_running(uint32_t taskset, uint32_t task);
// A task's thread ended: frees its id and starts the taskset's next ready tasks.
void spu_task_start(uint32_t taskset, uint32_t exited);
// The running bit of a task in the running set (tests and diagnostics).
bool spurs_task_is_running(uint32_t taskset, uint32_t task);
// Tests: forget every taskset record, the running set and the last-task record.
void spurs_taskset_reset_for_tests();
// SPU_SIG_STATS: prints the signal counts of the current window now and starts a new
// one (the signal path does so every 5 s).
void spu_sig_stats_flush();
// Prints label and then n big-endian guest words at ea, eight to a line.
void spurs_dump_words(const char* label, uint32_t ea, uint32_t n);

// ---- task runs ----

// Starts the lifted image of an SPU ELF on a "spu job" thread of its own; a task
// (taskset not 0) gets its context image and starts its taskset's next tasks when it
// ends. 1 a thread was started, 0 not.
int spurs_task_dispatch(const uint8_t* bytes, uint32_t size, uint32_t owner, uint32_t taskset, uint32_t task);
// The same for an SPU program that is not a task.
int spu_dispatch_async(const uint8_t* bytes, uint32_t size, uint32_t owner);
// Writes the task context image into a local store; answers the task's ELF address.
uint64_t spurs_task_context_image(uint8_t* ls, uint32_t taskset, uint32_t task);
// Runs entry on a fresh context loaded from ls (copied back afterwards); args (four
// words) or null. 0, or -1 for a null entry.
int spu_task_context_new(spu_fn entry, uint8_t* ls, uint32_t owner, int32_t image, int task, const uint32_t* args,
                         uint32_t pc);
// Task threads alive (tests and benchmarks wait for 0).
uint32_t spurs_task_threads_alive();

// ---- event flags, signals and queues ----

// The sync-slot step of the SPURS line kick: wakes the PPU waiters of every event flag
// on the line.
void spurs_sync_slots_kick(uint32_t line);
// The delivery step of a set; the caller holds the flag's slot lock.
void spurs_eventflag_deliver(uint32_t flag, uint16_t bits);
// Finds or claims the flag's slot (none free: nothing), delivers and wakes its waiters.
void spurs_eventflag_autoslot(uint32_t flag, uint16_t bits);
uint32_t spurs_sync_slots_in_use();

void spurs_parked_add(uint32_t taskset, uint32_t task, uint32_t object);
void spurs_parked_remove(uint32_t taskset, uint32_t task);
uint32_t spurs_parked_wake(uint32_t taskset, uint32_t object);
uint32_t spurs_parked_count();
// The parked tasksets whose signalled bitmap lies on this line (nothing parked: false).
bool spurs_parked_on_line(uint32_t line);
void spurs_pending_wake_add(uint32_t taskset);
int spurs_pending_wake_take(uint32_t taskset);
void spurs_owed_bits_add(uint32_t object, uint32_t bits);
uint32_t spurs_owed_bits_take(uint32_t object);
void spu_deliver_owed_bits(uint32_t object);
// Tests: free every sync slot and clear the parked, owed and pending tables.
void spurs_event_flag_reset_for_tests();
// SPURS_EF_STATS: prints the wait statistics of the current window now and starts a
// new one (the wait path does so every 5 s).
void spurs_ef_stats_flush();
// Tests: every job queue and pipe free again.
void spurs_jq_reset_for_tests();
