// SPURS event flags, task signals and queues as PPU code sees them. The objects live
// in guest memory in the platform's big-endian layout, because SPU task code updates
// the same lines atomically; the PPU side changes them under the coherence lock and
// reports the written lines. A PPU waiter sleeps on the condition variable of one of
// 64 sync slots, woken by a set and by the line kick that follows SPU atomic stores.
//
// Locks, in order: a slot's lock, then the coherence lock (or the signal lock, never
// both). The slot table's claim lock is taken alone.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/report.h"
#include "core/resv.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "spu/spu_mfc.h"
#include "spu/spurs.h"
#include "spu/spurs_taskset.h"

using namespace spurs_guest;

namespace {
// Library error codes go through lv2_err to get the 64-bit form a handler returns in its result
// register.
uint64_t err(uint32_t code) { return lv2_err(code); }
uint32_t u32(uint64_t v) { return uint32_t(v); }

// Event-flag fields.
constexpr uint32_t kEvents = 0, kPend = 2, kUsed = 8, kMode = 10, kDirection = 14, kClearMode = 15, kWaitMask = 16,
                   kReceived = 48, kTaskIds = 80, kTaskset = 112;
// Queue fields.
constexpr uint32_t kPop = 0, kPush = 4, kModulus = 12, kElemSize = 16, kDepth = 20, kBuffer = 24, kWaiters = 32,
                   kOwner = 112;

// A slot's lock and condition variable live as long as the process: a flag that is
// initialised again keeps them, since a PPU waiter may sleep on them meanwhile.
struct sync_slot {
  std::atomic<uint32_t> flag{0};  // the key; 0 while free
  // Held by a waiter from its check of the event bits until it sleeps, and by a setter around the
  // change and the notify, so a set cannot fall between the two and be missed.
  std::mutex lock;
  host_condvar cv;
};
struct slot_table {
  std::mutex claim;  // serialises claims, so one flag never gets two slots
  sync_slot slots[kSpursSyncSlots];
};
// Allocated once and never freed, so the locks and condition variables stay valid for threads that
// still use them while the process shuts down.
slot_table& slots() {
  static slot_table* t = new slot_table;
  return *t;
}
// Lock-free scan; the acquire load pairs with the release store in slot_claim. Zero marks a free
// slot, so a call with flag 0 would match an unclaimed slot: the key must be nonzero.
sync_slot* slot_find(uint32_t flag) {
  for (sync_slot& s : slots().slots)
    if (s.flag.load(std::memory_order_acquire) == flag) return &s;
  return nullptr;
}
// Runs on each new claim, so the hook is in place before a waiter can sleep on the new slot. Once
// it is installed, the call costs one atomic load.
void install_line_kick() {
  if (__atomic_load_n(&spurs_line_kick_hook, __ATOMIC_ACQUIRE) != &spurs_line_kick)
    __atomic_store_n(&spurs_line_kick_hook, &spurs_line_kick, __ATOMIC_RELEASE);
}
// The flag's slot, or the first free one claimed for it; null when none is free.
sync_slot* slot_claim(uint32_t flag, bool* claimed) {
  *claimed = false;
  // The common case, a flag already known, takes no lock at all.
  if (sync_slot* s = slot_find(flag)) return s;
  slot_table& t = slots();
  std::lock_guard<std::mutex> g(t.claim);
  // Looked up again under the claim lock, since another thread may have claimed a slot for the
  // same flag after the first look. Without this, one flag could hold two slots and a set would
  // wake only the waiters of one.
  if (sync_slot* s = slot_find(flag)) return s;
  for (sync_slot& s : t.slots)
    if (!s.flag.load(std::memory_order_relaxed)) {
      // A claim lasts for the life of the process, apart from the reset for tests, so the table
      // bounds how many different flag addresses can be used, not how many are in use at once.
      s.flag.store(flag, std::memory_order_release);
      install_line_kick();
      *claimed = true;
      return &s;
    }
  return nullptr;
}
// Lets an operation work on a flag that was never initialised through this side: the first use
// claims a slot and logs it. The guest line is left as it is; null means the table is full.
sync_slot* slot_auto(uint32_t flag) {
  bool claimed;
  sync_slot* s = slot_claim(flag, &claimed);
  if (claimed)
    std::fprintf(stderr, "[cellSpurs] event flag 0x%08X used before Initialize -- sync slot auto-allocated\n", flag);
  return s;
}

// Lets spurs_eventflag_deliver and spu_deliver_owed_bits write the set bits straight into the
// object 128 bytes below the flag.
const env_cached_flag sw_obj_deliver{"SPURS_EF_OBJ_DELIVER", 0};
// Lets a set that satisfied no wait slot signal parked tasks of the flag's taskset instead; it
// acts only on flags whose direction is 2.
const env_cached_flag sw_wake_parked{"SPURS_EF_WAKE_PARKED", 0};
// Makes a wait that has timed out 1000 times set its own pattern and go on.
const env_cached_flag sw_force{"SPURS_EF_FORCE", 0};
// Turns cellSpursQueuePushBody from a logged call that stores nothing into a real push.
const env_cached_flag sw_queue_push{"SPURS_QUEUE_PUSH", 0};
const env_cached_flag sw_ef_stats{"SPURS_EF_STATS", 0};

// SPURS_EF_STATS: blocking PPU waits of the first 8 flags, in 5 s windows.
constexpr uint32_t kEfStatFlags = 8;
constexpr uint64_t kEfStatWindowMs = 5000;
// Totals of the current window, guarded by the lock in ef_stats; times are in microseconds.
struct ef_stat_row {
  uint32_t flag;
  uint64_t waits, total_us, max_us;
};
struct ef_stats {
  std::mutex lock;
  ef_stat_row rows[kEfStatFlags];
  // Rows are handed out in order of first use and never given back, so rows below this index are
  // valid and the rest have never been written.
  uint32_t used = 0;
  // Stays 0 until the first wait is counted, so idle time before that does not lower the first
  // window's rate.
  uint64_t start_ms = 0;
};
ef_stats& estats() {
  static ef_stats* s = new ef_stats;
  return *s;
}
// The caller holds the stats lock. The rate uses the time really elapsed, not the nominal window:
// 250 waits over 5000 ms give 50.0/s.
void ef_stats_print_locked(ef_stats& s, uint64_t now) {
  // At least 1 ms is assumed, so a flush right after a window starts does not divide by zero.
  double secs = double(now > s.start_ms ? now - s.start_ms : 1) / 1000.0;
  for (uint32_t i = 0; i < s.used; i++) {
    ef_stat_row& r = s.rows[i];
    // Skips flags with no wait in this window; the mean below would divide by zero.
    if (!r.waits) continue;
    std::fprintf(stderr, "[ef-stats] flag=0x%08X waits=%.1f/s mean=%.0fus max=%.0fus%c", r.flag,
                 double(r.waits) / secs, double(r.total_us) / double(r.waits), double(r.max_us), '\n');
    r.waits = r.total_us = r.max_us = 0;  // the flag keeps its row
  }
  s.start_ms = now;
}
void ef_stats_count(uint32_t flag, uint64_t us) {
  ef_stats& s = estats();
  std::lock_guard<std::mutex> g(s.lock);
  uint64_t now = host_tick_ms();
  if (!s.start_ms) s.start_ms = now;
  uint32_t i = 0;
  while (i < s.used && s.rows[i].flag != flag) i++;
  // With all 8 rows taken, a further flag gets no row and its waits are not counted.
  if (i == s.used && s.used < kEfStatFlags) s.rows[s.used++] = {flag, 0, 0, 0};
  if (i < s.used) {
    ef_stat_row& r = s.rows[i];
    r.waits++;
    r.total_us += us;
    if (us > r.max_us) r.max_us = us;
  }
  // The window is closed only by a counted wait, as no timer runs; after a quiet spell it is
  // simply longer than 5 s.
  if (now - s.start_ms >= kEfStatWindowMs) ef_stats_print_locked(s, now);
}

// The parked, owed and pending tables: rows are claimed by compare-and-swap.
struct parked_row {
  std::atomic<uint64_t> key{0};  // taskset << 32 | (task + 1)
  std::atomic<uint32_t> object{0};
};
struct owed_row {
  std::atomic<uint32_t> object{0};
  std::atomic<uint32_t> bits{0};
};
struct park_tables {
  parked_row parked[kSpursParkedRows];
  // parked_high is one past the highest row ever claimed and bounds the scans; a removal does not
  // lower it. parked_count is the number of rows held now.
  std::atomic<uint32_t> parked_high{0}, parked_count{0};
  std::mutex owed_lock;  // a row's object and bits change together
  owed_row owed[kSpursOwedRows];
  // Each row holds a taskset address that is owed one wake, or 0 when free.
  std::atomic<uint32_t> pending[kSpursPendingRows] = {};
};
park_tables& park() {
  static park_tables* t = new park_tables;
  return *t;
}
// The added one keeps task 0 of a taskset apart from other uses of the low word: taskset 0x10000
// with task 3 gives 0x0001000000000004, and a reader subtracts one to get 3 back.
uint64_t park_key(uint32_t taskset, uint32_t task) { return uint64_t(taskset) << 32 | (uint64_t(task) + 1); }

bool flag_ok(uint32_t flag) { return guest_range_ok(flag, 128); }

// Nonzero when the pattern is met: mode 1 needs every bit, other modes need one. With events
// 0x0005 and pattern 0x0006, mode 1 fails (0x0004 is not 0x0006) and the others succeed. The
// events value tested is handed back, so the caller reports and consumes the same snapshot.
uint16_t pattern_bits(uint32_t flag, uint16_t p, uint32_t mode, uint16_t* events) {
  uint16_t e = g16(flag + kEvents);
  *events = e;
  return mode == 1 ? uint16_t((e & p) == p) : uint16_t((e & p) != 0);
}
// Slot lock held: the waiter's consumption of its bits under clear mode 0.
void wait_consume(uint32_t flag, uint16_t p, uint32_t mode, uint16_t e) {
  // The slot lock does not keep SPU stores out, so the change of the event word also needs the
  // coherence lock.
  guest_store_lock();
  if (g8(flag + kClearMode) == 0) {
    // Read afresh rather than taken from the snapshot, so bits that SPU code set since the check
    // are kept.
    uint16_t now = g16(flag + kEvents);
    // Mode 1 clears the whole pattern, other modes only the pattern bits that were seen. With
    // pattern 0x0006 and snapshot 0x0005, 0x0004 is cleared; 0x0002 arriving in between stays for
    // the next waiter.
    put16_locked(flag + kEvents, uint16_t(now & ~(mode == 1 ? p : uint16_t(e & p))));
    notify_range_locked(flag, 2);
  }
  guest_store_unlock();
}

// The arguments are checked before a slot is claimed, so a bad address does not use up a slot.
// Initialising a flag again finds its old slot and resets only the guest line.
uint64_t flag_initialize(uint32_t taskset, uint32_t flag, uint32_t clear_mode, uint32_t direction) {
  if (!flag) return err(kTaskErrNull);
  if (flag & 127) return err(kTaskErrAlign);
  if (!flag_ok(flag)) return err(kTaskErrBounds);
  bool claimed;
  sync_slot* s = slot_claim(flag, &claimed);
  if (!s) {
    std::printf("[cellSpurs] EventFlagInitialize: no free sync slots!\n");
    return err(kTaskErrNoId);
  }
  {
    std::lock_guard<std::mutex> g(s->lock);
    guest_store_lock();
    // The whole line is cleared under the coherence lock, which drops old events, wait slots and
    // pending marks in one step as far as SPU atomics can tell.
    for (uint32_t off = 0; off < 128; off += 8) put64_locked(flag + off, 0);
    put8_locked(flag + kDirection, uint8_t(direction));
    put8_locked(flag + kClearMode, uint8_t(clear_mode));
    put8_locked(flag + 13, 0);
    put64_locked(flag + kTaskset, taskset);
    notify_range_locked(flag, 128);
    guest_store_unlock();
    // Threads still waiting from before wake, find the cleared event word and sleep again.
    s->cv.notify_all();
  }
  std::printf("[cellSpurs] EventFlagInitialize(clearMode=%u, direction=%u) flagEA=0x%08X taskset=0x%08X\n", clear_mode,
              direction, flag, taskset);
  return 0;
}

// Common body of Wait and TryWait. The pattern halfword is both input and output: it is read once
// before the wait and overwritten with the event word on success. On an error it is left
// unchanged.
uint64_t flag_wait(uint32_t flag, uint32_t pattern, uint32_t mode, bool block) {
  if (!flag || !pattern) return err(kTaskErrNull);
  if (!flag_ok(flag) || !guest_range_ok(pattern, 2)) return err(kTaskErrBounds);
  sync_slot* s = slot_auto(flag);
  if (!s) return err(kTaskErrNoInit);
  uint16_t p = guest_read16(pattern), e = 0;
  // Nonzero only for a blocking wait with statistics on, so it also serves as the switch for the
  // counting at the end.
  const uint64_t t0 = block && sw_ef_stats.get() ? host_clock_us() : 0;
  std::unique_lock<std::mutex> lk(s->lock);
  uint32_t polls = 0;
  while (!pattern_bits(flag, p, mode, &e)) {
    // TryWait leaves here without sleeping and without consuming a bit.
    if (!block) return err(kTaskErrBusy);
    // A wake goes straight back to the check, as it may have been for other bits. The timeout is 2
    // ms, so a change of the event word that came with no wake is still noticed soon.
    if (s->cv.wait(lk, 2000)) continue;
    polls++;
    // Only timeouts count as polls, so 500 of them stand for about one second; 1500 polls are
    // reported as 3s.
    if (polls % 500 == 0) {
      static report_cap cap{24};
      if (cap.take())
        std::fprintf(stderr,
                     "[cellSpurs] EventFlagWait BLOCKED tid=%lu %us on pattern 0x%04X (mode=%s, bits=0x%04X) "
                     "flagEA=0x%08X -- waiting for an SPU workload to cellSpursEventFlagSet it\n",
                     (unsigned long)host_thread_id(), polls / 500, p, mode == 1 ? "AND" : "OR", e, flag);
    }
    // Starts at the 1000th timeout, about two seconds in. The pattern is stored in the guest's
    // event word, so the loop's own check then succeeds and the normal exit path runs.
    if (polls > 999 && sw_force.get()) {
      std::fprintf(stderr, "[cellSpurs] EventFlagWait: SPURS_EF_FORCE -- faking pattern 0x%04X (NOT real; A/B only)\n",
                   p);
      guest_store_lock();
      put16_locked(flag + kEvents, uint16_t(g16(flag + kEvents) | p));
      notify_range_locked(flag, 2);
      guest_store_unlock();
    }
  }
  // The guest gets the whole event word, not just the bits it asked for, and gets the value from
  // before they are consumed.
  guest_write16(pattern, e);
  static std::atomic<uint32_t> wakes{0};
  uint32_t n = wakes.fetch_add(1, std::memory_order_relaxed) + 1;
  if (block && n <= 40)
    std::fprintf(stderr, "[cellSpurs] EventFlagWait WAKE tid=%lu flagEA=0x%08X pattern=0x%04X got=0x%04X (waits=%u)\n",
                 (unsigned long)host_thread_id(), flag, p, e, polls);
  wait_consume(flag, p, mode, e);
  if (t0) {
    // The slot lock is dropped first, so setters of this flag are not held up by the statistics
    // lock or by the printing.
    lk.unlock();
    ef_stats_count(flag, host_clock_us() - t0);
  }
  return 0;
}

// Shared by the ordinary and the lock-free queue; lf selects only the log line. Both positions
// start at 0, which means empty.
uint64_t queue_initialize(uint32_t owner, uint32_t queue, uint32_t buffer, uint32_t size, uint32_t depth,
                          uint32_t direction, bool lf) {
  if (!queue || !buffer) return err(kTaskErrNull);
  if (!size || !depth) return err(kTaskErrInval);
  // Computed in 64 bits: a size and depth of 0x10000 each would wrap to 0 in 32 bits and slip past
  // the range check.
  uint64_t bytes = uint64_t(size) * depth;
  if (!guest_range_ok(queue, 128) || !guest_range_ok(buffer, bytes)) return err(kTaskErrBounds);
  guest_store_lock();
  for (uint32_t off = 0; off < 128; off += 4) put32_locked(queue + off, 0);
  put32_locked(queue + kModulus, depth);
  put32_locked(queue + kElemSize, size);
  put32_locked(queue + kDepth, depth);
  put64_locked(queue + kBuffer, buffer);
  put64_locked(queue + kOwner, owner);
  notify_range_locked(queue, 128);
  guest_store_unlock();
  guest_fill(buffer, 0, size_t(bytes));
  static report_cap cap{8}, lf_cap{8};
  if (!lf && cap.take())
    std::printf("[cellSpurs] _QueueInitialize(taskset=0x%08X q=0x%08X buf=0x%08X size=%u depth=%u dir=%u) -> BE line "
                "written\n",
                owner, queue, buffer, size, depth, direction);
  if (lf && lf_cap.take())
    std::printf("[cellSpurs] _LFQueueInitialize(owner=0x%08X q=0x%08X buf=0x%08X size=%u depth=%u dir=%u) -> BE line "
                "written\n",
                owner, queue, buffer, size, depth, direction);
  return 0;
}
// A position with its top bit set is held as its complement, so 0xFFFFFFFB stands for 4. Other
// values stand for themselves.
uint32_t position(uint32_t v) { return v & 0x80000000u ? ~v : v; }
}  // namespace

// ---- operations ----

void spurs_sync_slots_kick(uint32_t line) {
  // The caller must not hold the coherence lock, since a slot's lock comes before it. The argument
  // may be any address in the line, as both sides are rounded down to 128 bytes.
  for (sync_slot& s : slots().slots) {
    uint32_t f = s.flag.load(std::memory_order_acquire);
    if (!f || (f & ~127u) != (line & ~127u)) continue;
    // Taking the lock makes sure a waiter that has just found its bits missing is already asleep
    // when the notify comes.
    std::lock_guard<std::mutex> g(s.lock);
    s.cv.notify_all();
  }
}

uint32_t spurs_sync_slots_in_use() {
  uint32_t n = 0;
  for (sync_slot& s : slots().slots) n += s.flag.load(std::memory_order_acquire) != 0;
  return n;
}

// The caller holds the flag's slot lock and notifies the PPU waiters afterwards; this part serves
// the SPU tasks. It matches the 16 wait slots under the coherence lock, then sends signals once
// that lock is released.
void spurs_eventflag_deliver(uint32_t flag, uint16_t bits) {
  if (!flag_ok(flag)) return;
  uint16_t satisfied = 0, delivered = 0;
  uint8_t ids[16] = {};
  guest_store_lock();
  uint16_t e = uint16_t(g16(flag + kEvents) | bits);
  // A slot must be in use and not yet pending. One with a delivery still pending is passed over,
  // so its received bits are not overwritten.
  uint16_t candidates = uint16_t(g16(flag + kUsed) & ~g16(flag + kPend));
  uint16_t mode = g16(flag + kMode);
  for (uint32_t j = 0; j < 16; j++) {
    // Slots count from the top bit: slot 0 is 0x8000, slot 3 is 0x1000.
    uint16_t b = uint16_t(0x8000u >> j);
    if (!(candidates & b)) continue;
    uint16_t m = g16(flag + kWaitMask + 2 * j), got = uint16_t(m & e);
    // The slot's mode bit asks for all the bits of its mask. With mask 0x0006 and events 0x0004,
    // got is 0x0004: skipped if the mode bit is set, satisfied with 0x0004 if it is clear.
    if ((got & m) != m && ((mode & b) || !got)) continue;
    put16_locked(flag + kReceived + 2 * j, got);
    satisfied |= b;
    // Bits are collected here and removed only after the loop, so one event bit can satisfy
    // several tasks in the same set.
    delivered |= got;
    ids[j] = g8(flag + kTaskIds + j);
  }
  if (satisfied) {
    put16_locked(flag + kPend, uint16_t(g16(flag + kPend) | satisfied));
    if (g8(flag + kClearMode) == 0) e = uint16_t(e & ~delivered);
  }
  put16_locked(flag + kEvents, e);
  uint32_t taskset = uint32_t(g64(flag + kTaskset));
  uint8_t direction = g8(flag + kDirection);
  notify_range_locked(flag, 128);
  guest_store_unlock();
  // The signals wait until here because the signal lock and the coherence lock must never be held
  // together. The taskset and task ids were copied under the lock for this.
  for (uint32_t j = 0; j < 16; j++) {
    if (!(satisfied & (0x8000u >> j))) continue;
    if (env_ps3_verbose())
      std::fprintf(stderr, "[cellSpurs] EventFlagSet 0x%08X satisfies SPU task slot %d (taskset=0x%08X task=%u)\n", flag,
                   int(j), taskset, ids[j]);
    spu_task_signal(taskset, ids[j]);
  }
  // The object is the 128 bytes below the flag; the comparison keeps its address from becoming
  // zero or wrapping.
  if (flag > 128) {
    uint32_t object = flag - 128;
    if (sw_obj_deliver.get()) {
      // Fills the same offsets a flag uses for its events and its 16 received halfwords.
      guest_write16(object, bits);
      for (uint32_t i = 0; i < 16; i++) guest_write16(object + 48 + 2 * i, bits);
    }
    // Recorded whether or not a task was satisfied; spu_deliver_owed_bits collects the bits later
    // when its switch is on.
    spurs_owed_bits_add(object, bits);
    if (!satisfied && sw_wake_parked.get() && direction == 2) {
      // Tries the tasks parked on this object, or on no known object, before falling back to every
      // parked task of the taskset.
      uint32_t n = spurs_parked_wake(taskset, object);
      if (!n) n = spurs_parked_wake(taskset, 0);
      if (!n) {
        // Nobody is parked yet, so the wake is remembered for spurs_pending_wake_take instead of
        // being lost.
        spurs_pending_wake_add(taskset);
        return;
      }
      static report_cap cap{12};
      if (cap.take())
        std::fprintf(stderr, "[cellSpurs] EventFlagSet 0x%08X woke %d parked task(s) on taskset 0x%08X (no wait slot)\n",
                     flag, int(n), taskset);
    }
  }
}

// The counterpart of cellSpursEventFlagSet for callers that need no result: a bad address or a
// full slot table drops the set silently. The caller must hold neither the slot's lock nor the
// coherence lock.
void spurs_eventflag_autoslot(uint32_t flag, uint16_t bits) {
  if (!flag_ok(flag)) return;
  sync_slot* s = slot_auto(flag);
  if (!s) return;
  std::lock_guard<std::mutex> g(s->lock);
  spurs_eventflag_deliver(flag, bits);
  s->cv.notify_all();
}

void spurs_parked_add(uint32_t taskset, uint32_t task, uint32_t object) {
  park_tables& t = park();
  uint64_t key = park_key(taskset, task);
  // When every row is taken the loop ends with nothing recorded, and spurs_parked_wake will not
  // find the task.
  for (uint32_t i = 0; i < kSpursParkedRows; i++) {
    uint64_t free = 0;
    // A row is claimed with a reserved key first, so that no reader pairs the key
    // with the previous object.
    if (!t.parked[i].key.compare_exchange_strong(free, ~uint64_t(0), std::memory_order_acq_rel)) continue;
    uint32_t high = t.parked_high.load(std::memory_order_relaxed);
    // Raised before the real key is published, so the row lies within the scanned range by then. A
    // failed exchange reloads high, and the loop ends once another thread has raised it far
    // enough.
    while (high < i + 1 && !t.parked_high.compare_exchange_weak(high, i + 1, std::memory_order_acq_rel)) {
    }
    t.parked[i].object.store(object, std::memory_order_relaxed);
    // The release store publishes the object written just before it; scans load the key with
    // acquire and then read the object.
    t.parked[i].key.store(key, std::memory_order_release);
    t.parked_count.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
}

void spurs_parked_remove(uint32_t taskset, uint32_t task) {
  park_tables& t = park();
  uint64_t key = park_key(taskset, task);
  // Scans all rows and frees one match. The old object value stays behind, harmless because the
  // next claim writes its own object before its key appears.
  for (uint32_t i = 0; i < kSpursParkedRows; i++) {
    uint64_t want = key;
    if (t.parked[i].key.compare_exchange_strong(want, 0, std::memory_order_acq_rel)) {
      t.parked_count.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
  }
}

// Signals matching tasks and returns how many. Rows stay in place: taking one out is left to
// spurs_parked_remove.
uint32_t spurs_parked_wake(uint32_t taskset, uint32_t object) {
  park_tables& t = park();
  uint32_t n = 0, high = t.parked_high.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < high && i < kSpursParkedRows; i++) {
    uint64_t key = t.parked[i].key.load(std::memory_order_acquire);
    if (!key || key == ~uint64_t(0) || uint32_t(key >> 32) != taskset) continue;
    uint32_t o = t.parked[i].object.load(std::memory_order_relaxed);
    // An object of 0 on either side matches anything: in the argument it means the whole taskset,
    // in a row it means the object is not known.
    if (object && o && o != object) continue;
    spu_task_signal(taskset, uint32_t(key) - 1);
    n++;
  }
  return n;
}

uint32_t spurs_parked_count() { return park().parked_count.load(std::memory_order_acquire); }

bool spurs_parked_on_line(uint32_t line) {
  park_tables& t = park();
  uint32_t high = t.parked_high.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < high && i < kSpursParkedRows; i++) {
    uint64_t key = t.parked[i].key.load(std::memory_order_acquire);
    if (!key || key == ~uint64_t(0)) continue;
    // Tests the line that holds the address 0x40 past the taskset. For a taskset at 0x10000 that
    // is 0x10040, so a store anywhere in 0x10000 to 0x1007F matches.
    if (((uint32_t(key >> 32) + 0x40) & ~127u) == (line & ~127u)) return true;
  }
  return false;
}

// A taskset already listed is not added again, so several missed wakes fold into one. With the
// table full the wake is dropped.
void spurs_pending_wake_add(uint32_t taskset) {
  if (!taskset) return;
  park_tables& t = park();
  for (auto& row : t.pending)
    if (row.load(std::memory_order_acquire) == taskset) return;
  for (auto& row : t.pending) {
    uint32_t free = 0;
    if (row.compare_exchange_strong(free, taskset, std::memory_order_acq_rel)) return;
  }
}

int spurs_pending_wake_take(uint32_t taskset) {
  if (!taskset) return 0;
  for (auto& row : park().pending) {
    uint32_t want = taskset;
    // The exchange consumes the entry, so of two threads asking at once only one gets it.
    if (row.compare_exchange_strong(want, 0, std::memory_order_acq_rel)) return 1;
  }
  return 0;
}

void spurs_owed_bits_add(uint32_t object, uint32_t bits) {
  if (!object) return;
  park_tables& t = park();
  std::lock_guard<std::mutex> g(t.owed_lock);
  owed_row* free = nullptr;
  for (owed_row& r : t.owed) {
    uint32_t o = r.object.load(std::memory_order_relaxed);
    if (o == object) {
      r.bits.fetch_or(bits, std::memory_order_relaxed);
      return;
    }
    // The first free row is only noted, as a later row may already hold this object and must then
    // be merged into.
    if (!o && !free) free = &r;
  }
  // With no free row the bits are dropped.
  if (!free) return;
  free->bits.store(bits, std::memory_order_relaxed);
  free->object.store(object, std::memory_order_relaxed);
}

// Takes all bits gathered for the object since the last call and frees its row; the lock keeps an
// add from slipping in between the two.
uint32_t spurs_owed_bits_take(uint32_t object) {
  if (!object) return 0;
  park_tables& t = park();
  std::lock_guard<std::mutex> g(t.owed_lock);
  for (owed_row& r : t.owed)
    if (r.object.load(std::memory_order_relaxed) == object) {
      uint32_t bits = r.bits.load(std::memory_order_relaxed);
      r.object.store(0, std::memory_order_relaxed);
      r.bits.store(0, std::memory_order_relaxed);
      return bits;
    }
  return 0;
}

void spu_deliver_owed_bits(uint32_t object) {
  // With the switch off, the owed bits are left in their table.
  if (!sw_obj_deliver.get() || !object) return;
  uint32_t bits = spurs_owed_bits_take(object) & 0xFFFF;
  // 80 bytes cover what is written: 16 halfwords starting at offset 48 end at 80.
  if (!bits || !guest_range_ok(object, 80)) return;
  guest_write16(object, uint16_t(bits));
  for (uint32_t i = 0; i < 16; i++) guest_write16(object + 48 + 2 * i, uint16_t(bits));
  static report_cap cap{8};
  if (cap.take()) std::fprintf(stderr, "[spu] delivered owed bits=0x%04X to object 0x%08X \n", bits, object);
}

void spurs_ef_stats_flush() {
  ef_stats& s = estats();
  std::lock_guard<std::mutex> g(s.lock);
  // Prints the unfinished window and starts a new one.
  ef_stats_print_locked(s, host_tick_ms());
}

void spurs_event_flag_reset_for_tests() {
  slot_table& st = slots();
  {
    std::lock_guard<std::mutex> g(st.claim);
    // Only the keys are cleared; locks and condition variables stay. Nothing here waits for users
    // of the tables, so no other thread may be working with them.
    for (sync_slot& s : st.slots) s.flag.store(0);
  }
  park_tables& t = park();
  for (parked_row& r : t.parked) r.key.store(0), r.object.store(0);
  t.parked_high.store(0);
  t.parked_count.store(0);
  for (owed_row& r : t.owed) r.object.store(0), r.bits.store(0);
  for (auto& r : t.pending) r.store(0);
}

// ---- handlers ----

uint64_t cellSpursEventFlagInitialize(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
  return flag_initialize(u32(r3), u32(r4), u32(r5), u32(r6));
}
TW_HLE_MAIN(cellSpursEventFlagInitialize, cellSpursEventFlagInitialize);

// Takes one argument more than the public call: the first is ignored and the rest are shifted by
// one register.
uint64_t _cellSpursEventFlagInitialize(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t,
                                       uint64_t, uint64_t) {
  std::printf("[cellSpurs] _EventFlagInitialize(clearMode=%u, dir=%u)\n", u32(r6), u32(r7));
  if (!u32(r5)) return err(kTaskErrNull);
  return flag_initialize(u32(r4), u32(r5), u32(r6), u32(r7));
}
TW_HLE_MAIN(_cellSpursEventFlagInitialize, _cellSpursEventFlagInitialize);

// Checks the pointer, logs and answers success. PPU waits in this code sleep on the flag's sync
// slot, so no event queue takes part in them.
uint64_t cellSpursEventFlagAttachLv2EventQueue(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
  if (!u32(r3)) return err(kTaskErrNull);
  std::printf("[cellSpurs] EventFlagAttachLv2EventQueue()\n");
  return 0;
}
TW_HLE_MAIN(cellSpursEventFlagAttachLv2EventQueue, cellSpursEventFlagAttachLv2EventQueue);

uint64_t cellSpursEventFlagDetachLv2EventQueue(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
  if (!u32(r3)) return err(kTaskErrNull);
  std::printf("[cellSpurs] EventFlagDetachLv2EventQueue()\n");
  return 0;
}
TW_HLE_MAIN(cellSpursEventFlagDetachLv2EventQueue, cellSpursEventFlagDetachLv2EventQueue);

uint64_t cellSpursEventFlagSet(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  uint32_t flag = u32(r3);
  uint16_t bits = uint16_t(r4);
  if (!flag) return err(kTaskErrNull);
  if (!flag_ok(flag)) return err(kTaskErrBounds);
  sync_slot* s = slot_auto(flag);
  if (!s) return err(kTaskErrNoInit);
  static std::atomic<uint32_t> calls{0};
  uint32_t n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  // Logs the first 40 calls and then every 1000th. The fields are read before the slot lock is
  // taken, so they may differ from what the delivery sees.
  if (n <= 40 || n % 1000 == 0)
    std::fprintf(stderr,
                 "[cellSpurs] EventFlagSet#%u flagEA=0x%08X bits=0x%04X events=0x%04X used=0x%04X pend=0x%04X "
                 "mode=0x%04X\n",
                 n, flag, bits, g16(flag + kEvents), g16(flag + kUsed), g16(flag + kPend), g16(flag + kMode));
  // Held over both the delivery and the notify, so a waiter either sees the new bits in its check
  // or is asleep in time to be woken.
  std::lock_guard<std::mutex> g(s->lock);
  spurs_eventflag_deliver(flag, bits);
  s->cv.notify_all();
  return 0;
}
TW_HLE_MAIN(cellSpursEventFlagSet, cellSpursEventFlagSet);

uint64_t cellSpursEventFlagWait(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  return flag_wait(u32(r3), u32(r4), u32(r5), true);
}
TW_HLE_MAIN(cellSpursEventFlagWait, cellSpursEventFlagWait);

uint64_t cellSpursEventFlagTryWait(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  return flag_wait(u32(r3), u32(r4), u32(r5), false);
}
TW_HLE_MAIN(cellSpursEventFlagTryWait, cellSpursEventFlagTryWait);

uint64_t cellSpursEventFlagClear(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  uint32_t flag = u32(r3);
  if (!flag) return err(kTaskErrNull);
  if (!flag_ok(flag)) return err(kTaskErrBounds);
  sync_slot* s = slot_auto(flag);
  if (!s) return err(kTaskErrNoInit);
  std::lock_guard<std::mutex> g(s->lock);
  guest_store_lock();
  // No notify follows, since removing bits cannot satisfy a waiter.
  put16_locked(flag + kEvents, uint16_t(g16(flag + kEvents) & ~uint16_t(r4)));
  notify_range_locked(flag, 2);
  guest_store_unlock();
  return 0;
}
TW_HLE_MAIN(cellSpursEventFlagClear, cellSpursEventFlagClear);

uint64_t cellSpursEventFlagGetDirection(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
  uint32_t flag = u32(r3), out = u32(r4);
  if (!flag || !out) return err(kTaskErrNull);
  if (!flag_ok(flag) || !guest_range_ok(out, 4)) return err(kTaskErrBounds);
  // The field is one byte in the flag, but the result is a full 32-bit word.
  guest_write32(out, g8(flag + kDirection));
  return 0;
}
TW_HLE_MAIN(cellSpursEventFlagGetDirection, cellSpursEventFlagGetDirection);

uint64_t _cellSpursSendSignal(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t taskset = u32(r3), id = u32(r4);
  std::printf("[cellSpurs] _SendSignal(taskset=0x%08X id=%u)\n", taskset, id);
  // A null or out-of-range taskset is ignored, and the answer is still 0.
  if (taskset && guest_range_ok(taskset, 0x80)) spu_task_signal(taskset, id);
  return 0;
}
TW_HLE_MAIN(_cellSpursSendSignal, _cellSpursSendSignal);

uint64_t _cellSpursQueueInitialize(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                   uint64_t r9, uint64_t) {
  return queue_initialize(u32(r4), u32(r5), u32(r6), u32(r7), u32(r8), u32(r9), false);
}
TW_HLE_MAIN(_cellSpursQueueInitialize, _cellSpursQueueInitialize);

// Here the owner comes in the first register, one earlier than in _cellSpursQueueInitialize.
uint64_t _cellSpursLFQueueInitialize(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                     uint64_t, uint64_t) {
  return queue_initialize(u32(r3), u32(r4), u32(r5), u32(r6), u32(r7), u32(r8), true);
}
TW_HLE_MAIN(_cellSpursLFQueueInitialize, _cellSpursLFQueueInitialize);

uint64_t cellSpursQueueSize(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t queue = u32(r3), out = u32(r4);
  if (!queue || !out) return err(kTaskErrNull);
  if (queue & 127) return err(kTaskErrAlign);
  if (!guest_range_ok(queue, 128) || !guest_range_ok(out, 4)) return err(kTaskErrBounds);
  uint32_t mod = g32(queue + kModulus);
  if (!mod || (mod & 0x80000000u)) return err(kTaskErrInval);
  uint32_t pop = position(g32(queue + kPop)), push = position(g32(queue + kPush));
  // Positions run from 0 to twice the modulus, so that full and empty differ: equal means empty, a
  // modulus apart means full. With modulus 4, pop 6 and push 1, the size is 1 - 6 + 8 = 3.
  uint32_t size = push - pop + (push < pop ? 2 * mod : 0);
  guest_write32(out, size);
  static std::atomic<uint32_t> calls{0};
  uint32_t n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= 8 || (n <= 64 && size))
    std::printf("[cellSpurs] QueueSize(q=0x%08X) -> %u (pop=%d push=%d mod=%d)\n", queue, size, int(pop), int(push),
                int(mod));
  return 0;
}
TW_HLE_MAIN(cellSpursQueueSize, cellSpursQueueSize);

uint64_t cellSpursQueuePushBody(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  uint32_t queue = u32(r3), data = u32(r4);
  if (!sw_queue_push.get()) {
    static report_cap cap{9};
    if (uint32_t n = cap.take_n()) {
      if (n <= 8) std::printf("[cellSpurs] QueuePushBody(q=0x%08X data=0x%08X blocking=%u)\n", queue, data, u32(r5));
      else std::printf("[cellSpurs] QueuePushBody further logs suppressed\n");
    }
    return 0;
  }
  if (!queue || !data) return err(kTaskErrNull);
  if (!guest_range_ok(queue, 128)) return err(kTaskErrBounds);
  // The queue line is read and written as one step, since pushes come from several threads.
  static std::mutex push_lock;
  std::lock_guard<std::mutex> g(push_lock);
  uint32_t size = g32(queue + kElemSize), depth = g32(queue + kDepth);
  uint32_t buffer = uint32_t(g64(queue + kBuffer));
  if (!size || !depth || !buffer) return err(kTaskErrInval);
  uint32_t mod = g32(queue + kModulus);
  // An unusable modulus falls back to the depth here, where cellSpursQueueSize answers an error.
  if (!mod || (mod & 0x80000000u)) mod = depth;
  uint64_t push = position(g32(queue + kPush)), pop = position(g32(queue + kPop));
  uint64_t used = push >= pop ? push - pop : push + 2 * uint64_t(mod) - pop;
  // A full queue is reported as busy at once, before anything is written.
  if (used >= mod) return err(kTaskErrBusy);
  // Both halves of the position range map to the same elements: with modulus 4, push 1 and push 5
  // both give slot 1.
  uint64_t slot = push % mod, at = uint64_t(buffer) + uint64_t(size) * slot;
  // The buffer is checked for modulus elements, not depth, because the slot can reach the modulus
  // less one.
  if (!guest_range_ok(data, size) || !guest_range_ok(buffer, uint64_t(size) * mod)) return err(kTaskErrBounds);
  std::vector<uint8_t> tmp(size);
  guest_read_bytes(data, tmp.data(), size);
  guest_write_bytes(uint32_t(at), tmp.data(), size);
  // Wraps at twice the modulus: with modulus 4, position 7 is followed by 0.
  uint32_t next = uint32_t((push + 1) % (2 * uint64_t(mod)));
  uint32_t owner = uint32_t(g64(queue + kOwner));
  uint32_t woke = 0, waiters = 0;
  // The element is already in the buffer at this point; publishing the position first would let a
  // consumer read a slot not yet filled.
  guest_store_lock();
  put32_locked(queue + kPush, next);
  waiters = g8(queue + kWaiters);
  // The waiter count is followed by room for three task ids, so a count outside 1 to 3 wakes
  // nobody.
  bool wake = owner && waiters >= 1 && waiters <= 3;
  if (wake) {
    // The first id is woken and the others move up: a count of 2 with ids 5, 9 wakes 5 and leaves
    // a count of 1 with id 9.
    woke = g8(queue + kWaiters + 1);
    put8_locked(queue + kWaiters + 1, g8(queue + kWaiters + 2));
    put8_locked(queue + kWaiters + 2, g8(queue + kWaiters + 3));
    put8_locked(queue + kWaiters + 3, 0);
    put8_locked(queue + kWaiters, uint8_t(waiters - 1));
  }
  notify_range_locked(queue, 128);
  guest_store_unlock();
  // Sent after the coherence lock is released, as the lock order demands.
  if (wake) spu_task_signal(owner, woke);
  static std::atomic<uint32_t> calls{0};
  uint32_t n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= 16)
    std::printf("[cellSpurs] QueuePush#%d q=0x%08X slot=%u (cur=%u->%u) buf=0x%08X+0x%X size=%u depth=%u waiters=%u "
                "woke=%d sync=%d/%d tail=%d->%d taskset=0x%08X\n",
                int(n), queue, uint32_t(slot), uint32_t(push), next, buffer, uint32_t(uint64_t(size) * slot), size,
                depth, waiters, wake ? int(woke) : -1, int(pop), int(push), int(push), int(next), owner);
  return 0;
}
TW_HLE_MAIN(cellSpursQueuePushBody, cellSpursQueuePushBody);

uint64_t cellSpursQueueClear(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  static report_cap cap{8};
  if (cap.take()) std::printf("[cellSpurs] QueueClear(q=0x%08X)\n", u32(r3));
  return 0;
}
TW_HLE_MAIN(cellSpursQueueClear, cellSpursQueueClear);

uint64_t cellSpursQueueAttachLv2EventQueue(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
  static report_cap cap{8};
  if (cap.take()) std::printf("[cellSpurs] QueueAttachLv2EventQueue(q=0x%08X)\n", u32(r3));
  return 0;
}
TW_HLE_MAIN(cellSpursQueueAttachLv2EventQueue, cellSpursQueueAttachLv2EventQueue);

uint64_t cellSpursLFQueueAttachLv2EventQueue(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t) {
  static report_cap cap{8};
  if (cap.take()) std::printf("[cellSpurs] LFQueueAttachLv2EventQueue(q=0x%08X)\n", u32(r3));
  return 0;
}
TW_HLE_MAIN(cellSpursLFQueueAttachLv2EventQueue, cellSpursLFQueueAttachLv2EventQueue);
