// cellSync: the mutex, barrier, rwm, queue and lock-free queue over guest records.
// The mutex and queue are shared with SPU code, so their words change under the
// coherence lock with a report of the written line; the others use host atomics.
#include <atomic>
#include <cstdio>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/report.h"
#include "core/resv.h"
#include "core/syscall.h"
#include "host/thread.h"
#include "kernel/guest_copy.h"

namespace {
// Runs the guest's synchronisation calls directly on records in guest memory, so the state lives
// in the record and not in a host table. Mutex and queue words are big-endian and change between
// guest_store_lock and guest_store_unlock; barrier, rwm and lock-free queue words are host-order
// atomics. Blocking calls poll the record and yield the host thread now and then, while the Try
// forms answer with an error code instead of waiting for the state to change. Queue elements are
// copied outside the coherence lock, with a flag in the record keeping the slot claimed meanwhile.
constexpr uint32_t kBusy = 0x8041010A, kBadValue = 0x80410102, kAlign = 0x80410110, kNull = 0x80410111,
                   kFull = 0x80410112, kEmpty = 0x80410113;

uint64_t err(uint32_t c) { return lv2_err(c); }

// ---- words shared with SPU code: big-endian, updated under the coherence lock ----

// Polled by waiters while other threads update it: an atomic load.
uint32_t be_load(uint32_t ea) {
  // The acquire load pairs with the unlocking store, so a waiter that sees its turn also sees what
  // the previous holder wrote.
  return __builtin_bswap32(__atomic_load_n(reinterpret_cast<uint32_t*>(vm_base + ea), __ATOMIC_ACQUIRE));
}
// The caller holds the coherence lock and reports the line itself, once all the words it changes
// are stored.
void be_store_locked(uint32_t ea, uint32_t v) {
  uint32_t s = __builtin_bswap32(v);
  __atomic_store_n(reinterpret_cast<uint32_t*>(vm_base + ea), s, __ATOMIC_SEQ_CST);
}
// Called after the store and still inside the coherence lock, so no other holder of that lock can
// come between the change and its report.
void report_line_locked(uint32_t ea) {
  if (resv_line_test(ea)) resv_notify_write(ea);
}

// Compare-and-swap of a big-endian word inside the coherence lock; fn answers the new
// value, or false to leave the word alone. Answers whether the word was changed.
template <typename F>
bool locked_update(uint32_t ea, F fn) {
  // The exchange can still fail inside the lock if a writer that does not take the lock changes
  // the word after the load. The lock is then dropped and fn runs again on the new value, so fn
  // must work out its whole result afresh on each call.
  for (;;) {
    guest_store_lock();
    uint32_t* p = reinterpret_cast<uint32_t*>(vm_base + ea);
    uint32_t raw = __atomic_load_n(p, __ATOMIC_SEQ_CST);
    uint32_t next;
    if (!fn(__builtin_bswap32(raw), &next)) {
      guest_store_unlock();
      return false;
    }
    bool ok = __atomic_compare_exchange_n(p, &raw, __builtin_bswap32(next), false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST);
    if (ok) report_line_locked(ea);
    guest_store_unlock();
    if (ok) return true;
  }
}

// ---- host-order records: plain host atomics on the guest words ----

std::atomic_ref<uint32_t> host_word(uint32_t ea) {
  // std::atomic_ref needs a 4-byte aligned word, which aligned_record checks before the handlers
  // get here. The value is not swapped: a count of 1 lies in memory as the bytes 01 00 00 00.
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(vm_base + ea));
}
bool aligned_record(uint32_t ea, uint32_t n) { return (ea & 3) == 0 && guest_range_ok(ea, n); }

// The counter belongs to the caller and lasts through its whole wait. With every = 1000, the
// 1000th call yields and starts the count again, which lets the thread being waited for run when
// host cores are short.
void spin_pause(uint32_t* polls, uint32_t every) {
  if (++*polls >= every) {
    *polls = 0;
    host_thread_yield();
  }
}

bool sync_trace() {
  static env_cached_flag f{"SYNC_TRACE", 0};
  return f.get();
}
// Guest address, in hex, of the one mutex word to log; 0 turns the log off.
uint32_t sync_watch() {
  static const env_cached<uint32_t> w{[] { return uint32_t(env_hex("SYNC_WATCH", 0)); }};
  return w.get();
}
void watch_line(const char* op, uint32_t ea) {
  if (!sync_watch() || ea != sync_watch()) return;
  // Each kind of operation has its own cap, so a busy stream of locks cannot use up the lines
  // meant for unlocks.
  static report_cap caps[4] = {report_cap{400}, report_cap{400}, report_cap{400}, report_cap{400}};
  // The first letter picks the cap: INIT 0, LOCK 1, TRYLOCK 2, UNLOCK 3.
  int i = op[0] == 'I' ? 0 : op[0] == 'L' ? 1 : op[0] == 'T' ? 2 : 3;
  if (caps[i].take())
    std::fprintf(stderr, "[SYNCW] %s ea=0x%08X word=%08X tid=%lu\n", op, ea, be_load(ea),
                 (unsigned long)host_thread_id());
}
}  // namespace

// ---- mutex ----

uint64_t cellSyncMutexInitialize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  uint32_t m = uint32_t(r3);
  if (!m) return err(kNull);
  if (!aligned_record(m, 4)) return err(kAlign);
  // Both halves become 0, so the ticket served equals the next ticket and the mutex is free. The
  // comma expression stores the value and then answers true.
  locked_update(m, [](uint32_t, uint32_t* n) { return *n = 0, true; });
  watch_line("INIT", m);
  return 0;
}

// A ticket lock in one word: the high half is the ticket being served, the low half the next one
// to give out. From 0x00030005 the caller takes ticket 5, leaves 0x00030006 and waits for two
// unlocks. Waiters are therefore served in the order they came.
uint64_t cellSyncMutexLock(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t m = uint32_t(r3);
  if (!m) return err(kNull);
  if (!aligned_record(m, 4)) return err(kAlign);
  uint32_t ticket = 0;
  locked_update(m, [&](uint32_t w, uint32_t* n) {
    // Set again on each try, so the ticket kept is the one from the exchange that succeeded. The
    // next ticket is masked to 16 bits: 0xFFFF goes to 0 without a carry into the half being
    // served.
    ticket = w & 0xFFFF;
    *n = (w & 0xFFFF0000u) | ((w + 1) & 0xFFFF);
    return true;
  });
  watch_line("LOCK", m);
  if (sync_trace())
    std::fprintf(stderr, "[SYNC] LOCK    ea=0x%08X tid=%lu ticket=%u\n", m, (unsigned long)host_thread_id(), ticket);
  uint32_t polls = 0;
  // Tested for equality and not for order, since both halves wrap at 16 bits.
  while ((be_load(m) >> 16) != ticket) {
    __builtin_ia32_pause();
    spin_pause(&polls, 1001);
  }
  return 0;
}

// Takes a ticket only if it would be served at once. There is no retry: an exchange that loses to
// another writer is answered as busy too.
uint64_t cellSyncMutexTryLock(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t m = uint32_t(r3);
  if (!m) return err(kNull);
  if (!aligned_record(m, 4)) return err(kAlign);
  guest_store_lock();
  uint32_t* p = reinterpret_cast<uint32_t*>(vm_base + m);
  uint32_t raw = __atomic_load_n(p, __ATOMIC_SEQ_CST), w = __builtin_bswap32(raw);
  bool ok = false;
  // Equal halves mean no holder and no waiter: 0x00050005 is free and becomes 0x00050006.
  if ((w >> 16) == (w & 0xFFFF)) {
    uint32_t n = (w & 0xFFFF0000u) | ((w + 1) & 0xFFFF);
    ok = __atomic_compare_exchange_n(p, &raw, __builtin_bswap32(n), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (ok) report_line_locked(m);
  }
  guest_store_unlock();
  watch_line("TRYLOCK", m);
  if (!ok) return err(kBusy);
  if (sync_trace()) std::fprintf(stderr, "[SYNC] TRYLOCK ea=0x%08X tid=%lu OK\n", m, (unsigned long)host_thread_id());
  return 0;
}

uint64_t cellSyncMutexUnlock(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t m = uint32_t(r3);
  if (!m) return err(kNull);
  if (!aligned_record(m, 4)) return err(kAlign);
  // Serves the next ticket: 0x00030006 becomes 0x00040006. The low half is kept from the current
  // word because other threads may have drawn tickets while the mutex was held. When the high half
  // is 0xFFFF the carry falls off the top of the 32-bit word and it becomes 0.
  locked_update(m, [](uint32_t w, uint32_t* n) { return *n = ((w + 0x10000u) & 0xFFFF0000u) | (w & 0xFFFF), true; });
  watch_line("UNLOCK", m);
  if (sync_trace()) std::fprintf(stderr, "[SYNC] UNLOCK  ea=0x%08X tid=%lu\n", m, (unsigned long)host_thread_id());
  return 0;
}

// ---- barrier: {arrived, total, generation}, host order ----

uint64_t cellSyncBarrierInitialize(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  uint32_t b = uint32_t(r3);
  if (!b) return err(kNull);
  // Only the low 16 bits count, so 0x10000 is refused as zero. This is tested before alignment, so
  // a record wrong in both ways gets kBadValue.
  if ((r4 & 0xFFFF) == 0) return err(kBadValue);
  if (!aligned_record(b, 12)) return err(kAlign);
  host_word(b).store(0);
  host_word(b + 4).store(uint32_t(r4 & 0xFFFF));
  host_word(b + 8).store(0);
  return 0;
}

uint64_t cellSyncBarrierNotify(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t b = uint32_t(r3);
  if (!b) return err(kNull);
  if (!aligned_record(b, 12)) return err(kAlign);
  // fetch_add answers the value before the addition, so the 1 makes it this caller's own place:
  // with a total of 3, the third notify gets 3.
  uint32_t now = host_word(b).fetch_add(1) + 1;
  if (now >= host_word(b + 4).load()) {
    // The count is reset before the generation moves on, because the generation is what releases
    // the waiters, who may begin the next round at once.
    host_word(b).store(0);
    host_word(b + 8).fetch_add(1);
  }
  return 0;
}

uint64_t cellSyncBarrierWait(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t b = uint32_t(r3);
  if (!b) return err(kNull);
  if (!aligned_record(b, 12)) return err(kAlign);
  uint32_t gen = host_word(b + 8).load(), polls = 0;
  while (host_word(b + 8).load() == gen) spin_pause(&polls, 1000);
  return 0;
}

uint64_t cellSyncBarrierTryWait(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t b = uint32_t(r3);
  if (!b) return err(kNull);
  if (!aligned_record(b, 12)) return err(kAlign);
  return host_word(b).load() != 0 ? err(kBusy) : 0;
}

// ---- rwm: {readers, writer, size, -, buffer}, host order. The buffer is kept as a
// guest address (never a host address in guest-writable memory) and every copy is
// bounded by the guest space. ----

namespace {
// Holds only the guest address, so each accessor reads the record anew. The flag and the reader
// count work together: a writer sets its flag and then looks at the readers, a reader counts
// itself and then looks at the flag.
struct rwm_view {
  uint32_t ea;
  std::atomic_ref<uint32_t> readers() { return host_word(ea); }
  std::atomic_ref<uint32_t> writer() { return host_word(ea + 4); }
  uint32_t size() { return host_word(ea + 8).load(); }
  uint32_t buffer() { return host_word(ea + 16).load(); }
};
}  // namespace

uint64_t cellSyncRwmInitialize(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  uint32_t r = uint32_t(r3), buf = uint32_t(r4), size = uint32_t(r5);
  if (!r || !buf) return err(kNull);
  if (!size) return err(kBadValue);
  if (!aligned_record(r, 24)) return err(kAlign);
  // Refuses a buffer that does not fit in guest space before anything is written to the record.
  if (!guest_range_ok(buf, size)) return err(kBadValue);
  rwm_view v{r};
  v.readers().store(0);
  v.writer().store(0);
  host_word(r + 8).store(size);
  host_word(r + 16).store(buf);
  host_word(r + 20).store(0);
  return 0;
}

uint64_t cellSyncRwmRead(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t r = uint32_t(r3), dst = uint32_t(r4);
  if (!r || !dst) return err(kNull);
  if (!aligned_record(r, 24)) return err(kAlign);
  rwm_view v{r};
  uint32_t polls = 0;
  while (v.writer().load()) spin_pause(&polls, 1000);
  // The reader counts itself first and then looks at the writer flag again. Both sides use
  // sequentially consistent atomics, so of a reader and a writer arriving together at least one
  // sees the other.
  v.readers().fetch_add(1);
  while (v.writer().load()) {
    // Backs out while a writer is in, or that writer would wait for ever for the readers to reach
    // zero while this reader waited for the writer.
    v.readers().fetch_sub(1);
    while (v.writer().load()) spin_pause(&polls, 1000);
    v.readers().fetch_add(1);
  }
  bool ok = guest_copy(dst, v.buffer(), v.size());
  // Dropped before the result is answered, so a failed copy does not leave a reader behind that
  // blocks writers.
  v.readers().fetch_sub(1);
  return ok ? 0 : err(kBadValue);
}

uint64_t cellSyncRwmTryRead(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t r = uint32_t(r3), dst = uint32_t(r4);
  if (!r || !dst) return err(kNull);
  if (!aligned_record(r, 24)) return err(kAlign);
  rwm_view v{r};
  // This first look avoids touching the count when a writer is already in; the second look, after
  // counting in, catches a writer that came in between.
  if (v.writer().load()) return err(kBusy);
  v.readers().fetch_add(1);
  uint64_t res = 0;
  if (v.writer().load()) res = err(kBusy);
  else if (!guest_copy(dst, v.buffer(), v.size())) res = err(kBadValue);
  // Reached on success, on busy and on a failed copy alike, so the addition above is always
  // undone.
  v.readers().fetch_sub(1);
  return res;
}

uint64_t cellSyncRwmWrite(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t r = uint32_t(r3), src = uint32_t(r4);
  if (!r || !src) return err(kNull);
  if (!aligned_record(r, 24)) return err(kAlign);
  rwm_view v{r};
  uint32_t polls = 0, zero = 0;
  // The weak form may fail without cause, which the loop absorbs. The Try form uses the strong
  // one, so its busy answer means a writer was really seen.
  while (!v.writer().compare_exchange_weak(zero, 1)) {
    // A failed exchange writes the value it found into zero. Left at 1, the next try would expect
    // 1 and succeed while another writer still holds the flag.
    zero = 0;
    spin_pause(&polls, 1000);
  }
  while (int32_t(v.readers().load()) > 0) spin_pause(&polls, 1000);
  // With the flag set and the readers drained, later readers wait or back out, so nobody going
  // through these calls reads the buffer during the copy.
  bool ok = guest_copy(v.buffer(), src, v.size());
  v.writer().exchange(0);
  return ok ? 0 : err(kBadValue);
}

uint64_t cellSyncRwmTryWrite(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t r = uint32_t(r3), src = uint32_t(r4);
  if (!r || !src) return err(kNull);
  if (!aligned_record(r, 24)) return err(kAlign);
  rwm_view v{r};
  uint32_t zero = 0;
  if (!v.writer().compare_exchange_strong(zero, 1)) return err(kBusy);
  uint64_t res = 0;
  // Compared as signed: a count of 0xFFFFFFFF is -1 and does not hold the writer up.
  if (int32_t(v.readers().load()) > 0) res = err(kBusy);
  else if (!guest_copy(v.buffer(), src, v.size())) res = err(kBadValue);
  // The flag is cleared on the busy path as well, or both readers and writers would be shut out
  // from then on.
  v.writer().store(0);
  return res;
}

// ---- queue: the platform's big-endian 32-byte record ----

namespace {
// A host-order copy of the first two words. The write position is the slot of the next push, and
// the oldest element lies count slots behind it. A flag is nonzero while an element is being
// copied out of or into the buffer.
struct queue_state {
  uint32_t w0, w1;  // {pop flag:8, write position:24}, {push flag:8, count:24}
};
// The two words are loaded one after the other, so they belong together only when read under the
// coherence lock.
queue_state queue_read(uint32_t q) { return {be_load(q), be_load(q + 4)}; }
// Both words are stored before the one report, so whoever it reaches finds the new pair.
void queue_write_locked(uint32_t q, queue_state s) {
  be_store_locked(q, s.w0);
  be_store_locked(q + 4, s.w1);
  report_line_locked(q);
}
uint32_t q_size(uint32_t q) { return be_load(q + 8); }
uint32_t q_depth(uint32_t q) { return be_load(q + 12); }
// The field is 64 bits wide, and its low half is the guest address.
uint32_t q_buffer(uint32_t q) { return uint32_t(guest_read64(q + 16)); }

// Guest-controlled size and depth: the slot must lie inside the guest space. The
// record is read once, so the bounds checked are the bounds copied.
bool slot_ok(uint32_t q, uint32_t index, uint32_t* slot, uint32_t* size_out) {
  // Widened to 64 bits so the product cannot wrap: index 0x10000 times size 0x10000 is already
  // past 32 bits.
  uint64_t size = q_size(q), depth = q_depth(q), buf = q_buffer(q);
  // The index comes from a 24-bit field in guest memory, so it may lie outside the depth.
  if (!depth || index >= depth) return false;
  uint64_t addr = buf + uint64_t(index) * size;
  if (!guest_range_ok(addr, size)) return false;
  *slot = uint32_t(addr);
  *size_out = uint32_t(size);
  return true;
}

bool qtrace() {
  static env_cached_flag f{"SYNC_QTRACE", 0};
  return f.get();
}

// Works in three steps: claims the oldest element by setting the pop flag under the lock, copies
// it with the lock released, then clears the flag under the lock. Peek differs only in leaving the
// count as it is.
uint64_t queue_try_pop(uint32_t q, uint32_t dst, bool pop) {
  if (!q || !dst) return err(kNull);
  if (!aligned_record(q, 32)) return err(kAlign);
  // Read once into a local, so the zero test below still holds when depth becomes the divisor.
  uint32_t depth = q_depth(q);
  if (!depth) return err(kBadValue);
  guest_store_lock();
  queue_state s = queue_read(q);
  uint32_t count = s.w1 & 0xFFFFFF, pushing = s.w1 >> 24;
  // A push raises the count before its data is in place, so the element being pushed is left out.
  // With count 1 and the push flag set there is nothing ready yet; with count 2 the oldest is
  // ready. An empty queue is also answered as busy, which is what makes the blocking pop wait.
  if ((s.w0 >> 24) || pushing >= count) {
    guest_store_unlock();
    return err(kBusy);
  }
  uint32_t wpos = s.w0 & 0xFFFFFF;
  // With depth 4, write position 1 and count 3, the oldest element is in slot (4 + 1 - 3) % 4 = 2,
  // followed by slots 3 and 0.
  uint32_t r = uint32_t((uint64_t(depth) + wpos - count) % depth);
  s.w0 |= 0x01000000u;
  // The count falls before the data is copied out; the pop flag keeps the slot reserved, since a
  // push counts it as one more used slot.
  if (pop) s.w1 = (s.w1 & 0xFF000000u) | ((count - 1) & 0xFFFFFF);
  queue_write_locked(q, s);
  guest_store_unlock();
  uint32_t slot = 0, size = 0;
  bool ok = slot_ok(q, r, &slot, &size) && guest_copy(dst, slot, size);
  if (qtrace()) std::fprintf(stderr, "[SYNCQ] %s q=0x%08X pos=%u\n", pop ? "pop " : "peek", q, r);
  guest_store_lock();
  // Read again because a push may have moved the position and the count during the copy. Writing
  // back the earlier state would lose that push.
  s = queue_read(q);
  s.w0 &= 0x00FFFFFFu;
  queue_write_locked(q, s);
  guest_store_unlock();
  // The flag is cleared before a failed copy is reported, or later pops would find the queue busy
  // for ever.
  return ok ? 0 : err(kBadValue);
}

// Turns a Try call into a blocking one. Only busy is repeated; success and the other errors go
// straight back, so a bad pointer does not loop. After 101 busy answers in a row it yields and
// counts anew.
template <typename F>
uint64_t until_not_busy(F f) {
  uint32_t busy = 0;
  for (;;) {
    uint64_t r = f();
    if (r != err(kBusy)) return r;
    if (++busy >= 101) {
      busy = 0;
      host_thread_yield();
    }
  }
}
}  // namespace

uint64_t cellSyncQueueInitialize(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  uint32_t q = uint32_t(r3), buf = uint32_t(r4), size = uint32_t(r5), depth = uint32_t(r6);
  // A null buffer is accepted only when the element size is 0.
  if (!q || (size && !buf)) return err(kNull);
  if (size % 16 || !depth) return err(kBadValue);
  if (buf % 16 || q % 32) return err(kAlign);
  // The product is taken in 64 bits, so a large size and depth cannot wrap to a small range that
  // passes.
  if (!guest_range_ok(q, 32) || !guest_range_ok(buf, uint64_t(size) * depth)) return err(kBadValue);
  guest_write32(q + 8, size);
  guest_write32(q + 12, depth);
  guest_write64(q + 16, buf);
  guest_write64(q + 24, 0);
  // Position, count and both flags become zero, which is an empty queue with no copy under way.
  guest_write64(q, 0);
  if (qtrace()) std::fprintf(stderr, "[SYNCQ] init q=0x%08X buf=0x%08X size=%u depth=%u\n", q, buf, size, depth);
  return 0;
}

// The mirror of queue_try_pop: claims the slot at the write position under the lock, copies the
// element in with the lock released, then clears the push flag. One push and one pop can copy at
// the same time, since each has its own flag.
uint64_t cellSyncQueueTryPush(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t q = uint32_t(r3), src = uint32_t(r4);
  if (!q || !src) return err(kNull);
  if (!aligned_record(q, 32)) return err(kAlign);
  uint32_t depth = q_depth(q);
  if (!depth) return err(kBadValue);
  guest_store_lock();
  queue_state s = queue_read(q);
  uint32_t count = s.w1 & 0xFFFFFF;
  // A pop under way has already lowered the count but is still reading its slot, so its flag is
  // added back: with depth 4, count 3 and the pop flag set, 1 + 3 reaches 4 and the push must
  // wait. A full queue is answered as busy too.
  if ((s.w1 >> 24) || (s.w0 >> 24) + count >= depth) {
    guest_store_unlock();
    return err(kBusy);
  }
  uint32_t p = s.w0 & 0xFFFFFF;
  // Wraps at the end of the buffer: at depth 4, position 3 is followed by 0.
  uint32_t np = p + 1 == depth ? 0 : p + 1;
  s.w0 = (s.w0 & 0xFF000000u) | np;
  // The new count and the push flag go out in the same word, so a pop never sees the element
  // counted without also seeing that it is unfinished.
  s.w1 = 0x01000000u | ((count + 1) & 0xFFFFFF);
  queue_write_locked(q, s);
  guest_store_unlock();
  uint32_t slot = 0, size = 0;
  bool ok = slot_ok(q, p, &slot, &size) && guest_copy(slot, src, size);
  if (qtrace()) std::fprintf(stderr, "[SYNCQ] push q=0x%08X pos=%u\n", q, p);
  guest_store_lock();
  // Read again because a pop may have lowered the count or changed its flag during the copy.
  s = queue_read(q);
  s.w1 &= 0x00FFFFFFu;
  queue_write_locked(q, s);
  guest_store_unlock();
  return ok ? 0 : err(kBadValue);
}

// Waits both for room in a full queue and for another push to finish, as the Try form answers busy
// for either.
uint64_t cellSyncQueuePush(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return until_not_busy([&] { return cellSyncQueueTryPush(r3, r4, 0, 0, 0, 0, 0, 0); });
}
uint64_t cellSyncQueueTryPop(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return queue_try_pop(uint32_t(r3), uint32_t(r4), true);
}
uint64_t cellSyncQueuePop(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return until_not_busy([&] { return queue_try_pop(uint32_t(r3), uint32_t(r4), true); });
}
// Blocks like a pop until an element is ready. It holds the pop flag while copying, so a pop and a
// peek exclude each other.
uint64_t cellSyncQueuePeek(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return until_not_busy([&] { return queue_try_pop(uint32_t(r3), uint32_t(r4), false); });
}

uint64_t cellSyncQueueSize(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t q = uint32_t(r3), out = uint32_t(r4);
  if (!q || !out) return err(kNull);
  // The atomic load needs an aligned word; other addresses take the plain guest read. The count
  // includes an element that a push is still copying in.
  uint32_t w = (q & 3) == 0 ? be_load(q + 4) : guest_read32(q + 4);
  guest_write32(out, w & 0xFFFFFF);
  return 0;
}

// Takes the pop flag and then the push flag, waiting for each to be free. That lets copies under
// way end and keeps new ones out before the state is wiped.
uint64_t cellSyncQueueClear(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t q = uint32_t(r3);
  if (!q) return err(kNull);
  if (!aligned_record(q, 32)) return err(kAlign);
  for (int flag = 0; flag < 2; flag++) {
    for (;;) {
      guest_store_lock();
      queue_state s = queue_read(q);
      // Refers into the local copy, so the flag reaches the record only through
      // queue_write_locked.
      uint32_t& w = flag == 0 ? s.w0 : s.w1;
      if (!(w >> 24)) {
        w |= 0x01000000u;
        queue_write_locked(q, s);
        guest_store_unlock();
        break;
      }
      // The lock is released before yielding, because the pop or push being waited for needs it to
      // clear its flag.
      guest_store_unlock();
      host_thread_yield();
    }
  }
  guest_store_lock();
  // Empties the queue and drops both flags in one locked step; size, depth and buffer stay as they
  // were.
  queue_write_locked(q, {0, 0});
  guest_store_unlock();
  return 0;
}

// ---- lock-free queue: {read, write, count, depth, size, -, buffer, direction, lock}, host order ----

namespace {
// Accessors that read the record anew on each call. Pushes, pops and clears take turns through the
// lock word at offset 36, which covers the two indices, the count and the element copy.
struct lfq_view {
  uint32_t ea;
  std::atomic_ref<uint32_t> rd() { return host_word(ea); }
  std::atomic_ref<uint32_t> wr() { return host_word(ea + 4); }
  std::atomic_ref<uint32_t> count() { return host_word(ea + 8); }
  uint32_t depth() { return host_word(ea + 12).load(); }
  uint32_t size() { return host_word(ea + 16).load(); }
  uint32_t buffer() { return host_word(ea + 24).load(); }
  std::atomic_ref<uint32_t> dir() { return host_word(ea + 32); }
  std::atomic_ref<uint32_t> lock() { return host_word(ea + 36); }
  // With spin it returns only once it has the lock; without, it tries a single time.
  bool take(bool spin) {
    uint32_t polls = 0;
    for (;;) {
      // Set again each round, because a failed exchange overwrites it with the value found.
      uint32_t z = 0;
      if (lock().compare_exchange_strong(z, 1)) return true;
      if (!spin) return false;
      spin_pause(&polls, 1000);
    }
  }
  void release() { lock().store(0); }
  // The element slot and the index after it, bounded by the guest space whatever the
  // record says; depth and size are read once, so a guest that rewrites them meanwhile
  // can neither widen the copy nor make the wrap divide by zero.
  bool slot(uint32_t index, uint32_t* out, uint32_t* size_out, uint32_t* next) {
    uint64_t d = depth(), s = size();
    if (!d || index >= d) return false;
    uint64_t a = uint64_t(buffer()) + uint64_t(index) * s;
    if (!guest_range_ok(a, s)) return false;
    *out = uint32_t(a);
    *size_out = uint32_t(s);
    *next = uint32_t((uint64_t(index) + 1) % d);
    return true;
  }
};

// Serves both the blocking and the Try form: looks at the count without the lock, takes the lock,
// then looks again before using a slot.
uint64_t lfq_push(uint32_t q, uint32_t src, bool blocking) {
  if (!q || !src) return err(kNull);
  if (!aligned_record(q, 40)) return err(kAlign);
  lfq_view v{q};
  uint32_t polls = 0;
  for (;;) {
    // Waiting for room happens without the lock, since a pop needs the lock to make that room.
    if (v.count().load() >= v.depth()) {
      if (!blocking) return err(kFull);
      spin_pause(&polls, 1000);
      continue;
    }
    // Can only fail in the Try form, so the blocking form never answers busy.
    if (!v.take(blocking)) return err(kBusy);
    // Another push may have filled the last slot between the first look and taking the lock.
    if (v.count().load() < v.depth()) {
      uint32_t w = v.wr().load(), slot = 0, size = 0, next = 0;
      bool ok = v.slot(w, &slot, &size, &next) && guest_copy(slot, src, size);
      // The index and the count move only after a good copy, so a failed push leaves the queue as
      // it was.
      if (ok) {
        v.wr().store(next);
        v.count().fetch_add(1);
      }
      v.release();
      return ok ? 0 : err(kBadValue);
    }
    // The room was gone again: the Try form answers full, the blocking form goes back to waiting.
    v.release();
    if (!blocking) return err(kFull);
  }
}

// The counterpart of lfq_push, with the same look, lock and second look, waiting on an empty queue
// instead of a full one.
uint64_t lfq_pop(uint32_t q, uint32_t dst, bool blocking) {
  if (!q || !dst) return err(kNull);
  if (!aligned_record(q, 40)) return err(kAlign);
  lfq_view v{q};
  uint32_t polls = 0;
  for (;;) {
    if (v.count().load() == 0) {
      if (!blocking) return err(kEmpty);
      spin_pause(&polls, 1000);
      continue;
    }
    if (!v.take(blocking)) return err(kBusy);
    // Another pop may have taken the last element before this one got the lock.
    if (v.count().load() != 0) {
      uint32_t r = v.rd().load(), slot = 0, size = 0, next = 0;
      bool ok = v.slot(r, &slot, &size, &next) && guest_copy(dst, slot, size);
      if (ok) {
        // The next index comes wrapped from slot(): at depth 4, index 3 is followed by 0.
        v.rd().store(next);
        // Lowered only after the copy, so the slot does not count as free while it is still being
        // read.
        v.count().fetch_sub(1);
      }
      v.release();
      return ok ? 0 : err(kBadValue);
    }
    v.release();
    if (!blocking) return err(kEmpty);
  }
}
}  // namespace

uint64_t cellSyncLFQueueInitialize(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t,
                                   uint64_t, uint64_t) {
  uint32_t q = uint32_t(r3), buf = uint32_t(r4), size = uint32_t(r5), depth = uint32_t(r6), dir = uint32_t(r7);
  if (!q || !buf) return err(kNull);
  if (!size || !depth) return err(kBadValue);
  if (!aligned_record(q, 40)) return err(kAlign);
  // Guest-controlled size x depth: the whole buffer must lie inside the guest space.
  if (!guest_range_ok(buf, uint64_t(size) * depth)) return err(kBadValue);
  std::printf("[cellSync] LFQueueInitialize(size=%u, depth=%u, dir=%u)\n", size, depth, dir);
  lfq_view v{q};
  v.rd().store(0);
  v.wr().store(0);
  v.count().store(0);
  host_word(q + 12).store(depth);
  host_word(q + 16).store(size);
  host_word(q + 24).store(buf);
  host_word(q + 28).store(0);
  // The direction is only kept for cellSyncLFQueueGetDirection; pushes and pops do not look at it.
  v.dir().store(dir);
  v.lock().store(0);
  guest_fill(buf, 0, uint64_t(size) * depth);
  return 0;
}

uint64_t cellSyncLFQueueTryPush(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return lfq_push(uint32_t(r3), uint32_t(r4), false);
}
uint64_t cellSyncLFQueuePush(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return lfq_push(uint32_t(r3), uint32_t(r4), true);
}
uint64_t cellSyncLFQueueTryPop(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return lfq_pop(uint32_t(r3), uint32_t(r4), false);
}
uint64_t cellSyncLFQueuePop(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return lfq_pop(uint32_t(r3), uint32_t(r4), true);
}

namespace {
// Picks the direction for 0, the depth for 1 and the count otherwise. It does not take the queue's
// lock, so a count may be out of date by the time the caller reads it.
uint64_t lfq_query(uint64_t r3, uint64_t r4, int which) {
  uint32_t q = uint32_t(r3), out = uint32_t(r4);
  if (!q || !out) return err(kNull);
  if (!aligned_record(q, 40)) return err(kAlign);
  lfq_view v{q};
  guest_write32(out, which == 0 ? v.dir().load() : which == 1 ? v.depth() : v.count().load());
  return 0;
}
}  // namespace

uint64_t cellSyncLFQueueGetDirection(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  return lfq_query(r3, r4, 0);
}
uint64_t cellSyncLFQueueDepth(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return lfq_query(r3, r4, 1);
}
uint64_t cellSyncLFQueueSize(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return lfq_query(r3, r4, 2);
}
uint64_t cellSyncLFQueueClear(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t q = uint32_t(r3);
  if (!q) return err(kNull);
  if (!aligned_record(q, 40)) return err(kAlign);
  lfq_view v{q};
  // Waits for a push or pop under way to finish, so its index and count updates cannot land on top
  // of the cleared values. Depth, size, buffer and the element bytes are left alone.
  v.take(true);
  v.rd().store(0);
  v.wr().store(0);
  v.count().store(0);
  v.release();
  return 0;
}

TW_HLE_MAIN(cellSyncMutexInitialize, cellSyncMutexInitialize);
TW_HLE_MAIN(cellSyncMutexLock, cellSyncMutexLock);
TW_HLE_MAIN(cellSyncMutexTryLock, cellSyncMutexTryLock);
TW_HLE_MAIN(cellSyncMutexUnlock, cellSyncMutexUnlock);
TW_HLE_MAIN(cellSyncBarrierInitialize, cellSyncBarrierInitialize);
TW_HLE_MAIN(cellSyncBarrierNotify, cellSyncBarrierNotify);
// Notify never waits, so the Try name can share its handler.
TW_HLE_MAIN(cellSyncBarrierTryNotify, cellSyncBarrierNotify);
TW_HLE_MAIN(cellSyncBarrierWait, cellSyncBarrierWait);
TW_HLE_MAIN(cellSyncBarrierTryWait, cellSyncBarrierTryWait);
TW_HLE_MAIN(cellSyncRwmInitialize, cellSyncRwmInitialize);
TW_HLE_MAIN(cellSyncRwmRead, cellSyncRwmRead);
TW_HLE_MAIN(cellSyncRwmTryRead, cellSyncRwmTryRead);
TW_HLE_MAIN(cellSyncRwmWrite, cellSyncRwmWrite);
TW_HLE_MAIN(cellSyncRwmTryWrite, cellSyncRwmTryWrite);
TW_HLE_MAIN(cellSyncQueueInitialize, cellSyncQueueInitialize);
TW_HLE_MAIN(cellSyncQueueTryPush, cellSyncQueueTryPush);
TW_HLE_MAIN(cellSyncQueuePush, cellSyncQueuePush);
TW_HLE_MAIN(cellSyncQueueTryPop, cellSyncQueueTryPop);
TW_HLE_MAIN(cellSyncQueuePop, cellSyncQueuePop);
TW_HLE_MAIN(cellSyncQueuePeek, cellSyncQueuePeek);
TW_HLE_MAIN(cellSyncQueueSize, cellSyncQueueSize);
TW_HLE_MAIN(cellSyncQueueClear, cellSyncQueueClear);
TW_HLE_MAIN(cellSyncLFQueueInitialize, cellSyncLFQueueInitialize);
TW_HLE_MAIN(cellSyncLFQueueTryPush, cellSyncLFQueueTryPush);
TW_HLE_MAIN(cellSyncLFQueuePush, cellSyncLFQueuePush);
TW_HLE_MAIN(cellSyncLFQueueTryPop, cellSyncLFQueueTryPop);
TW_HLE_MAIN(cellSyncLFQueuePop, cellSyncLFQueuePop);
TW_HLE_MAIN(cellSyncLFQueueGetDirection, cellSyncLFQueueGetDirection);
TW_HLE_MAIN(cellSyncLFQueueDepth, cellSyncLFQueueDepth);
TW_HLE_MAIN(cellSyncLFQueueSize, cellSyncLFQueueSize);
TW_HLE_MAIN(cellSyncLFQueueClear, cellSyncLFQueueClear);
