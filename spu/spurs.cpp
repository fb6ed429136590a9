// SPURS instances, workloads and the host kernel. The state of an instance lives
// in the guest's big-endian CellSpurs record; one "spurs kernel" thread per
// instance picks runnable workloads in rotation and hands each to an idle
// "spurs pm" thread, which runs the workload's policy module (spurs_pm.cpp).
//
// Locks, in order: the instance table, an instance, the workload table, then the
// coherence lock. The port lock is taken alone. Fields that SPU code also updates
// atomically (ready counts, contention bytes, wake bits) change only under the
// coherence lock, with the CellSpurs line reported to the reservation holders.
#include "spu/spurs.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/report.h"
#include "core/resv.h"
#include "diag/diag.h"
#include "host/sync.h"
#include "host/thread.h"
#include "kernel/event.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spurs_taskset.h"

namespace {
// Stack size in bytes, 1 MiB, given to both the kernel thread and the workers.
constexpr size_t kThreadStack = 1u << 20;

struct spurs_instance;

// The claim that a "spurs pm" thread runs.
struct spurs_worker_slot {
  // Set by start_threads before the thread exists, because pm_worker receives only the slot
  // pointer and reaches the instance lock through it.
  spurs_instance* owner;
  uint32_t index;
  uint32_t wid;
  uint32_t ea;
  uint32_t pm_size;
  spu_fn entry;
  int32_t image;
  uint32_t busy;  // from claim to the end of the run
  // Points straight into guest memory, not at a copy, so the module has to stay in place until the
  // run ends.
  const uint8_t* pm_bytes;
  // The 64-bit data value as the guest record held it at the moment of the claim.
  uint64_t arg;
  // Null when no thread was started for this slot, which is how join_workers knows what to skip.
  host_thread* thread;
};

// One row per registered CellSpurs address, with ea 0 marking a free row. Handlers look a row up
// without a lock, then take its lock and check it again through usable(), because a row is reused
// after Finalize.
struct spurs_instance {
  // Read without a lock by the line kick while Initialize and Finalize write them.
  std::atomic<uint32_t> ea{0};
  uint32_t nspus = 0;
  char name[16] = {};
  std::atomic<uint32_t> active{0};
  // Both change under the instance lock and make usable() refuse the row while its threads are
  // being started or stopped.
  uint32_t shutdown = 0, initializing = 0;
  // Set by spurs_line_kick without the lock. Several kicks before the kernel looks merge into one
  // pass.
  std::atomic<uint32_t> kick{0};
  host_shared_lock lock;
  // The kernel and the workers all wait on this one variable, so wakers use notify_all; waking a
  // single thread could pick one that has nothing to do.
  host_condvar cv;
  host_thread* kernel = nullptr;
  spurs_worker_slot slots[kSpursMaxSpus] = {};
  // Claims now running for each workload. This host count decides, and the guest byte at +0x20 +
  // wid is its mirror.
  uint8_t contention[kSpursWorkloads] = {};
  // Exponent from 0 to 4: a workload without ready units is tried once in 2^backoff timer passes,
  // so at 4 it is tried every sixteenth.
  uint8_t backoff[kSpursWorkloads] = {};
  // Next workload id to look at. It carries over from slot to slot and from pass to pass, which is
  // what makes the choice rotate.
  uint32_t cursor = 0;
  uint32_t timer_passes = 0;
  // Statistics for spurs_kernel_stats_of. start_threads leaves them alone, so they keep counting
  // when the row is reused.
  std::atomic<uint32_t> kicks_seen{0}, claims{0}, ready_claims{0}, ready_off_beat{0};
};

// The index in the table is the workload id. All instances share the one table, so an id belongs
// to a single instance at a time and owner holds that instance's guest address.
struct workload_row {
  uint32_t in_use;
  uint32_t pm;
  uint32_t size;
  uint64_t data;
  uint32_t owner;
  uint8_t priority[8];
  uint32_t min_contention, max_contention;
  uint32_t ready;
};

// Result of looking up a module by fingerprint, kept per workload id. Adding or removing a
// workload and finalizing its owner reset the row, so a reused id is looked up afresh.
struct pm_cache_row {
  spu_fn entry;
  int32_t image;
  int32_t state;  // 0 not yet resolved, 1 resolved, -1 not lifted
};

// Remembers which instance attached a queue, so that Finalize can cancel that instance's queues
// and leave the others.
struct attachment {
  uint32_t queue, owner;
};

struct spurs_state {
  host_shared_lock table_lock;
  spurs_instance inst[kSpursInstances];
  host_shared_lock wl_lock;
  workload_row wl[kSpursWorkloads] = {};
  pm_cache_row pm[kSpursWorkloads] = {};
  host_shared_lock port_lock;
  uint32_t ports[kSpursPorts] = {};
  attachment attach[kSpursAttachMax] = {};
  uint32_t attach_count = 0;
};

// Never destroyed: kernel and worker threads may outlive static destruction at exit.
spurs_state& S() {
  static spurs_state* s = new spurs_state;
  return *s;
}

using excl = std::unique_lock<host_shared_lock>;
using shared = std::shared_lock<host_shared_lock>;

uint64_t err(uint32_t code) { return lv2_err(code); }
// Guest addresses and ids are 32 bits wide but arrive in 64-bit registers; the upper half is
// dropped.
uint32_t u32(uint64_t v) { return uint32_t(v); }
// Ids count from the most significant bit: wid 0 gives 0x80000000 and wid 3 gives 0x10000000.
uint32_t bit_of(uint32_t wid) { return 0x80000000u >> wid; }
// The same order in 16 bits: wid 0 gives 0x8000 and wid 15 gives 0x0001.
uint16_t wake_bit(uint32_t wid) { return uint16_t(0x8000u >> wid); }
// Address of a workload's 32-byte info entry. For wid 2 it is ea + 0xB40; sixteen entries end at
// ea + 0xD00, inside the 4 KiB that Initialize clears.
uint32_t info_of(uint32_t ea, uint32_t wid) { return ea + 0xB00 + 32 * wid; }

// Guest fields that other threads update: atomic byte loads.
uint8_t g8(uint32_t ea) { return __atomic_load_n(vm_base + ea, __ATOMIC_RELAXED); }
// Joins two separate byte loads in big-endian order, 0x12 and 0x34 giving 0x1234. The pair can be
// torn by a concurrent store unless the coherence lock is held.
uint16_t g16(uint32_t ea) { return uint16_t(g8(ea) << 8 | g8(ea + 1)); }
uint32_t g32(uint32_t ea) { return uint32_t(g16(ea)) << 16 | g16(ea + 2); }

// Stores inside the coherence lock: raw atomic bytes, then the line report.
void put8_locked(uint32_t ea, uint8_t v) { __atomic_store_n(vm_base + ea, v, __ATOMIC_RELAXED); }
// High byte first, because the record is big-endian whatever the host's byte order is.
void put16_locked(uint32_t ea, uint16_t v) {
  put8_locked(ea, uint8_t(v >> 8));
  put8_locked(ea + 1, uint8_t(v));
}
void put32_locked(uint32_t ea, uint32_t v) {
  put16_locked(ea, uint16_t(v >> 16));
  put16_locked(ea + 2, uint16_t(v));
}
void notify_locked(uint32_t ea) {
  if (resv_line_test(ea)) resv_notify_write(ea);
}
// One compound update of the CellSpurs record under the coherence lock.
template <typename F>
void coherent(uint32_t line_ea, F&& f) {
  // Runs f inside the lock, so a read-modify-write in it cannot interleave with another such
  // block, and reports the line before the lock is released. Values read in f leave through its
  // captures.
  guest_store_lock();
  f();
  notify_locked(line_ea);
  guest_store_unlock();
}

// Searches without a lock, so the answer is only a hint: by the time the caller acts, the row may
// have been finalized. Address 0 must be turned away first, since it would match a free row.
spurs_instance* find_instance(uint32_t ea) {
  if (!ea) return nullptr;
  for (spurs_instance& in : S().inst)
    if (in.ea.load(std::memory_order_acquire) == ea) return &in;
  return nullptr;
}
// Instance lock held. The record may have been finalized and claimed for another
// address since the caller found it: then it is not this instance.
bool usable(const spurs_instance* in, uint32_t ea) {
  return in->ea.load() == ea && in->active.load() && !in->shutdown && !in->initializing;
}

// ---- kernel ----

void dump_miss(uint32_t wid, uint64_t fp, const uint8_t* bytes, uint32_t size) {
  // Writes the module to a file only when SPU_DUMP_MISS names a directory. Fingerprint and size
  // are part of the file name, so different modules do not overwrite each other; a file that
  // cannot be opened is skipped silently.
  const char* dir = env_str("SPU_DUMP_MISS");
  if (!dir || !*dir) return;
  char path[512];
  std::snprintf(path, sizeof path, "%s/spujob_%016llX_%u.bin", dir, (unsigned long long)fp, size);
  if (std::FILE* f = std::fopen(path, "wb")) {
    std::fwrite(bytes, 1, size, f);
    std::fclose(f);
    std::fprintf(stderr, "[cellSpurs] wid=%u PM dumped to %s\n", wid, path);
  }
}

// Workload lock held. A module whose bytes leave the guest space or cannot fit in a
// local store is never fingerprinted: it stays unresolved, as an unlifted one does.
bool pm_resolved(uint32_t wid) {
  // The lookup happens once per id, at the first kernel pass that gets this far, not when the
  // workload is added. Later calls return the cached state, and a failure sticks until the row is
  // reset.
  spurs_state& s = S();
  pm_cache_row& c = s.pm[wid];
  if (c.state == 0) {
    const workload_row& row = s.wl[wid];
    // Size and range are tested before a single byte is read, since the fingerprint walks the
    // whole module.
    if (row.size > kSpursPmMaxSize || !guest_range_ok(row.pm, row.size)) {
      c.state = -1;
      std::fprintf(stderr,
                   "[cellSpurs] wid=%u PM out of range (pm=0x%08X size=%u) -- workload will not run\n", wid, row.pm,
                   row.size);
    } else {
      const uint8_t* bytes = guest_host_ptr(row.pm);
      uint64_t fp = spu_program_fingerprint(bytes, row.size);
      int32_t image = 0;
      spu_fn entry = spu_workload_lookup(fp, &image);
      if (entry) {
        c = {entry, image, 1};
        std::fprintf(stderr, "[cellSpurs] wid=%u PM resolved (fp=0x%016llX image=%d)\n", wid,
                     (unsigned long long)fp, image);
      } else {
        c.state = -1;
        std::fprintf(stderr, "[cellSpurs] wid=%u PM NOT LIFTED (fp=0x%016llX size=%u) -- workload will not run\n",
                     wid, (unsigned long long)fp, row.size);
        dump_miss(wid, fp, bytes, row.size);
      }
    }
  }
  return c.state == 1;
}

// Instance and workload locks held.
void claim(spurs_instance* in, spurs_worker_slot& slot, uint32_t wid) {
  // Copies everything the run needs into the slot, so that the worker can go on without the
  // workload lock.
  spurs_state& s = S();
  uint32_t ea = in->ea.load(std::memory_order_relaxed);
  const workload_row& row = s.wl[wid];
  slot.entry = s.pm[wid].entry;
  slot.image = s.pm[wid].image;
  slot.pm_bytes = guest_host_ptr(row.pm);
  slot.pm_size = row.size;
  // Taken from the guest's info entry rather than from the host row, so a value the guest has
  // changed there since AddWorkload is the one passed on.
  slot.arg = guest_read64(info_of(ea, wid) + 0x08);
  slot.wid = wid;
  slot.ea = ea;
  // Raised at the claim and not when the run begins, so the next slot in the same pass already
  // sees it. With a maximum of 2, slots 0 and 1 can both take the workload and slot 2 is refused.
  in->contention[wid] += 1;
  uint8_t n = in->contention[wid];
  coherent(ea, [&] { put8_locked(ea + 0x20 + wid, n); });
  // The instance lock is held from the first slot field to this flag, so a worker that sees busy
  // set also sees a complete claim.
  slot.busy = 1;
  in->claims.fetch_add(1, std::memory_order_relaxed);
  in->cv.notify_all();
}

// One pass over the idle slots; instance lock held.
void kernel_pass(spurs_instance* in, bool timer) {
  // Offers each idle slot the workloads in cursor order and claims the first that passes all
  // tests. A slot that finds none stays idle until a later pass.
  spurs_state& s = S();
  // Held for the whole pass, so workloads cannot be added, removed or given new priorities between
  // the tests and the claim.
  excl wl(s.wl_lock);
  // Only timer passes count here. If kicked passes counted too, a busy line would shorten the
  // pauses that backoff is meant to give.
  if (timer) in->timer_passes += 1;
  uint32_t ea = in->ea.load(std::memory_order_relaxed);
  uint32_t enabled = g32(ea + 0xB0);
  for (uint32_t si = 0; si < in->nspus; si++) {
    spurs_worker_slot& slot = in->slots[si];
    if (slot.busy) continue;
    // The cursor moves by one modulo 16 on each try, so sixteen tries look at every id once.
    for (int tries = 0; tries < 16; tries++) {
      uint32_t wid = in->cursor;
      // Advanced before the tests, so a workload just claimed goes to the back of the rotation.
      in->cursor = (in->cursor + 1) & 15;
      if (!(enabled & bit_of(wid))) continue;
      // 2 is the state byte that AddWorkload writes; RemoveWorkload replaces it with 3.
      if (g8(ea + 0x80 + wid) != 2) continue;
      const workload_row& row = s.wl[wid];
      // The table is shared between instances, so the row must also belong to this one.
      if (!row.in_use || row.owner != ea) continue;
      // One priority byte per SPU; 0 bars the workload from that slot. With priorities 1, 0, 1
      // slot 1 passes it over while slots 0 and 2 may run it. Larger values are not ranked against
      // each other here.
      if (g8(info_of(ea, wid) + 0x18 + si) == 0) continue;
      uint8_t maxc = g8(ea + 0x50 + wid);
      if (maxc == 0 || in->contention[wid] >= maxc) continue;
      // Placed after the cheap tests because the first call for an id fingerprints the whole
      // module.
      if (!pm_resolved(wid)) continue;
      // Readiness is read and consumed in one step, so a unit that SPU code adds
      // meanwhile is neither lost nor counted twice.
      bool ready = false, take = false;
      guest_store_lock();
      uint8_t count = g8(ea + wid);
      uint16_t wake = g16(ea + 0x70);
      ready = count != 0 || (wake & wake_bit(wid));
      // True when a workload without ready units is due. With backoff 3 the mask is 7, so timer
      // passes 8, 16 and 24 qualify; with backoff 0 the mask is 0 and every timer pass does.
      bool on_beat = timer && (in->timer_passes & ((1u << in->backoff[wid]) - 1)) == 0;
      take = ready || on_beat;
      // One claim uses up one ready unit and the wake bit together: a count of 3 becomes 2 and a
      // set bit is cleared. A claim made only because the beat was due leaves the record's
      // readiness as it is.
      if (take && ready) {
        if (count) put8_locked(ea + wid, uint8_t(count - 1));
        if (wake & wake_bit(wid)) put16_locked(ea + 0x70, uint16_t(wake & ~wake_bit(wid)));
        notify_locked(ea);
      }
      guest_store_unlock();
      if (ready) {
        // Real work arrived, so the workload returns to being tried on every timer pass.
        in->backoff[wid] = 0;
        in->ready_claims.fetch_add(1, std::memory_order_relaxed);
        // Counts the claims that readiness alone brought about, those that would have had to wait
        // for a later timer pass.
        if (!on_beat) in->ready_off_beat.fetch_add(1, std::memory_order_relaxed);
      }
      // Nothing was taken, so the same slot goes on to the next workload; the break below moves on
      // to the next slot.
      if (!take) continue;
      claim(in, slot, wid);
      break;
    }
  }
}

// Holds the instance lock throughout except while waiting. A kick gives an immediate pass; without
// one the thread waits for a notification or the timeout and then makes a timer pass.
void kernel_main(void* arg) {
  auto* in = static_cast<spurs_instance*>(arg);
  // Read once at the start. When it is set the thread still runs and shuts down normally, but it
  // claims nothing.
  bool no_pm = env_set("PS3_NO_SPURS_PM");
  excl lk(in->lock);
  // Counts kicked passes in a row. Every sixteenth is treated as a timer pass, so a steady stream
  // of kicks cannot starve the workloads that depend on the beat.
  uint32_t k = 0;
  while (!in->shutdown) {
    bool timer;
    // The flag is cleared before the pass, not after it, so a kick that arrives during the pass
    // leads to another one.
    if (in->kick.exchange(0)) {
      in->kicks_seen.fetch_add(1, std::memory_order_relaxed);
      if (++k == 16) {
        k = 0;
        timer = true;
      } else {
        timer = false;
      }
    } else {
      in->cv.wait(lk, 1000);
      // A kick that ended the wait is used up here; left set, it would cause a second pass
      // straight after this one. Any return from the wait, whether by kick, notification or
      // timeout, counts as a timer pass.
      if (in->kick.exchange(0)) in->kicks_seen.fetch_add(1, std::memory_order_relaxed);
      k = 0;
      timer = true;
    }
    // The wait releases the lock, so Finalize may have asked for shutdown in the meantime. Without
    // this test one more pass could claim a slot.
    if (in->shutdown) break;
    if (!no_pm) kernel_pass(in, timer);
  }
}

// Waits for a claim, runs the module without the lock, then gives the claim back. The copies made
// before unlocking are what the run uses.
void pm_worker(void* arg) {
  auto* slot = static_cast<spurs_worker_slot*>(arg);
  spurs_instance* in = slot->owner;
  host_thread_fault_stack(0x40000);
  excl lk(in->lock);
  for (;;) {
    // busy is tested before shutdown, so a slot that was already claimed is still run and its
    // contention given back before the thread leaves.
    while (!slot->busy) {
      if (in->shutdown) return;
      in->cv.wait(lk, -1);
    }
    spu_fn entry = slot->entry;
    int32_t image = slot->image;
    const uint8_t* bytes = slot->pm_bytes;
    uint32_t size = slot->pm_size, wid = slot->wid, ea = slot->ea;
    uint64_t data = slot->arg;
    // Running unlocked lets the kernel fill other slots and lets handlers reach the instance while
    // the module executes.
    lk.unlock();
    spurs_pm_run(entry, image, bytes, size, data, wid, ea, slot->index);
    uint32_t polls = spu_pm_poll_count();
    lk.lock();
    // The test for zero keeps the 8-bit count from wrapping round to 255.
    if (in->contention[wid]) in->contention[wid] -= 1;
    uint8_t n = in->contention[wid];
    // The address is the one copied at the claim. It still belongs to this instance, because
    // Finalize refuses while a contention count is above zero.
    coherent(ea, [&] { put8_locked(ea + 0x20 + wid, n); });
    // A run that polled puts the workload back on every timer pass. Each run that did not doubles
    // the gap: after one it is tried every 2nd pass, after two every 4th, and from the fourth on
    // every 16th.
    if (polls) in->backoff[wid] = 0;
    else if (in->backoff[wid] < 4) in->backoff[wid] += 1;
    // Cleared last, under the same lock as the contention count, so the kernel sees the slot as
    // idle only once the claim is fully returned.
    slot->busy = 0;
    in->cv.notify_all();
  }
}

// The caller must have set shutdown and notified, and must not hold the instance lock: a worker
// needs that lock to wake up and leave. Slots without a thread are skipped, so it also works after
// a partial start.
void join_workers(spurs_instance* in) {
  for (spurs_worker_slot& slot : in->slots)
    if (slot.thread) {
      host_thread_join(slot.thread);
      slot.thread = nullptr;
    }
}

// Called while initializing is set and without the instance lock, which the new threads and the
// failure path below both take.
uint32_t start_threads(spurs_instance* in) {
  in->kick.store(0);
  in->shutdown = 0;
  in->cursor = 0;
  std::memset(in->contention, 0, sizeof in->contention);
  std::memset(in->backoff, 0, sizeof in->backoff);
  // Installs the hook through which line writes reach spurs_line_kick, before any thread depends
  // on it. It stays installed after Finalize; the hook itself skips inactive instances.
  if (__atomic_load_n(&spurs_line_kick_hook, __ATOMIC_ACQUIRE) != &spurs_line_kick)
    __atomic_store_n(&spurs_line_kick_hook, &spurs_line_kick, __ATOMIC_RELEASE);
  bool failed = false;
  for (uint32_t i = 0; i < in->nspus && !failed; i++) {
    spurs_worker_slot& slot = in->slots[i];
    // Wipes what an earlier use of the row left in the slot, above all a stale busy flag, before
    // the worker can look at it.
    slot = {};
    slot.owner = in;
    slot.index = i;
    slot.thread = host_thread_start(pm_worker, &slot, kThreadStack, "spurs pm");
    failed = !slot.thread;
  }
  // The kernel starts last, so that all workers exist before the first claim can be made.
  if (!failed) {
    in->kernel = host_thread_start(kernel_main, in, kThreadStack, "spurs kernel");
    failed = !in->kernel;
  }
  if (!failed) return 0;
  {
    // The flag is set under the lock so that a worker cannot test it, miss the change and then go
    // to sleep for good. The block ends before the joins, which need the lock free.
    excl lk(in->lock);
    in->shutdown = 1;
    in->cv.notify_all();
  }
  join_workers(in);
  in->active.store(0);
  in->shutdown = 0;
  return kSpursErrNoRoom;
}

// Reserves a row under the locks, prepares the record and threads without them, then opens the row
// to the handlers.
uint32_t spurs_initialize(uint32_t ea, uint32_t nspus, const std::string& name) {
  if (nspus < 1 || nspus > kSpursMaxSpus) return kSpursErrInval;
  // The record's first 4 KiB are cleared: the whole range must be guest memory.
  if (!guest_range_ok(ea, 0x1000)) return kSpursErrNull;
  spurs_state& s = S();
  spurs_instance* in = nullptr;
  {
    // A row that already has this address is preferred to a free one. A second Initialize of a
    // live instance therefore lands on the same row and is answered with busy instead of creating
    // a twin.
    excl tl(s.table_lock);
    for (spurs_instance& r : s.inst)
      if (r.ea.load() == ea) {
        in = &r;
        break;
      }
    if (!in)
      for (spurs_instance& r : s.inst)
        if (r.ea.load() == 0) {
          in = &r;
          break;
        }
    if (!in) return kSpursErrNoRoom;
    excl il(in->lock);
    if (in->active.load() || in->shutdown || in->initializing) return kSpursErrBusy;
    // Marks the row as taken before the locks are dropped, so handlers that find the address
    // meanwhile get busy from usable().
    in->initializing = 1;
    in->active.store(1);
    // Stored last with release order, so a line kick that reads the new address also sees active
    // set.
    in->ea.store(ea, std::memory_order_release);
  }
  in->nspus = nspus;
  std::memset(in->name, 0, sizeof in->name);
  // At most 15 bytes are copied; the sixteenth stays zero as the terminator.
  std::memcpy(in->name, name.data(), name.size() < 15 ? name.size() : 15);
  // Done before the threads start, so the kernel's first pass reads an empty enabled mask and not
  // whatever the guest memory held.
  guest_fill(ea, 0, 0x1000);
  guest_write8(ea + 0x076, uint8_t(nspus));
  guest_write64(ea + 0x060, ~uint64_t(0));
  uint32_t rc = start_threads(in);
  {
    excl tl(s.table_lock);
    excl il(in->lock);
    in->initializing = 0;
    // start_threads has already joined its workers and cleared active; withdrawing the address
    // makes the row free again.
    if (rc) {
      in->ea.store(0, std::memory_order_release);
      return rc;
    }
  }
  std::fprintf(stderr, "[cellSpurs] Initialize \"%s\" ea=0x%08X nSpus=%u (real BE instance + kernel poll)\n",
               in->name, ea, nspus);
  return 0;
}

// The checks that the workload handlers share: 0, or the error to answer. On 0 the
// instance and workload locks are held.
uint32_t workload_checks(uint32_t spurs, uint32_t wid, spurs_instance** out, excl* il, excl* wl) {
  // The caller must have limited wid to the table first, since it is used as an index here. On an
  // error some locks may already be held; the caller's lock objects release them when they go out
  // of scope.
  spurs_instance* in = find_instance(spurs);
  if (!in) return kSpursErrUnregistered;
  *il = excl(in->lock);
  // Repeats the lookup's test under the lock, because the instance may have been finalized between
  // the search and this point.
  if (!usable(in, spurs)) return kSpursErrBusy;
  *wl = excl(S().wl_lock);
  const workload_row& row = S().wl[wid];
  // An id that is in use but belongs to another instance gets the same answer as a free one.
  if (!row.in_use || row.owner != spurs) return kSpursErrNotHere;
  *out = in;
  return 0;
}

// Attribute records of Initialize are the handlers' own, in host byte order.
void put_host32(uint32_t ea, uint32_t v) { guest_write_bytes(ea, &v, 4); }
uint32_t get_host32(uint32_t ea) {
  uint32_t v = 0;
  guest_read_bytes(ea, &v, 4);
  return v;
}
// The 4-byte SPU count and eight 4-byte priorities fill 4 + 32 = 0x24 bytes, and clearing starts
// exactly there, so the whole record is defined afterwards. A count outside 1 to 8 is stored as 1.
void attribute_init(uint32_t attr, uint32_t nspus, uint32_t prio) {
  guest_fill(attr + 0x24, 0, 0xC0 - 0x24);
  put_host32(attr, nspus >= 1 && nspus <= 8 ? nspus : 1);
  for (uint32_t i = 0; i < 8; i++) put_host32(attr + 4 + 4 * i, prio);
  std::fprintf(stderr, "[cellSpurs] AttributeInitialize(nSpus=%d)\n", int(nspus));
}
constexpr uint32_t kAttrSize = 0xC0;

// For log lines only: reads at most 63 characters and gives a dash for a null or unreachable
// address.
std::string name_or_dash(uint32_t ea) {
  if (!ea || !guest_range_ok(ea, 1)) return "-";
  return guest_read_string(ea, 63);
}

// Limits the id before workload_checks uses it as an index.
uint32_t ready_checks(uint32_t spurs, uint32_t wid, spurs_instance** in, excl* il, excl* wl) {
  if (!spurs) return kSpursErrNull;
  if (wid > 15) return kSpursErrInval;
  return workload_checks(spurs, wid, in, il, wl);
}

// Swap and compare-and-swap of a ready count.
uint64_t ready_exchange(uint64_t r3, uint64_t r4, uint64_t r5, bool compare, uint32_t cmp, uint32_t swap) {
  // The output pointer is checked before any lock is taken or count changed, so a bad pointer
  // leaves the ready count untouched.
  uint32_t spurs = u32(r3), wid = u32(r4);
  guest_ptr<uint32_t> out(r5);
  if (!spurs || !out || !out.valid()) return err(kSpursErrNull);
  spurs_instance* in = nullptr;
  excl il, wl;
  if (uint32_t rc = ready_checks(spurs, wid, &in, &il, &wl)) return err(rc);
  uint8_t old = 0;
  bool stored = false;
  // Read, compare and store form one step under the coherence lock. Otherwise the kernel could use
  // up a unit between the read and the store, and the swap would bring it back.
  coherent(spurs, [&] {
    old = g8(spurs + wid);
    // The count is one byte, so only the low byte of the expected value takes part: 0x105 matches
    // a count of 5.
    if (!compare || old == uint8_t(cmp)) {
      put8_locked(spurs + wid, uint8_t(swap));
      stored = true;
    }
  });
  if (stored) S().wl[wid].ready = swap;
  in->cv.notify_all();
  // Both locks are released before the result goes to guest memory.
  wl.unlock();
  il.unlock();
  // The old count is stored whether or not the swap took place, and the call answers 0 either way;
  // the guest compares the value to learn which it was.
  out.store(old);
  return 0;
}
}  // namespace

// ---- internal operations ----

void spurs_line_kick(uint32_t line) {
  // Called for written lines and takes no instance lock. It sets a flag that the kernel thread
  // picks up later.
  spurs_sync_slots_kick(line);
  for (spurs_instance& in : S().inst) {
    uint32_t ea = in.ea.load(std::memory_order_acquire);
    // Only the record's first 128 bytes count; they hold the ready counts from +0x00 and the wake
    // bits at +0x70. The line argument has to be 128-byte aligned to match.
    if (!ea || (ea & ~127u) != line || !in.active.load(std::memory_order_acquire)) continue;
    // Set before the notification. If the kernel is in the middle of a pass and not waiting, the
    // notification has no effect but the flag is still there for its next round.
    in.kick.store(1, std::memory_order_release);
    in.cv.notify_all();
  }
}

// Already true while Initialize is still preparing the row, because active is set before the
// address is published.
bool spurs_instance_registered(uint32_t ea) {
  spurs_instance* in = find_instance(ea);
  return in && in->active.load(std::memory_order_acquire);
}

uint32_t spurs_port_queue(uint32_t port) {
  // A port out of range answers 0, the same as a port with no queue.
  if (port >= kSpursPorts) return 0;
  shared pl(S().port_lock);
  return S().ports[port];
}

// Copies the list under the lock, so the caller can work through it without holding the port lock.
// The array needs room for kSpursAttachMax entries.
uint32_t spurs_attached_queues(uint32_t out[kSpursAttachMax]) {
  shared pl(S().port_lock);
  uint32_t n = S().attach_count;
  for (uint32_t i = 0; i < n; i++) out[i] = S().attach[i].queue;
  return n;
}

bool spurs_kernel_stats_of(uint32_t ea, spurs_kernel_stats* out) {
  spurs_instance* in = find_instance(ea);
  if (!in) return false;
  shared lk(in->lock);
  out->timer_passes = in->timer_passes;
  // Counts the kicks the kernel took up, including those that arrived during its wait and were
  // then served as timer passes.
  out->kicked_passes = in->kicks_seen.load(std::memory_order_relaxed);
  out->claims = in->claims.load(std::memory_order_relaxed);
  out->ready_claims = in->ready_claims.load(std::memory_order_relaxed);
  out->ready_off_beat = in->ready_off_beat.load(std::memory_order_relaxed);
  return true;
}

int32_t spurs_pm_cache_state(uint32_t wid) {
  // An id out of range reads as 0, like a module not yet looked up.
  if (wid >= kSpursWorkloads) return 0;
  shared wl(S().wl_lock);
  return S().pm[wid].state;
}

// ---- handlers ----

uint64_t cellSpursInitialize(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!u32(r3)) return err(kSpursErrNull);
  return err(spurs_initialize(u32(r3), u32(r4), ""));
}
TW_HLE_MAIN(cellSpursInitialize, cellSpursInitialize);

// Takes the SPU count from the start of the attribute and the name from +0x24, where
// cellSpursAttributeSetNamePrefix puts it.
uint64_t cellSpursInitializeWithAttribute(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
  uint32_t spurs = u32(r3), attr = u32(r4);
  if (!spurs || !attr || !guest_range_ok(attr, kAttrSize)) return err(kSpursErrNull);
  return err(spurs_initialize(spurs, get_host32(attr), guest_read_string(attr + 0x24, 15)));
}
TW_HLE_MAIN(cellSpursInitializeWithAttribute, cellSpursInitializeWithAttribute);

uint64_t cellSpursAttributeInitialize(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  uint32_t attr = u32(r3);
  if (!attr || !guest_range_ok(attr, kAttrSize)) return err(kSpursErrNull);
  attribute_init(attr, u32(r4), u32(r5));
  return 0;
}
TW_HLE_MAIN(cellSpursAttributeInitialize, cellSpursAttributeInitialize);

// Same effect as the plain form, but the SPU count and priority come two registers later, in r6
// and r7.
uint64_t _cellSpursAttributeInitialize(uint64_t r3, uint64_t, uint64_t, uint64_t r6, uint64_t r7, uint64_t, uint64_t,
                                       uint64_t) {
  uint32_t attr = u32(r3);
  if (!attr || !guest_range_ok(attr, kAttrSize)) return err(kSpursErrNull);
  attribute_init(attr, u32(r6), u32(r7));
  return 0;
}
TW_HLE_MAIN(_cellSpursAttributeInitialize, _cellSpursAttributeInitialize);

uint64_t cellSpursAttributeSetNamePrefix(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
  uint32_t attr = u32(r3), prefix = u32(r4), size = u32(r5);
  if (!attr || !guest_range_ok(attr, kAttrSize)) return err(kSpursErrNull);
  // A null prefix or zero length is accepted and leaves the name as it was.
  if (!prefix || !size) return 0;
  uint32_t n = size < 15 ? size : 15;
  // The zeroed buffer supplies the terminator. A length of 20 is cut to 15, so 16 bytes are
  // written, from +0x24 to +0x33, just short of the length word at +0x34.
  uint8_t buf[16] = {};
  if (!guest_read_bytes(prefix, buf, n)) return 0;  // like a null prefix
  guest_write_bytes(attr + 0x24, buf, n + 1);
  put_host32(attr + 0x34, n);
  return 0;
}
TW_HLE_MAIN(cellSpursAttributeSetNamePrefix, cellSpursAttributeSetNamePrefix);

// Checks for a null attribute and otherwise accepts the call without storing anything.
uint64_t cellSpursAttributeSetSpuThreadGroupType(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t) {
  return u32(r3) ? 0 : err(kSpursErrNull);
}
TW_HLE_MAIN(cellSpursAttributeSetSpuThreadGroupType, cellSpursAttributeSetSpuThreadGroupType);
uint64_t cellSpursAttributeEnableSpuPrintfIfAvailable(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                      uint64_t, uint64_t) {
  return u32(r3) ? 0 : err(kSpursErrNull);
}
TW_HLE_MAIN(cellSpursAttributeEnableSpuPrintfIfAvailable, cellSpursAttributeEnableSpuPrintfIfAvailable);

// Tears down in stages: refuse if work is running, stop the threads, free what they used, drop the
// workloads and queues, and only then release the address.
uint64_t cellSpursFinalize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t spurs = u32(r3);
  if (!spurs) return err(kSpursErrNull);
  spurs_instance* in = find_instance(spurs);
  if (!in) return err(kSpursErrUnregistered);
  {
    excl il(in->lock);
    // The address is compared again under the lock, since the row may by now serve another
    // instance.
    if (!in->active.load() || in->ea.load() != spurs) return err(kSpursErrUnregistered);
    if (in->shutdown || in->initializing) return err(kSpursErrBusy);
    // A single running claim is enough to refuse, and nothing has been changed at that point, so
    // the guest can call again later.
    for (uint8_t c : in->contention)
      if (c) return err(kSpursErrBusy);
    // Once this is set under the lock the kernel makes no further claims. The lock is released
    // before the joins because the threads need it to leave.
    in->shutdown = 1;
    in->cv.notify_all();
  }
  // The workers are idle (no contention), so the joins end promptly.
  if (in->kernel) host_thread_join(in->kernel);
  in->kernel = nullptr;
  join_workers(in);
  in->active.store(0);
  // Comes after the joins, when no worker can still be running in one of these contexts.
  spurs_pm_context_free_all(spurs);
  spurs_state& s = S();
  {
    // Clearing the module cache along with the row makes the freed id ready for a different
    // module.
    excl wl(s.wl_lock);
    for (uint32_t w = 0; w < kSpursWorkloads; w++)
      if (s.wl[w].in_use && s.wl[w].owner == spurs) {
        s.wl[w] = {};
        s.pm[w] = {};
      }
  }
  {
    excl pl(s.port_lock);
    // Compacts the list in place; kept never passes i, so no unread entry is overwritten. With
    // owners A, B, A and A being finalized, B moves to position 0 and the count becomes 1.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s.attach_count; i++) {
      if (s.attach[i].owner != spurs) {
        s.attach[kept++] = s.attach[i];
        continue;
      }
      uint32_t q = s.attach[i].queue;
      // Ports record a queue but no owner, so they are matched by queue, and a queue bound to
      // several ports is cleared from each of them.
      for (uint32_t& p : s.ports)
        if (p == q) p = 0;
      lv2_event_queue_cancel(q);
    }
    s.attach_count = kept;
  }
  {
    // The address goes last. Until then shutdown is still set, so an Initialize for the same
    // address finds this row and gets busy.
    excl tl(s.table_lock);
    excl il(in->lock);
    in->ea.store(0, std::memory_order_release);
    in->shutdown = 0;
  }
  return 0;
}
TW_HLE_MAIN(cellSpursFinalize, cellSpursFinalize);

uint64_t cellSpursGetNumSpuThread(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  guest_ptr<uint32_t> out(r4);
  if (!u32(r3) || !out || !out.valid()) return err(kSpursErrNull);
  spurs_instance* in = find_instance(u32(r3));
  if (!in) return err(kSpursErrUnregistered);
  out.store(in->nspus);
  return 0;
}
TW_HLE_MAIN(cellSpursGetNumSpuThread, cellSpursGetNumSpuThread);

// A maximum of 0 parks the workload, because kernel_pass skips it then. Lowering the value below
// the number of running claims does not stop them; it only holds back new ones.
uint64_t cellSpursSetMaxContention(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  uint32_t spurs = u32(r3), wid = u32(r4), max = u32(r5);
  spurs_instance* in = nullptr;
  excl il, wl;
  if (uint32_t rc = ready_checks(spurs, wid, &in, &il, &wl)) return err(rc);
  S().wl[wid].max_contention = max;
  guest_write8(spurs + 0x50 + wid, uint8_t(max));
  in->cv.notify_all();
  return 0;
}
TW_HLE_MAIN(cellSpursSetMaxContention, cellSpursSetMaxContention);

// Takes eight bytes, one per SPU. The table address is checked before the id, so a bad table is
// reported first.
uint64_t cellSpursSetPriorities(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  uint32_t spurs = u32(r3), wid = u32(r4), table = u32(r5);
  if (!spurs || !table || !guest_range_ok(table, 8)) return err(kSpursErrNull);
  if (wid > 15) return err(kSpursErrInval);
  spurs_instance* in = nullptr;
  excl il, wl;
  if (uint32_t rc = workload_checks(spurs, wid, &in, &il, &wl)) return err(rc);
  uint8_t prio[8];
  guest_read_bytes(table, prio, 8);
  // Kept twice: the host row answers cellSpursGetWorkloadInfo, while the kernel tests the copy in
  // the info entry written next.
  std::memcpy(S().wl[wid].priority, prio, 8);
  guest_write_bytes(info_of(spurs, wid) + 0x18, prio, 8);
  in->cv.notify_all();
  return 0;
}
TW_HLE_MAIN(cellSpursSetPriorities, cellSpursSetPriorities);

uint64_t cellSpursAttachLv2EventQueue(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
  uint32_t spurs = u32(r3), queue = u32(r4), port_ptr = u32(r5);
  bool dynamic = u32(r6) != 0;
  if (!spurs || !port_ptr || !guest_range_ok(port_ptr, 1)) return err(kSpursErrNull);
  spurs_state& s = S();
  uint32_t port = 0;
  {
    excl pl(s.port_lock);
    if (queue) {
      // Finalize cancels the queues it drops, so a queue attached again has to be made usable
      // first.
      lv2_event_queue_uncancel(queue);
      bool listed = false;
      // Lists a queue once however many ports it is bound to, so Finalize cancels it a single
      // time.
      for (uint32_t i = 0; i < s.attach_count; i++) listed |= s.attach[i].queue == queue;
      if (!listed && s.attach_count < kSpursAttachMax) s.attach[s.attach_count++] = {queue, spurs};
    }
    if (dynamic) {
      // kSpursPorts stands for "none found" and also keeps both loops going until a port is free.
      // Ports from 16 up are tried first, and those below 16 serve as the reserve.
      port = kSpursPorts;
      for (uint32_t p = 16; p < kSpursPorts && port == kSpursPorts; p++)
        if (!s.ports[p]) port = p;
      for (uint32_t p = 0; p < 16 && port == kSpursPorts; p++)
        if (!s.ports[p]) port = p;
      if (port == kSpursPorts) return err(kSpursErrBusy);
    } else {
      // Without the dynamic flag the byte is an input: it names the port, which must be in range
      // and free.
      port = guest_read8(port_ptr);
      if (port >= kSpursPorts) return err(kSpursErrInval);
      if (s.ports[port]) return err(kSpursErrBusy);
    }
    s.ports[port] = queue;
  }
  if (dynamic) guest_write8(port_ptr, uint8_t(port));
  std::fprintf(stderr, "[cellSpurs] AttachLv2EventQueue(queue=%u) port=%u%s\n", queue, port,
               dynamic ? " (dynamic)" : "");
  return 0;
}
TW_HLE_MAIN(cellSpursAttachLv2EventQueue, cellSpursAttachLv2EventQueue);

// Frees the port alone. The queue stays in the attachment list, so Finalize will still cancel it.
// A port out of range is accepted with no effect.
uint64_t cellSpursDetachLv2EventQueue(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  uint32_t port = u32(r4);
  if (!u32(r3)) return err(kSpursErrNull);
  if (port < kSpursPorts) {
    excl pl(S().port_lock);
    S().ports[port] = 0;
  }
  std::fprintf(stderr, "[cellSpurs] DetachLv2EventQueue(port=%u)\n", port);
  return 0;
}
TW_HLE_MAIN(cellSpursDetachLv2EventQueue, cellSpursDetachLv2EventQueue);

uint64_t cellSpursAddWorkload(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                              uint64_t r9, uint64_t r10) {
  uint32_t spurs = u32(r3), pm = u32(r5), size = u32(r6), table = u32(r8);
  uint64_t data = r7;
  uint32_t minc = u32(r9), maxc = u32(r10);
  guest_ptr<uint32_t> wid_out(r4);
  if (!spurs || !wid_out || !wid_out.valid()) return err(kSpursErrNull);
  spurs_instance* in = find_instance(spurs);
  if (!in) return err(kSpursErrUnregistered);
  excl il(in->lock);
  if (!usable(in, spurs)) return err(kSpursErrBusy);
  spurs_state& s = S();
  excl wl(s.wl_lock);
  uint32_t wid = kSpursWorkloads;
  // Picks the lowest free id. The search covers all instances, so the first workload of a second
  // instance does not get an id that the first one is using.
  for (uint32_t w = 0; w < kSpursWorkloads && wid == kSpursWorkloads; w++)
    if (!s.wl[w].in_use) wid = w;
  if (wid == kSpursWorkloads) return err(kSpursErrNoRoom);
  s.pm[wid] = {};
  in->backoff[wid] = 0;
  // Clears what the id's previous user left behind, while the workload is not yet enabled. The
  // wake bits of all workloads share one 16-bit word, so it is read and written back under the
  // lock.
  coherent(spurs, [&] {
    put8_locked(spurs + wid, 0);
    put8_locked(spurs + 0x20 + wid, 0);
    put16_locked(spurs + 0x70, uint16_t(g16(spurs + 0x70) & ~wake_bit(wid)));
  });
  workload_row& row = s.wl[wid];
  row = {};
  row.in_use = 1;
  row.pm = pm;
  row.size = size;
  row.data = data;
  row.owner = spurs;
  // A table outside the guest space counts as no table.
  if (table && guest_range_ok(table, 8)) guest_read_bytes(table, row.priority, 8);
  else std::memset(row.priority, 1, 8);
  row.min_contention = minc;
  row.max_contention = maxc;
  uint32_t info = info_of(spurs, wid);
  // Fills in the info entry before the workload is enabled below, so a reader that sees the
  // enabled bit finds complete data.
  guest_write64(info + 0x00, pm);
  guest_write64(info + 0x08, data);
  guest_write32(info + 0x10, size);
  // Puts the id in the first byte of a big-endian word: wid 3 is stored as 0x03000000.
  guest_write32(info + 0x14, wid << 24);
  guest_write_bytes(info + 0x18, row.priority, 8);
  uint8_t minb = uint8_t(minc), maxb = uint8_t(maxc);
  // This step makes the workload eligible: kernel_pass requires state 2, the enabled bit and a
  // non-zero maximum. Contention limits whose low byte is 0 are stored as 1.
  coherent(spurs, [&] {
    put8_locked(spurs + 0x80 + wid, 2);
    put8_locked(spurs + 0x40 + wid, minb ? minb : 1);
    put8_locked(spurs + 0x50 + wid, maxb ? maxb : 1);
    put32_locked(spurs + 0xB0, g32(spurs + 0xB0) | bit_of(wid));
    put8_locked(spurs + 0xBD, 0xFF);
  });
  wid_out.store(wid);
  std::fprintf(stderr, "[cellSpurs] AddWorkload(wid=%u, pm=%p, size=%u)\n", wid,
               reinterpret_cast<void*>(uintptr_t(pm)), size);
  wl.unlock();
  in->cv.notify_all();
  return 0;
}
TW_HLE_MAIN(cellSpursAddWorkload, cellSpursAddWorkload);

namespace {
// SPURS_PM_DUMP: the first policy module of its size range goes to a file as the
// runtime sees it, and a watch reports whether its code changes afterwards.
void policy_module_dump(uint32_t pm, uint32_t size) {
  static std::atomic<bool> dumped{false};
  // The filters come before the one-time flag, so a module outside the size range does not use up
  // the single dump.
  if (!env_set("SPURS_PM_DUMP") || !pm || size < 8704 || size > 16384 || !guest_range_ok(pm, size)) return;
  if (dumped.exchange(true)) return;
  // Copied out first, so the file is written from a private buffer and not from memory the guest
  // may be changing.
  std::vector<uint8_t> bytes(size);
  guest_read_bytes(pm, bytes.data(), size);
  if (FILE* f = std::fopen("ksw_spu/pm_wwsjob_runtime.bin", "wb")) {
    std::fwrite(bytes.data(), 1, size, f);
    std::fclose(f);
  }
  spurs_pm_watch_start(pm, size);
}
}  // namespace

uint64_t cellSpursAddWorkloadWithAttribute(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
  uint32_t attr = u32(r5);
  if (!attr || !guest_range_ok(attr, 0x38)) return err(kSpursErrNull);
  uint32_t pm = guest_read32(attr + 0x08), size = guest_read32(attr + 0x0C);
  uint64_t data = guest_read64(attr + 0x10);
  uint32_t minc = guest_read32(attr + 0x20), maxc = guest_read32(attr + 0x24);
  std::string cls = name_or_dash(guest_read32(attr + 0x28)), inst = name_or_dash(guest_read32(attr + 0x2C));
  // Static, so these limits hold for the whole process: three raw dumps, then one notice that they
  // stop, and a single look at module bytes.
  static report_cap raw{3}, suppressed{1}, pm_dump{1};
  if (raw.take()) {
    std::fprintf(stderr, "[cellSpurs] AddWorkloadWA attr=0x%08X raw:", attr);
    for (uint32_t i = 0; i < 0x38; i += 4) std::fprintf(stderr, " %08X", guest_read32(attr + i));
    std::fprintf(stderr, "\n");
  } else if (suppressed.take()) {
    std::fprintf(stderr, "[cellSpurs] AddWorkloadWA raw dumps suppressed from here\n");
  }
  if (pm_dump.take() && pm >= 1 && pm <= 0x0FFFFFFF && guest_range_ok(pm, 96)) {
    std::fprintf(stderr, "[cellSpurs] PM@0x%08X first 96B:", pm);
    for (uint32_t i = 0; i < 96; i += 4) std::fprintf(stderr, " %08X", guest_read32(pm + i));
    std::fprintf(stderr, "\n");
  }
  std::fprintf(stderr, "[cellSpurs] AddWorkloadWA: pm=0x%08X size=%u data=0x%016llX minC=%u maxC=%u name=%s/%s\n", pm,
               size, (unsigned long long)data, minc, maxc, cls.c_str(), inst.c_str());
  policy_module_dump(pm, size);
  // Passes the address of the priorities inside the attribute, at +0x18, so AddWorkload reads them
  // like a separate table.
  return cellSpursAddWorkload(r3, r4, pm, size, data, attr + 0x18, minc, maxc);
}
TW_HLE_MAIN(cellSpursAddWorkloadWithAttribute, cellSpursAddWorkloadWithAttribute);

// Fills the 0x38-byte layout in guest byte order, unlike the Initialize attributes, which are kept
// in host order.
uint64_t _cellSpursWorkloadAttributeInitialize(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                               uint64_t r8, uint64_t r9, uint64_t r10) {
  uint32_t attr = u32(r3), pm = u32(r6), size = u32(r7), table = u32(r9), minc = u32(r10);
  if (!attr || !guest_range_ok(attr, 0x38)) return err(kSpursErrNull);
  guest_write32(attr + 0x00, u32(r4));
  guest_write32(attr + 0x04, u32(r5));
  guest_write32(attr + 0x08, pm);
  guest_write32(attr + 0x0C, size);
  guest_write64(attr + 0x10, r8);
  uint8_t prio[8] = {};
  if (table && guest_range_ok(table, 8)) guest_read_bytes(table, prio, 8);
  guest_write_bytes(attr + 0x18, prio, 8);
  guest_write32(attr + 0x20, minc);
  guest_write32(attr + 0x24, 1);
  // Clears the two name addresses at +0x28 and +0x2C and the rest of the record; a null name is
  // later logged as a dash.
  for (uint32_t off = 0x28; off < 0x38; off += 4) guest_write32(attr + off, 0);
  std::fprintf(stderr,
               "[cellSpurs] _WorkloadAttributeInitialize(attr=0x%08X pm=0x%08X size=%u data=0x%llX minC=%u)\n", attr,
               pm, size, (unsigned long long)r8, minc);
  return 0;
}
TW_HLE_MAIN(_cellSpursWorkloadAttributeInitialize, _cellSpursWorkloadAttributeInitialize);

// Its ninth value (the maximum contention) lies beyond the registers; it fills the
// layout that cellSpursAddWorkloadWithAttribute reads, as the underscored form does.
uint64_t cellSpursWorkloadAttributeInitialize(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                              uint64_t r8, uint64_t r9, uint64_t r10) {
  return _cellSpursWorkloadAttributeInitialize(r3, r4, r5, r6, r7, r8, r9, r10);
}
TW_HLE_MAIN(cellSpursWorkloadAttributeInitialize, cellSpursWorkloadAttributeInitialize);

// Stores the addresses of the names, not their text. The strings are read again when the workload
// is added, so they must still be there then.
uint64_t cellSpursWorkloadAttributeSetName(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
  uint32_t attr = u32(r3);
  if (!attr || !guest_range_ok(attr, 0x38)) return err(kSpursErrNull);
  guest_write32(attr + 0x28, u32(r4));
  guest_write32(attr + 0x2C, u32(r5));
  std::fprintf(stderr, "[cellSpurs] WorkloadAttributeSetName(attr=0x%08X, \"%s\", \"%s\")\n", attr,
               name_or_dash(u32(r4)).c_str(), name_or_dash(u32(r5)).c_str());
  return 0;
}
TW_HLE_MAIN(cellSpursWorkloadAttributeSetName, cellSpursWorkloadAttributeSetName);

uint64_t cellSpursRemoveWorkload(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  uint32_t spurs = u32(r3), wid = u32(r4);
  spurs_instance* in = nullptr;
  excl il, wl;
  if (uint32_t rc = ready_checks(spurs, wid, &in, &il, &wl)) return err(rc);
  // The running count is tested first, so freeing the context is attempted only when no claim is
  // active. If that fails too, the call answers busy with the workload still in place.
  if (in->contention[wid] || spurs_pm_context_free(spurs, wid) != 0) return err(kSpursErrBusy);
  spurs_state& s = S();
  s.wl[wid] = {};
  s.pm[wid] = {};
  // Drops both marks that kernel_pass looks for, the state and the enabled bit, in one step under
  // the coherence lock.
  coherent(spurs, [&] {
    put8_locked(spurs + 0x80 + wid, 3);
    put32_locked(spurs + 0xB0, g32(spurs + 0xB0) & ~bit_of(wid));
  });
  std::fprintf(stderr, "[cellSpurs] RemoveWorkload(wid=%u)\n", wid);
  in->cv.notify_all();
  return 0;
}
TW_HLE_MAIN(cellSpursRemoveWorkload, cellSpursRemoveWorkload);

uint64_t cellSpursReadyCountStore(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  uint32_t spurs = u32(r3), wid = u32(r4), value = u32(r5);
  spurs_instance* in = nullptr;
  excl il, wl;
  if (uint32_t rc = ready_checks(spurs, wid, &in, &il, &wl)) return err(rc);
  S().wl[wid].ready = value;
  // The guest count is one byte, so a value of 0x101 is stored as 1.
  coherent(spurs, [&] { put8_locked(spurs + wid, uint8_t(value)); });
  // Allows 33 takes: the first 32 log the call and the last one says that logging stops.
  static report_cap cap{33};
  if (uint32_t n = cap.take_n()) {
    if (n <= 32) std::fprintf(stderr, "[cellSpurs] ReadyCountStore(wid=%u, value=%u)\n", wid, value);
    else std::fprintf(stderr, "[cellSpurs] ReadyCountStore further logs suppressed\n");
  }
  // Wakes the kernel at once, so the new units need not wait for its timeout.
  in->cv.notify_all();
  return 0;
}
TW_HLE_MAIN(cellSpursReadyCountStore, cellSpursReadyCountStore);

uint64_t cellSpursReadyCountSwap(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  return ready_exchange(r3, r4, r5, false, 0, u32(r6));
}
TW_HLE_MAIN(cellSpursReadyCountSwap, cellSpursReadyCountSwap);

uint64_t cellSpursReadyCountCompareAndSwap(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t,
                                           uint64_t, uint64_t) {
  return ready_exchange(r3, r4, r5, true, u32(r6), u32(r7));
}
TW_HLE_MAIN(cellSpursReadyCountCompareAndSwap, cellSpursReadyCountCompareAndSwap);

uint64_t cellSpursWakeUp(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t spurs = u32(r3);
  if (!spurs) return err(kSpursErrNull);
  spurs_instance* in = find_instance(spurs);
  if (!in) return err(kSpursErrUnregistered);
  excl il(in->lock);
  if (!usable(in, spurs)) return err(kSpursErrBusy);
  // With backoff at 0 the mask in kernel_pass is 0, so every workload is due on a timer pass. The
  // notification below ends the kernel's wait, and a wait that ends is followed by just such a
  // pass. Ready counts and wake bits stay as they are.
  std::memset(in->backoff, 0, sizeof in->backoff);
  in->cv.notify_all();
  return 0;
}
TW_HLE_MAIN(cellSpursWakeUp, cellSpursWakeUp);

uint64_t cellSpursGetInfo(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t spurs = u32(r3), info = u32(r4);
  static report_cap cap{4};
  if (cap.take()) std::fprintf(stderr, "[cellSpurs] GetInfo(spurs=0x%08X info=0x%08X)\n", spurs, info);
  // Answers 0 even when the output address is unusable; nothing is written then.
  if (!info || !guest_range_ok(info, 40)) return 0;
  spurs_instance* in = find_instance(spurs);
  // An address that is not registered reports one SPU. The other nine words of the 40-byte record
  // are zero.
  guest_write32(info, in ? in->nspus : 1);
  for (uint32_t off = 4; off < 40; off += 4) guest_write32(info + off, 0);
  return 0;
}
TW_HLE_MAIN(cellSpursGetInfo, cellSpursGetInfo);

uint64_t cellSpursGetWorkloadInfo(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  uint32_t spurs = u32(r3), wid = u32(r4), info = u32(r5);
  static report_cap cap{8};
  if (cap.take()) std::fprintf(stderr, "[cellSpurs] GetWorkloadInfo(wid=%u info=0x%08X)\n", wid, info);
  // The record's range is checked here because the call does not look up an instance and reads the
  // record directly further down.
  if (!spurs || !info || !guest_range_ok(spurs, 0x1000) || !guest_range_ok(info, 48)) return err(kSpursErrNull);
  if (wid > 15) return err(kSpursErrInval);
  // A copy taken under the shared lock, so all host fields come from the same state of the row,
  // and the lock is free again before the coherence lock is taken.
  workload_row row;
  {
    shared wl(S().wl_lock);
    row = S().wl[wid];
  }
  if (!row.in_use) return err(kSpursErrInval);
  uint8_t rec[48] = {};
  // Writes a big-endian word: 0x12345678 becomes the bytes 12 34 56 78.
  auto be32 = [&](uint32_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) rec[off + i] = uint8_t(v >> (24 - 8 * i));
  };
  be32(0x00, uint32_t(row.data >> 32));
  be32(0x04, uint32_t(row.data));
  std::memcpy(rec + 0x08, row.priority, 8);
  be32(0x10, row.pm);
  be32(0x14, row.size);
  // The live bytes are read in one hold of the lock, so the contention, the ready count and the
  // wake bit fit together.
  guest_store_lock();
  rec[0x20] = g8(spurs + 0x20 + wid);
  rec[0x23] = g8(spurs + wid);
  rec[0x24] = g8(spurs + 0x10 + wid);
  rec[0x25] = (g16(spurs + 0x70) & wake_bit(wid)) ? 1 : 0;
  guest_store_unlock();
  rec[0x21] = uint8_t(row.min_contention);
  rec[0x22] = uint8_t(row.max_contention);
  guest_write_bytes(info, rec, sizeof rec);
  return 0;
}
TW_HLE_MAIN(cellSpursGetWorkloadInfo, cellSpursGetWorkloadInfo);

// Writes a capped log line and answers 0; no slot is set aside.
uint64_t cellSpursRequestIdleSpu(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  static report_cap cap{4};
  if (cap.take()) std::fprintf(stderr, "[cellSpurs] RequestIdleSpu(spurs=0x%08X)\n", u32(r3));
  return 0;
}
TW_HLE_MAIN(cellSpursRequestIdleSpu, cellSpursRequestIdleSpu);

uint64_t cellSpursSetExceptionEventHandler(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
  static report_cap cap{4};
  if (cap.take())
    std::fprintf(stderr, "[cellSpurs] SetExceptionEventHandler(spurs=0x%08X handler=0x%08X)\n", u32(r3), u32(r4));
  return 0;
}
TW_HLE_MAIN(cellSpursSetExceptionEventHandler, cellSpursSetExceptionEventHandler);

// Logs and answers 0. The row, the state byte and the enabled bit stay as they are;
// cellSpursRemoveWorkload is the call that withdraws a workload.
uint64_t cellSpursShutdownWorkload(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  static report_cap cap{8};
  if (cap.take()) std::fprintf(stderr, "[cellSpurs] ShutdownWorkload(wid=%u)\n", u32(r4));
  return 0;
}
TW_HLE_MAIN(cellSpursShutdownWorkload, cellSpursShutdownWorkload);

// Returns at once instead of blocking, so an answer of 0 does not show that the workload's runs
// have ended.
uint64_t cellSpursWaitForWorkloadShutdown(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
  static report_cap cap{8};
  if (cap.take()) std::fprintf(stderr, "[cellSpurs] WaitForWorkloadShutdown(wid=%u)\n", u32(r4));
  return 0;
}
TW_HLE_MAIN(cellSpursWaitForWorkloadShutdown, cellSpursWaitForWorkloadShutdown);
