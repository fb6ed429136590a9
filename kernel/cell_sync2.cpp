// cellSync2: mutex, condition variable, semaphore and queue on host primitives.
// The guest object holds only its initialised flag; the host record lives in a
// host-side table keyed by the object's guest address, so no host lock or pointer
// is ever kept in guest-writable memory.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/syscall.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "kernel/guest_copy.h"

namespace {
// Each code reaches the guest through err(). kBusy covers both a refused try and a mutex lock
// whose time-out ran out, while kTimedOut is used by the condition, semaphore and queue waits.
constexpr uint32_t kBusy = 0x8041014A, kHostFail = 0x8041014F, kNull = 0x80410151, kTimedOut = 0x80410152,
                   kNotInit = 0x80410153, kBadSize = 0x80410142, kFull = 0x80410154, kEmpty = 0x80410155;
uint64_t err(uint32_t c) { return lv2_err(c); }

// A recursive lock that knows its owner: an unlock by a thread that does not hold it,
// or a condition wait without the lock, must not reach the host mutex (undefined
// there), so they are refused here.
struct s2_mutex {
  uint32_t recursive = 0;
  std::recursive_timed_mutex cs;
  // Relaxed order is enough because the only question asked is "is it me?": a thread sees its own
  // id here only if it stored it itself and has not cleared it since.
  std::atomic<uint32_t> owner{0};  // host thread id, 0 when free
  // Counts the holds of the owning thread. It is changed only while cs is held, so it needs no
  // atomic.
  uint32_t depth = 0;              // written by the owner only

  bool mine() const { return owner.load(std::memory_order_relaxed) == host_thread_id(); }
  // Must be called with cs already held. It serves first and repeated locks alike: the owner is
  // stored again and the depth goes 0 to 1, 1 to 2 and so on.
  void taken() {
    owner.store(host_thread_id(), std::memory_order_relaxed);
    depth++;
  }
  void lock() {
    cs.lock();
    taken();
  }
  bool try_lock() {
    if (!cs.try_lock()) return false;
    taken();
    return true;
  }
  // Gives up one hold and returns false, touching nothing, when the caller has none. After two
  // locks the depth is 2: the first unlock leaves 1 and keeps the owner, the second leaves 0 and
  // clears it.
  bool unlock() {
    if (!mine() || depth == 0) return false;
    // The owner is cleared before cs is let go. Done afterwards, the store could wipe out the id
    // of a thread that had just taken the lock.
    if (--depth == 0) owner.store(0, std::memory_order_relaxed);
    cs.unlock();
    return true;
  }
};
struct s2_cond {
  // The mutex is kept as a guest address, not a pointer, and looked up on each wait, so a mutex
  // that is initialised again at the same address is the one used.
  uint32_t mutex_ea;
  // The _any form is needed because a plain std::condition_variable waits only on std::mutex, and
  // the lock here is a recursive timed one.
  std::condition_variable_any cv;
};
struct s2_sem {
  uint32_t initial, maximum;
  // Held by pointer because registry::make default-constructs the record, while the host semaphore
  // needs its counts at construction.
  std::unique_ptr<host_semaphore> sem;
};
// A ring of depth entries of size bytes each, stored in guest memory at buffer. wr is the next
// slot to fill and rd the next to empty. Both are equal when the ring is empty and when it is
// full, so count tells the two apart: with depth 3, three pushes bring wr back to 0 with count 3.
struct s2_queue {
  uint32_t rd = 0, wr = 0, count = 0, depth = 0, size = 0, buffer = 0;
  std::recursive_mutex cs;
  std::condition_variable_any not_full, not_empty;
};

template <typename T>
struct registry {
  std::mutex lock;
  std::map<uint32_t, std::shared_ptr<T>> by_ea;
  // Initialising an address again replaces its record. A thread still working with the old one
  // keeps it alive through its own shared_ptr, but later calls find the new one.
  std::shared_ptr<T> make(uint32_t ea) {
    auto obj = std::make_shared<T>();
    std::lock_guard<std::mutex> g(lock);
    by_ea[ea] = obj;
    return obj;
  }
  // The object at ea, or null when the guest object is not initialised.
  std::shared_ptr<T> find(uint32_t ea) {
    uint32_t flag = 0;
    // The guest's flag is checked before the table, so an object whose memory the guest has
    // cleared or reused counts as uninitialised even if a record for its address remains.
    if (!guest_read_bytes(ea, &flag, 4) || flag != 1) return nullptr;
    std::lock_guard<std::mutex> g(lock);
    auto it = by_ea.find(ea);
    // The shared_ptr is copied while the table lock is held, and callers then block on the record
    // without that lock, so a long wait on one object does not stall lookups of others.
    return it == by_ea.end() ? nullptr : it->second;
  }
};
registry<s2_mutex> g_mutexes;
registry<s2_cond> g_conds;
registry<s2_sem> g_sems;
registry<s2_queue> g_queues;

// Guest-visible initialised flag, host byte order like the rest of the object's words.
void mark_initialised(uint32_t ea) {
  uint32_t one = 1;
  guest_write_bytes(ea, &one, 4);
}
// Whole milliseconds, as the platform waits count them. A time-out beyond 2^32 - 2 ms
// (about 49 days) is kept at that: it cannot expire in a run, and the microsecond
// count must not overflow.
int64_t timeout_us_of(uint64_t us) {
  // The division rounds down: 2500 us becomes 2 ms and is returned as 2000, and anything from 1 to
  // 999 us becomes 0.
  uint64_t ms = std::min<uint64_t>(us / 1000, 0xFFFFFFFEull);
  return int64_t(ms) * 1000;
}
}  // namespace

// ---- attributes ----

uint64_t cellSync2MutexAttributeInitialize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
  uint32_t a = uint32_t(r3);
  // Five bytes are a word at offset 0 and a byte at offset 4. The byte is the one
  // cellSync2MutexInit reads back as the recursive setting.
  if (!a || !guest_range_ok(a, 5)) return err(kNull);
  uint32_t v = 32;
  guest_write_bytes(a, &v, 4);
  guest_write8(a + 4, 0);
  return 0;
}
uint64_t cellSync2CondAttributeInitialize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
  uint32_t a = uint32_t(r3), v = 32;
  if (!a || !guest_write_bytes(a, &v, 4)) return err(kNull);
  return 0;
}
uint64_t cellSync2SemaphoreAttributeInitialize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
  // The second word, at offset 4, is the maximum that cellSync2SemaphoreInit reads. 0x7FFFFFFF is
  // the largest value that passes its signed check.
  uint32_t a = uint32_t(r3), v[2] = {32, 0x7FFFFFFF};
  if (!a || !guest_write_bytes(a, v, 8)) return err(kNull);
  return 0;
}
uint64_t cellSync2QueueAttributeInitialize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
  uint32_t a = uint32_t(r3), v = 0x00200020;
  if (!a || !guest_fill(a, 0, 128)) return err(kNull);
  // This lies inside the 128 bytes just filled, so the fill's success already covers it.
  guest_write_bytes(a + 16, &v, 4);
  return 0;
}

// ---- mutex ----

uint64_t cellSync2MutexInit(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t m = uint32_t(r3), attr = uint32_t(r4);
  // The range is checked before a record is made, so no record is created for an address whose
  // flag could not be written.
  if (!m || !guest_range_ok(m, 4)) return err(kNull);
  auto obj = g_mutexes.make(m);
  // A null or unreadable attribute is not an error; the setting falls back to 0.
  obj->recursive = attr && guest_range_ok(attr, 5) ? guest_read8(attr + 4) : 0;
  mark_initialised(m);
  return 0;
}

// r4 picks the form: all ones waits without limit, 0 tries once, and any other value is a time-out
// in microseconds. The condition, semaphore and queue waits differ: there 0 means no limit.
uint64_t cellSync2MutexLock(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t m = uint32_t(r3);
  if (!m) return err(kNull);
  auto obj = g_mutexes.find(m);
  if (!obj) return err(kNotInit);
  if (r4 == ~uint64_t(0)) {
    obj->lock();
    return 0;
  }
  // Tried before any time-out is worked out, so a free mutex, or one the caller already holds, is
  // taken whatever the time-out.
  if (obj->try_lock()) return 0;
  if (r4 == 0) return err(kBusy);
  // Measured on the nanosecond clock, so the caller waits at least the whole time-out.
  uint64_t start = host_clock_ns(), span = uint64_t(timeout_us_of(r4)) * 1000;
  // Polls, yielding between tries. Comparing the elapsed time with the span, rather than computing
  // an end time, avoids overflow in an addition; the largest span is about 4.3e15 ns and fits
  // easily.
  while (host_clock_ns() - start < span) {
    host_thread_yield();
    if (obj->try_lock()) return 0;
  }
  return err(kBusy);
}

uint64_t cellSync2MutexTryLock(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t m = uint32_t(r3);
  if (!m) return err(kNull);
  auto obj = g_mutexes.find(m);
  if (!obj) return err(kNotInit);
  return obj->try_lock() ? 0 : err(kBusy);
}

uint64_t cellSync2MutexUnlock(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t m = uint32_t(r3);
  if (!m) return err(kNull);
  auto obj = g_mutexes.find(m);
  if (!obj) return err(kNotInit);
  obj->unlock();  // by a thread that does not hold it: nothing happens
  // Success is returned whether or not a hold was released.
  return 0;
}

// ---- condition variable ----

uint64_t cellSync2CondInit(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t c = uint32_t(r3), m = uint32_t(r4);
  if (!c || !m || !guest_range_ok(c, 4)) return err(kNull);
  // The mutex is not looked up here, so it may be initialised after the condition. Until it is,
  // cellSync2CondWait answers kHostFail.
  g_conds.make(c)->mutex_ea = m;
  mark_initialised(c);
  return 0;
}

// Gives up the caller's mutex, sleeps until signalled or timed out, and returns holding the mutex
// again in both cases. A wake-up can also come without a signal and still returns 0, so the guest
// has to test its own condition again.
uint64_t cellSync2CondWait(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t c = uint32_t(r3);
  if (!c) return err(kNull);
  auto cond = g_conds.find(c);
  if (!cond) return err(kNotInit);
  auto mutex = g_mutexes.find(cond->mutex_ea);
  // The wait releases the caller's hold once, so the caller must hold it exactly once.
  if (!mutex || !mutex->mine() || mutex->depth != 1) return err(kHostFail);
  // The record must read as free before the wait unlocks cs. Another thread may lock the mutex
  // meanwhile, and its taken() adds to depth: left at 1, that thread's first hold would count as
  // 2. Doing it here is in order because cs is still held.
  mutex->depth = 0;
  mutex->owner.store(0, std::memory_order_relaxed);
  // adopt_lock takes over the hold the caller already has. Locking again would make it two, and
  // the wait would release only one of them.
  std::unique_lock<std::recursive_timed_mutex> lk(mutex->cs, std::adopt_lock);
  std::cv_status st = std::cv_status::no_timeout;
  if (r4 == 0) cond->cv.wait(lk);
  else st = cond->cv.wait_for(lk, std::chrono::microseconds(timeout_us_of(r4)));
  // The wait has locked cs again. release() detaches the guard without unlocking, so the hold
  // passes back to the guest thread, and taken() then records it as depth 1.
  lk.release();
  mutex->taken();
  return st == std::cv_status::timeout ? err(kTimedOut) : 0;
}

uint64_t cellSync2CondSignal(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t c = uint32_t(r3);
  if (!c) return err(kNull);
  auto cond = g_conds.find(c);
  if (!cond) return err(kNotInit);
  // The signaller need not hold the mutex. With no thread waiting the signal is lost, as nothing
  // records it.
  cond->cv.notify_one();
  return 0;
}
uint64_t cellSync2CondSignalAll(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t c = uint32_t(r3);
  if (!c) return err(kNull);
  auto cond = g_conds.find(c);
  if (!cond) return err(kNotInit);
  cond->cv.notify_all();
  return 0;
}

// ---- semaphore ----

uint64_t cellSync2SemaphoreInit(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  uint32_t s = uint32_t(r3), attr = uint32_t(r5);
  if (!s || !guest_range_ok(s, 4)) return err(kNull);
  uint32_t maximum = 0x7FFFFFFF, initial = uint32_t(r4);
  // The default is set again after a failed read, so whatever the read may have left in maximum is
  // not used.
  if (attr && !guest_read_bytes(attr + 4, &maximum, 4)) maximum = 0x7FFFFFFF;
  // The counts the host semaphore refuses: a refused Init leaves any earlier object as it was.
  if (int32_t(initial) < 0 || int32_t(maximum) <= 0 || initial > maximum) return err(kHostFail);
  auto sem = std::make_unique<host_semaphore>(int32_t(initial), int32_t(maximum));
  auto obj = g_sems.make(s);
  obj->initial = initial;
  obj->maximum = maximum;
  obj->sem = std::move(sem);
  mark_initialised(s);
  return 0;
}

uint64_t cellSync2SemaphoreAcquire(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  uint32_t s = uint32_t(r3);
  if (!s) return err(kNull);
  auto obj = g_sems.find(s);
  if (!obj) return err(kNotInit);
  // Units are taken one wait at a time, and a count of 0 succeeds at once. A time-out of 0 is
  // passed on as -1, apart from short time-outs that round down to 0.
  for (uint64_t i = 0; i < uint32_t(r4); i++)
    if (!obj->sem->wait(r5 == 0 ? -1 : timeout_us_of(r5))) return err(kTimedOut);
  return 0;
}

uint64_t cellSync2SemaphoreTryAcquire(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  uint32_t s = uint32_t(r3);
  if (!s) return err(kNull);
  auto obj = g_sems.find(s);
  if (!obj) return err(kNotInit);
  for (uint64_t i = 0; i < uint32_t(r4); i++)
    if (!obj->sem->try_wait()) return err(kBusy);
  return 0;
}

uint64_t cellSync2SemaphoreRelease(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  uint32_t s = uint32_t(r3);
  if (!s) return err(kNull);
  auto obj = g_sems.find(s);
  if (!obj) return err(kNotInit);
  for (uint64_t i = 0; i < uint32_t(r4); i++) obj->sem->post(1);  // beyond the maximum: ignored
  return 0;
}

uint64_t cellSync2SemaphoreGetValue(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  uint32_t s = uint32_t(r3), out = uint32_t(r4);
  if (!s || !out) return err(kNull);
  auto obj = g_sems.find(s);
  if (!obj) return err(kNotInit);
  guest_write32(out, obj->initial);
  return 0;
}

// ---- queue ----

uint64_t cellSync2QueueInit(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
  uint32_t q = uint32_t(r3), buf = uint32_t(r4), size = uint32_t(r5), depth = uint32_t(r6);
  if (!q || !buf || !guest_range_ok(q, 4)) return err(kNull);
  if (!size || !depth) return err(kBadSize);
  // Guest-controlled size x depth must lie inside the guest space before anything is zeroed.
  if (!guest_range_ok(buf, uint64_t(size) * depth)) return err(kBadSize);
  auto obj = g_queues.make(q);
  obj->depth = depth;
  obj->size = size;
  obj->buffer = buf;
  guest_fill(buf, 0, uint64_t(size) * depth);
  // Set last, so on a first Init other threads get kNotInit until the fields are filled in and the
  // buffer is zeroed.
  mark_initialised(q);
  return 0;
}

namespace {
// The common body of push and pop: lock the queue, wait until there is room or an entry, copy one
// entry, advance the index and wake the other side. A negative timeout_us waits without limit. The
// try form never sleeps, not even for the queue's lock, and reports kBusy when that is taken.
uint64_t queue_op(uint64_t r3, uint64_t r4, int64_t timeout_us, bool push, bool try_form) {
  uint32_t q = uint32_t(r3), data = uint32_t(r4);
  if (!q || !data) return err(kNull);
  auto obj = g_queues.find(q);
  if (!obj) return err(kNotInit);
  std::unique_lock<std::recursive_mutex> lk(obj->cs, std::defer_lock);
  if (try_form) {
    if (!lk.try_lock()) return err(kBusy);
  } else {
    lk.lock();
  }
  auto blocked = [&] { return push ? obj->count >= obj->depth : obj->count == 0; };
  // A push sleeps on not_full and wakes not_empty; a pop does the reverse.
  auto& wait_cv = push ? obj->not_full : obj->not_empty;
  auto& wake_cv = push ? obj->not_empty : obj->not_full;
  // A loop, because a wake-up may be spurious or another thread may have used the slot or entry
  // first. The test runs with the lock held, which the wait drops while sleeping.
  while (blocked()) {
    if (try_form) return err(push ? kFull : kEmpty);
    if (timeout_us < 0) wait_cv.wait(lk);
    else if (wait_cv.wait_for(lk, std::chrono::microseconds(timeout_us)) == std::cv_status::timeout) return err(kTimedOut);
  }
  // A reference, so the one update below advances wr for a push and rd for a pop.
  uint32_t& index = push ? obj->wr : obj->rd;
  // The buffer's size x depth was bounded at Init; the caller's range is checked here.
  uint32_t slot = uint32_t(uint64_t(obj->buffer) + uint64_t(index) * obj->size);
  bool ok = push ? guest_copy(slot, data, obj->size) : guest_copy(data, slot, obj->size);
  // Leaving before the index and count change means a failed push adds nothing and a failed pop
  // keeps its entry in the queue.
  if (!ok) return err(kNull);
  // Wraps at the end of the ring: with depth 4, index 3 goes back to 0.
  index = (index + 1) % obj->depth;
  push ? obj->count++ : obj->count--;
  // One call frees one slot or adds one entry, so a single waiter is enough to wake.
  wake_cv.notify_one();
  return 0;
}
}  // namespace

uint64_t cellSync2QueuePush(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return queue_op(r3, r4, r5 == 0 ? -1 : timeout_us_of(r5), true, false);
}
uint64_t cellSync2QueueTryPush(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // The time-out of 0 plays no part here: the try form returns kFull before reaching a wait.
  return queue_op(r3, r4, 0, true, true);
}
uint64_t cellSync2QueuePop(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return queue_op(r3, r4, r5 == 0 ? -1 : timeout_us_of(r5), false, false);
}
uint64_t cellSync2QueueTryPop(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return queue_op(r3, r4, 0, false, true);
}
uint64_t cellSync2QueueSize(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t q = uint32_t(r3), out = uint32_t(r4);
  if (!q || !out) return err(kNull);
  auto obj = g_queues.find(q);
  if (!obj) return err(kNotInit);
  uint32_t count;
  {
    std::lock_guard<std::recursive_mutex> g(obj->cs);
    // A snapshot: other threads may push or pop as soon as the lock is dropped, before the guest
    // reads the number.
    count = obj->count;
  }
  guest_write32(out, count);
  return 0;
}

TW_HLE_MAIN(cellSync2MutexAttributeInitialize, cellSync2MutexAttributeInitialize);
TW_HLE_MAIN(cellSync2MutexInit, cellSync2MutexInit);
TW_HLE_MAIN(cellSync2MutexLock, cellSync2MutexLock);
TW_HLE_MAIN(cellSync2MutexTryLock, cellSync2MutexTryLock);
TW_HLE_MAIN(cellSync2MutexUnlock, cellSync2MutexUnlock);
TW_HLE_MAIN(cellSync2CondAttributeInitialize, cellSync2CondAttributeInitialize);
TW_HLE_MAIN(cellSync2CondInit, cellSync2CondInit);
TW_HLE_MAIN(cellSync2CondWait, cellSync2CondWait);
TW_HLE_MAIN(cellSync2CondSignal, cellSync2CondSignal);
TW_HLE_MAIN(cellSync2CondSignalAll, cellSync2CondSignalAll);
TW_HLE_MAIN(cellSync2SemaphoreAttributeInitialize, cellSync2SemaphoreAttributeInitialize);
TW_HLE_MAIN(cellSync2SemaphoreInit, cellSync2SemaphoreInit);
TW_HLE_MAIN(cellSync2SemaphoreAcquire, cellSync2SemaphoreAcquire);
TW_HLE_MAIN(cellSync2SemaphoreTryAcquire, cellSync2SemaphoreTryAcquire);
TW_HLE_MAIN(cellSync2SemaphoreRelease, cellSync2SemaphoreRelease);
TW_HLE_MAIN(cellSync2SemaphoreGetValue, cellSync2SemaphoreGetValue);
TW_HLE_MAIN(cellSync2QueueAttributeInitialize, cellSync2QueueAttributeInitialize);
TW_HLE_MAIN(cellSync2QueueInit, cellSync2QueueInit);
TW_HLE_MAIN(cellSync2QueuePush, cellSync2QueuePush);
TW_HLE_MAIN(cellSync2QueueTryPush, cellSync2QueueTryPush);
TW_HLE_MAIN(cellSync2QueuePop, cellSync2QueuePop);
TW_HLE_MAIN(cellSync2QueueTryPop, cellSync2QueueTryPop);
TW_HLE_MAIN(cellSync2QueueSize, cellSync2QueueSize);
