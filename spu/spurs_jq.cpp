// The SPURS job queue as a bookkeeping model (a pushed job gets an id and counts as
// finished at once; a wait only checks that the id was pushed recently), and the
// cellDaisy pipes: 32 bounded FIFOs of fixed-size entries kept in host memory whose
// push and pop never block. Push and pop come from different threads, so each table
// takes a small lock.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"

namespace {
uint64_t err(uint32_t code) { return lv2_err(code); }
uint32_t u32(uint64_t v) { return uint32_t(v); }

// A wait and a try-wait that miss fail for the same reason but report different codes, so the miss
// code is passed into jq_wait by its caller.
constexpr uint32_t kJqInval = 0x80410A03, kJqNoRoom = 0x80410A04, kJqTryMiss = 0x80410A05, kJqWaitMiss = 0x80410A06,
                   kJqFull = 0x80410A07;
constexpr uint32_t kPipeInval = 0x80410B03, kPipeNoRoom = 0x80410B04, kPipeFull = 0x80410B05, kPipeEmpty = 0x80410B06;
// kRing is how many pushed ids each queue remembers, and so how far back a wait can look. kQueues
// and kPipes are also the limits that handle numbers read from guest memory are checked against
// before they index a table.
constexpr uint32_t kQueues = 16, kRing = 256, kPipes = 32, kPipeDepthMax = 256;
// Larger pipes than this are refused: the entries live in host memory.
constexpr uint64_t kPipeBytesMax = 64ull << 20;

// One slot of the queue table. The ring holds the last kRing ids, with ring_head at the slot to be
// overwritten next. Id 0 marks a ring slot not yet written, which is why ids start at 1.
struct jq_queue {
  uint32_t in_use, capacity, outstanding, next_id, pushes, pushes2;
  uint32_t ring[kRing];
  uint32_t ring_head;
};
struct jq_table {
  std::mutex lock;
  jq_queue q[kQueues] = {};
};
// The table is allocated once, on first use, and never deleted, so it stays valid for threads
// still running while the process shuts down.
jq_table& jq() {
  static jq_table* t = new jq_table;
  return *t;
}

// Copies the four bytes as they stand, in host byte order. A word stored by put_host32 has to be
// read back with this function: the attributes and the job queue handles use this pair, while pipe
// handles use guest_write32 and guest_read32.
uint32_t host32(uint32_t ea) {
  uint32_t v = 0;
  guest_read_bytes(ea, &v, 4);
  return v;
}
void put_host32(uint32_t ea, uint32_t v) { guest_write_bytes(ea, &v, 4); }

// The queue number in a handle's first word; -1 when the handle is unusable.
int jq_number(uint32_t handle) {
  // Guest code owns the handle's memory and can change it, so the range is tested before the read
  // and the number after it. Whether that queue exists is not tested here; callers check in_use
  // once they hold the table lock.
  if (!handle || !guest_range_ok(handle, 4)) return -1;
  uint32_t n = host32(handle);
  return n < kQueues ? int(n) : -1;
}

// Shared by all the push calls. It takes a queue number, or -1 from jq_number, and the guest
// address for the new id; an address of 0 means the caller wants no id.
uint64_t jq_push(int number, uint32_t out) {
  jq_table& t = jq();
  // Tested before anything changes, so a bad output address fails without using up an id.
  if (out && !guest_range_ok(out, 4)) return err(kJqInval);
  uint32_t id;
  {
    std::lock_guard<std::mutex> g(t.lock);
    if (number < 0 || !t.q[number].in_use) return err(kJqInval);
    jq_queue& q = t.q[number];
    // outstanding is back at 0 whenever the lock is free, so this test only stops pushes to a
    // queue created with capacity 0.
    if (q.outstanding >= q.capacity) return err(kJqFull);
    q.outstanding++;
    id = q.next_id++;
    q.pushes++;
    q.ring[q.ring_head] = id;
    // The head wraps, so the newest id replaces the oldest. After 300 pushes the ring holds ids 45
    // to 300, and a wait for id 44 misses.
    q.ring_head = (q.ring_head + 1) % kRing;
    q.pushes2++;
    if (q.outstanding) q.outstanding--;  // the job counts as finished
  }
  // The id was copied to a local under the lock, so the guest write can happen after the lock is
  // released.
  if (out) guest_write32(out, id);
  return 0;
}

// Never blocks: it succeeds if the id is still in the ring and otherwise returns the caller's miss
// code. An id that was never pushed and one that has been overwritten give the same answer.
uint64_t jq_wait(uint32_t handle, uint32_t id, uint32_t miss) {
  int n = jq_number(handle);
  jq_table& t = jq();
  std::lock_guard<std::mutex> g(t.lock);
  if (n < 0 || !t.q[n].in_use) return err(kJqInval);
  const jq_queue& q = t.q[n];
  // Id 0 must be turned away before the scan, because it would match any ring slot that has not
  // been written yet.
  if (!q.pushes || !id) return err(miss);
  for (uint32_t v : q.ring)
    if (v == id) return 0;
  return err(miss);
}

// A circular buffer of depth entries, entry_size bytes each, owned by the pipe. While in use, read
// and write stay below depth and write equals (read + count) % depth. The count is kept separately
// because read equals write both when the pipe is empty and when it is full.
struct daisy_pipe {
  uint32_t in_use = 0, word0 = 0, entry_size = 0, depth = 0, read = 0, write = 0, count = 0;
  std::unique_ptr<uint8_t[]> buffer;
};
struct daisy_table {
  std::mutex lock;
  daisy_pipe p[kPipes];
};
daisy_table& daisy() {
  static daisy_table* t = new daisy_table;
  return *t;
}
// Table lock held: the pipe of a handle, or null.
daisy_pipe* pipe_of(uint32_t handle) {
  if (!handle || !guest_range_ok(handle, 4)) return nullptr;
  uint32_t n = guest_read32(handle);
  if (n >= kPipes || !daisy().p[n].in_use) return nullptr;
  return &daisy().p[n];
}
}  // namespace

// ---- job queue ----

uint64_t cellSpursJobQueueAttributeInitialize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
  uint32_t attr = u32(r3);
  // The 36 bytes are the whole layout written below: two words, 8 filled bytes, 16 zero bytes and
  // a last word.
  if (!attr || !guest_range_ok(attr, 36)) return err(kJqInval);
  // This first word is what cellSpursCreateJobQueue reads as the capacity, so an attribute left at
  // its defaults gives a queue of 64.
  put_host32(attr, 64);
  put_host32(attr + 4, 1);
  guest_fill(attr + 8, 8, 8);
  guest_fill(attr + 16, 0, 16);
  put_host32(attr + 32, 0);
  return 0;
}
TW_HLE_MAIN(cellSpursJobQueueAttributeInitialize, cellSpursJobQueueAttributeInitialize);

uint64_t cellSpursJobQueueAttributeSetMaxGrab(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
  uint32_t attr = u32(r3);
  if (!attr || !guest_range_ok(attr, 8)) return err(kJqInval);
  put_host32(attr + 4, u32(r4));
  return 0;
}
TW_HLE_MAIN(cellSpursJobQueueAttributeSetMaxGrab, cellSpursJobQueueAttributeSetMaxGrab);

uint64_t cellSpursCreateJobQueue(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  std::printf("[cellSpursJq] CreateJobQueue()\n");
  uint32_t queue = u32(r4), attr = u32(r5);
  if (!queue || !attr || !guest_range_ok(queue, 4) || !guest_range_ok(attr, 4)) return err(kJqInval);
  uint32_t capacity = host32(attr);
  jq_table& t = jq();
  uint32_t n = kQueues;
  {
    std::lock_guard<std::mutex> g(t.lock);
    for (uint32_t i = 0; i < kQueues; i++)
      if (!t.q[i].in_use) {
        n = i;
        break;
      }
    if (n == kQueues) return err(kJqNoRoom);
    // Clears the ring and counters first, so a wait on the new queue cannot match ids pushed to an
    // earlier queue in the same slot.
    t.q[n] = {};
    t.q[n].in_use = 1;
    t.q[n].capacity = capacity;
    t.q[n].next_id = 1;
  }
  // The handle is just the slot number, stored with put_host32 because jq_number reads it with
  // host32.
  put_host32(queue, n);
  return 0;
}
TW_HLE_MAIN(cellSpursCreateJobQueue, cellSpursCreateJobQueue);

uint64_t cellSpursDestroyJobQueue(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  int n = jq_number(u32(r3));
  jq_table& t = jq();
  std::lock_guard<std::mutex> g(t.lock);
  // The number was read before the lock was taken, so in_use is tested under it; two threads
  // destroying the same queue cannot both succeed.
  if (n < 0 || !t.q[n].in_use) return err(kJqInval);
  std::printf("[cellSpursJq] DestroyJobQueue(%u)\n", uint32_t(n));
  t.q[n] = {};
  return 0;
}
TW_HLE_MAIN(cellSpursDestroyJobQueue, cellSpursDestroyJobQueue);

uint64_t cellSpursJobQueuePush(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t r7, uint64_t, uint64_t, uint64_t) {
  return jq_push(jq_number(u32(r3)), u32(r7));
}
TW_HLE_MAIN(cellSpursJobQueuePush, cellSpursJobQueuePush);

uint64_t cellSpursJobQueuePushJob(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t r7, uint64_t, uint64_t,
                                  uint64_t) {
  return jq_push(jq_number(u32(r3)), u32(r7));
}
TW_HLE_MAIN(cellSpursJobQueuePushJob, cellSpursJobQueuePushJob);

uint64_t cellSpursJobQueuePort2Create(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  uint32_t port = u32(r3), queue = u32(r4);
  if (!port || !queue || !guest_range_ok(port, 4) || !guest_range_ok(queue, 4)) return err(kJqInval);
  // The port receives a copy of the queue's number, so a port address works wherever a queue
  // handle does, as in cellSpursJobQueuePort2PushSync. The number itself is not checked until the
  // port is used.
  put_host32(port, host32(queue));
  return 0;
}
TW_HLE_MAIN(cellSpursJobQueuePort2Create, cellSpursJobQueuePort2Create);

// Ports have no host-side state, so there is nothing to release. The same handler answers two
// other calls that simply report success.
uint64_t cellSpursJobQueuePort2Destroy(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
  return 0;
}
TW_HLE_MAIN(cellSpursJobQueuePort2Destroy, cellSpursJobQueuePort2Destroy);
TW_HLE_MAIN(cellSpursJobQueueSendSignal, cellSpursJobQueuePort2Destroy);
TW_HLE_MAIN(cellSpursJobQueueSemaphoreTryAcquire, cellSpursJobQueuePort2Destroy);

uint64_t cellSpursJobQueuePort2PushSync(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t r7, uint64_t, uint64_t,
                                        uint64_t) {
  if (!u32(r3)) return err(kJqInval);
  // A push already counts as finished when jq_push returns, so the synchronous form needs no extra
  // waiting.
  return jq_push(jq_number(u32(r3)), u32(r7));
}
TW_HLE_MAIN(cellSpursJobQueuePort2PushSync, cellSpursJobQueuePort2PushSync);

uint64_t cellSpursJobQueueWait(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return jq_wait(u32(r3), u32(r4), kJqWaitMiss);
}
TW_HLE_MAIN(cellSpursJobQueueWait, cellSpursJobQueueWait);

uint64_t cellSpursJobQueueTryWait(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  return jq_wait(u32(r3), u32(r4), kJqTryMiss);
}
TW_HLE_MAIN(cellSpursJobQueueTryWait, cellSpursJobQueueTryWait);

uint64_t cellSpursJobQueueGetCount(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  int n = jq_number(u32(r3));
  uint32_t out = u32(r4);
  if (!out || !guest_range_ok(out, 4)) return err(kJqInval);
  uint32_t outstanding;
  {
    jq_table& t = jq();
    std::lock_guard<std::mutex> g(t.lock);
    if (n < 0 || !t.q[n].in_use) return err(kJqInval);
    outstanding = t.q[n].outstanding;
  }
  guest_write32(out, outstanding);
  return 0;
}
TW_HLE_MAIN(cellSpursJobQueueGetCount, cellSpursJobQueueGetCount);

// ---- pipes ----

uint64_t cellDaisyPipeAttributeInitialize(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
  uint32_t attr = u32(r3), size = u32(r5), depth = u32(r6);
  // Depth must be 1 to 256 and the entry size nonzero. The total size is not limited here;
  // cellDaisyCreatePipe does that.
  if (!attr || depth < 1 || depth > kPipeDepthMax || !size || !guest_range_ok(attr, 32)) return err(kPipeInval);
  put_host32(attr, u32(r4));
  put_host32(attr + 4, size);
  put_host32(attr + 8, depth);
  guest_fill(attr + 12, 0, 20);
  return 0;
}
TW_HLE_MAIN(cellDaisyPipeAttributeInitialize, cellDaisyPipeAttributeInitialize);

uint64_t cellDaisyCreatePipe(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t out = u32(r4), attr = u32(r5);
  bool attr_ok = attr && guest_range_ok(attr, 12);
  // Fields are read only once the range is known to be good. Otherwise they stay 0, so the log
  // line below can print them even for a call about to be refused.
  uint32_t word0 = attr_ok ? host32(attr) : 0, size = attr_ok ? host32(attr + 4) : 0,
           depth = attr_ok ? host32(attr + 8) : 0;
  std::printf("[cellDaisy] CreatePipe(entrySize=%u, depth=%u)\n", size, depth);
  if (!attr_ok || !out || !guest_range_ok(out, 4)) return err(kPipeInval);
  // The attribute is guest memory: its values are checked again here.
  if (!size || depth < 1 || depth > kPipeDepthMax) return err(kPipeInval);
  // Multiplied in 64 bits so the limit test sees the true size: 16777216 bytes times 256 entries
  // is 2^32, which would wrap to 0 in 32 bits and pass. At depth 256 the largest entry allowed is
  // 262144 bytes.
  uint64_t bytes = uint64_t(size) * depth;
  if (bytes > kPipeBytesMax) return err(kPipeNoRoom);
  uint32_t n = kPipes;
  {
    daisy_table& t = daisy();
    std::lock_guard<std::mutex> g(t.lock);
    for (uint32_t i = 0; i < kPipes; i++)
      if (!t.p[i].in_use) {
        n = i;
        break;
      }
    if (n == kPipes) return err(kPipeNoRoom);
    daisy_pipe& p = t.p[n];
    // The nothrow form gives null instead of an exception. in_use is set only after this succeeds,
    // so a failed allocation leaves the slot free.
    p.buffer.reset(new (std::nothrow) uint8_t[size_t(bytes)]());
    if (!p.buffer) return err(kPipeNoRoom);
    p.in_use = 1;
    p.word0 = word0;
    p.entry_size = size;
    p.depth = depth;
    p.read = p.write = p.count = 0;
  }
  guest_write32(out, n);
  return 0;
}
TW_HLE_MAIN(cellDaisyCreatePipe, cellDaisyCreatePipe);

uint64_t cellDaisyDestroyPipe(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  daisy_table& t = daisy();
  std::lock_guard<std::mutex> g(t.lock);
  daisy_pipe* p = pipe_of(u32(r3));
  if (!p) return err(kPipeInval);
  std::printf("[cellDaisy] DestroyPipe(%u)\n", uint32_t(p - t.p));
  // Pushes and pops copy under the same lock, so the buffer cannot be freed in the middle of a
  // copy.
  p->buffer.reset();
  p->in_use = p->word0 = p->entry_size = p->depth = p->read = p->write = p->count = 0;
  return 0;
}
TW_HLE_MAIN(cellDaisyDestroyPipe, cellDaisyDestroyPipe);

uint64_t cellDaisyPipePush(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  daisy_table& t = daisy();
  std::lock_guard<std::mutex> g(t.lock);
  daisy_pipe* p = pipe_of(u32(r3));
  if (!p) return err(kPipeInval);
  // Fullness is tested before the source address, so a full pipe reports kPipeFull even when the
  // address is bad.
  if (p->count >= p->depth) return err(kPipeFull);
  uint32_t src = u32(r4);
  if (!guest_range_ok(src, p->entry_size)) return err(kPipeInval);
  // The entry is copied into slot write. With entry_size 16, depth 4 and write 3, it fills bytes
  // 48 to 63 and write then wraps to 0.
  guest_read_bytes(src, p->buffer.get() + size_t(p->write) * p->entry_size, p->entry_size);
  p->write = (p->write + 1) % p->depth;
  p->count++;
  return 0;
}
TW_HLE_MAIN(cellDaisyPipePush, cellDaisyPipePush);
// Push returns kPipeFull at once rather than waiting, so the try form can share its handler.
TW_HLE_MAIN(cellDaisyPipeTryPush, cellDaisyPipePush);

uint64_t cellDaisyPipePop(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  daisy_table& t = daisy();
  std::unique_lock<std::mutex> g(t.lock);
  daisy_pipe* p = pipe_of(u32(r3));
  if (!p) return err(kPipeInval);
  if (!p->count) return err(kPipeEmpty);
  uint32_t dst = u32(r4);
  // Checked before read and count move, so a pop refused for a bad address leaves the entry in the
  // pipe for the next attempt.
  if (!guest_range_ok(dst, p->entry_size)) return err(kPipeInval);
  guest_write_bytes(dst, p->buffer.get() + size_t(p->read) * p->entry_size, p->entry_size);
  p->read = (p->read + 1) % p->depth;
  p->count--;
  return 0;
}
TW_HLE_MAIN(cellDaisyPipePop, cellDaisyPipePop);
TW_HLE_MAIN(cellDaisyPipeTryPop, cellDaisyPipePop);

namespace {
// Gives either the used or the free entries: with depth 8 and count 3, that is 3 or 5. Both fields
// are read under one lock, so the result fits a single moment, though another thread may change
// the pipe before the caller sees it.
uint64_t pipe_count(uint32_t handle, uint32_t out, bool free_count) {
  if (!out || !guest_range_ok(out, 4)) return err(kPipeInval);
  uint32_t v;
  {
    daisy_table& t = daisy();
    std::lock_guard<std::mutex> g(t.lock);
    daisy_pipe* p = pipe_of(handle);
    if (!p) return err(kPipeInval);
    v = free_count ? p->depth - p->count : p->count;
  }
  guest_write32(out, v);
  return 0;
}
}  // namespace

uint64_t cellDaisyPipeGetCount(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  return pipe_count(u32(r3), u32(r4), false);
}
TW_HLE_MAIN(cellDaisyPipeGetCount, cellDaisyPipeGetCount);

uint64_t cellDaisyPipeGetFreeCount(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  return pipe_count(u32(r3), u32(r4), true);
}
TW_HLE_MAIN(cellDaisyPipeGetFreeCount, cellDaisyPipeGetFreeCount);

// Tests: every job queue and pipe free again.
void spurs_jq_reset_for_tests() {
  {
    // The inner block releases this lock before the pipe lock is taken, so the two are never held
    // together and no lock order is needed.
    std::lock_guard<std::mutex> g(jq().lock);
    for (jq_queue& q : jq().q) q = {};
  }
  std::lock_guard<std::mutex> g(daisy().lock);
  for (daisy_pipe& p : daisy().p) {
    p.buffer.reset();
    p.in_use = p.word0 = p.entry_size = p.depth = p.read = p.write = p.count = 0;
  }
}
