// LV2 event queues and event ports, and the installer of the whole event family.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/ppu_thread.h"
#include "core/report.h"
#include "core/timebase.h"
#include "host/sync.h"
#include "host/thread.h"
#include "kernel/event.h"
#include "kernel/event_internal.h"
#include "kernel/kernel_services.h"
#include "kernel/object_table.h"

using namespace lv2_evt;

// Implements event queues and ports, and gathers the queue, port and flag handlers into one family
// for installation. An event enters a ring through lv2_event_queue_push, from a runtime producer
// or a port send, and leaves it in a receive, tryreceive or drain. The table lock covers ids and
// slots, while each queue's own lock covers its ring and state. A slot's generation changes on
// create and destroy, which lets a thread reuse an earlier lookup without the table lock.
// Destroying unlinks the queue, marks it dead, then wakes its sleepers.
lv2_port_send_record lv2_port_send_event;
int (*g_spu_rerun_for_event)(uint32_t, uint64_t) = nullptr;
uint32_t (*g_spu_last_args_ea)() = nullptr;
size_t (*g_spu_elf_extent)(uint32_t, size_t) = nullptr;
void (*g_spu_dispatch_async)(uint32_t, size_t, uint32_t) = nullptr;

// Under lock, count stays between 0 and capacity, and tail equals (head + count) % capacity: with
// capacity 4, head 3 and count 2, tail is 1. Key, capacity and the attributes are set before the
// queue enters the table and stay fixed, so they are read without the lock. The shared_from_this
// base lets a receive turn its raw cached pointer into an owning one.
struct lv2_event_queue : std::enable_shared_from_this<lv2_event_queue> {
  uint32_t id = 0;
  uint32_t protocol = 0, type = 1;
  char name[8] = {};
  uint64_t key = 0;
  int32_t capacity = kEventQueueMaxDepth;
  // Guarded by lock.
  std::mutex lock;
  std::condition_variable not_empty;
  lv2_event ring[kEventQueueMaxDepth];
  int32_t head = 0, tail = 0, count = 0;
  int32_t sleepers = 0;
  // Cancelling neither blocks pushes nor discards events; it changes what a receive answers once
  // the ring is empty.
  bool cancelled = false;
  bool alive = true;  // false once destroyed; sleepers hold the object until they leave
  // True once a push has filled last, so that the receive kick does not deliver a zeroed event.
  bool pushed = false;
  // The latest event offered to a live queue, kept even when the ring was full and the event was
  // lost.
  lv2_event last{};
};

namespace {

using event_queue = lv2_event_queue;

// A port has no lock of its own: once it is in the table, its fields are used under the port table
// lock. Its name becomes the source of the events sent through it.
struct event_port {
  uint32_t type = 0;
  uint64_t name = 0;
  uint32_t queue = 0;  // 0: not connected
};

// Never freed: producer threads may still send while the process exits.
lv2_object_table<event_queue, kEventQueueSlots>& queues() {
  static auto* t = new lv2_object_table<event_queue, kEventQueueSlots>();
  return *t;
}
lv2_object_table<event_port, kEventPortSlots>& ports() {
  static auto* t = new lv2_object_table<event_port, kEventPortSlots>();
  return *t;
}

// Bumped on every create and destroy of a slot, so a thread's cached lookup knows
// when it went stale.
std::atomic<uint64_t> g_queue_gen[kEventQueueSlots];

// Reads the generation under the table lock that create and destroy hold when they bump it, so the
// record and the generation belong together. The caller must have checked that id is 1 to 128,
// since id - 1 indexes the array.
std::shared_ptr<event_queue> find_queue_locked(uint32_t id, uint64_t* gen) {
  auto& t = queues();
  std::lock_guard<std::mutex> g(t.lock);
  *gen = g_queue_gen[id - 1].load(std::memory_order_relaxed);
  return t.get_locked(id);
}

std::shared_ptr<event_queue> find_queue(uint32_t id) {
  if (id < 1 || id > kEventQueueSlots) return nullptr;
  uint64_t gen;
  return find_queue_locked(id, &gen);
}

// Producers look a queue up per event; a per-thread cache keeps them off the table
// lock and off the object's reference count, which the consumer's core also writes.
struct queue_cache_entry {
  uint32_t id = 0;
  uint64_t gen = 0;
  std::shared_ptr<event_queue> q;
};
// Unused entries have id 0, which no valid lookup asks for. An entry keeps a destroyed queue's
// memory alive until it is overwritten or the thread ends.
thread_local queue_cache_entry t_queue_cache[4];
thread_local uint32_t t_queue_cache_next = 0;

// The pointer stays valid until this thread's next lookup; nothing that might look
// a queue up again (a hook) may run while it is used.
event_queue* find_queue_cached(uint32_t id) {
  if (id < 1 || id > kEventQueueSlots) return nullptr;
  // If a queue was cached at generation 1, its destroy makes the slot's generation 2. The entry no
  // longer matches, and the lookup falls through to the table.
  uint64_t gen = g_queue_gen[id - 1].load(std::memory_order_acquire);
  for (auto& e : t_queue_cache)
    if (e.id == id && e.gen == gen) return e.q.get();
  auto q = find_queue_locked(id, &gen);
  if (!q) return nullptr;
  // Entries are replaced in turn, so caching a fifth queue evicts the oldest entry. Failed lookups
  // have already returned and are not cached.
  auto& e = t_queue_cache[t_queue_cache_next++ % 4];
  e.id = id;
  e.gen = gen;
  e.q = std::move(q);
  return e.q.get();
}

// Call with the queue table lock held; otherwise a lookup could store the new generation beside
// the old record and go on using it.
void bump_gen_locked(uint32_t id) { g_queue_gen[id - 1].fetch_add(1, std::memory_order_release); }

uint32_t u32(uint64_t v) { return uint32_t(v); }

// Trace counters (diagnostics only; relaxed).
std::atomic<uint64_t> g_push_total{0};
std::atomic<uint64_t> g_pushed[kEventQueueSlots];
std::atomic<uint32_t> g_pending[kEventQueueSlots];

// When on, destroying a missing queue or port, or a disconnect that would fail, answers CELL_OK.
const env_cached_flag sw_lenient{"QOWR_EVT_LENIENT", 0};
const env_cached_flag sw_no_portroute{"QOWR_NO_PORTROUTE", 0};
const env_cached_flag sw_sputask{"QOWR_SPUTASK", 0};
const env_cached_flag sw_spurs_ready{"QOWR_SPURS_READY", 0};
const env_cached_flag sw_fakecomplete{"QOWR_FAKECOMPLETE", 0};
const env_cached_flag sw_hle_draw{"QOWR_HLE_DRAW", 0};
const env_cached_flag sw_waitbt{"PS3_WAITBT", 0};
const env_cached_flag sw_q23stack{"QOWR_Q23STACK", 0};
const env_cached_flag sw_recv_trace{"PS3_EVT_RECV_TRACE", 0};
const env_cached_flag sw_send_stack{"PS3_EVT_SEND_STACK", 0};

struct kick_setting {
  uint32_t queue = 0;  // 0: off
  uint32_t ms = 500;
};
// EVT_RECV_KICK holds a queue number and an optional delay: "3:250" means queue 3 after 250 ms,
// and "3" or "3:0" keeps the default 500 ms. Unset or empty leaves queue 0, which is off.
const kick_setting& recv_kick() {
  static const env_cached<kick_setting> k{[] {
    kick_setting s;
    const char* v = env_str("EVT_RECV_KICK");
    if (!v || !*v) return s;
    char* end = nullptr;
    s.queue = uint32_t(std::strtoul(v, &end, 10));
    if (end && *end == ':') {
      unsigned long ms = std::strtoul(end + 1, nullptr, 10);
      if (ms) s.ms = uint32_t(ms);
    }
    return s;
  }};
  return k.get();
}

// PS3_EVT_RECV: queue number, "all" (~0u) or unset (0).
uint32_t recv_log_queue() {
  static const env_cached<uint32_t> q{[] {
    const char* v = env_str("PS3_EVT_RECV");
    if (!v) return 0u;
    if (std::strcmp(v, "all") == 0) return ~0u;
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    // "7" selects queue 7, while "0" or text with no leading number falls back to queue 1.
    return end != v && n ? uint32_t(n) : 1u;
  }};
  return q.get();
}

uint32_t pushlog_queue() {
  static const env_cached<uint32_t> q{[] { return env_nonempty("EVT_PUSHLOG") ? env_u32("EVT_PUSHLOG", 0) : 0; }};
  return q.get();
}

uint64_t evqstat_every() {
  static const env_cached<uint64_t> n{[] {
    if (!env_set("PS3_EVQSTAT")) return uint64_t(0);
    int64_t v = int64_t(env_u64("PS3_EVQSTAT", 0));
    return v < 1 ? uint64_t(2000) : uint64_t(v);
  }};
  return n.get();
}

uint32_t waitbt_every() {
  static const env_cached<uint32_t> n{[] { return env_u32("WAITBT_EVERY", 0); }};
  return n.get();
}

// Any push-side trace on; read once.
bool push_traced() {
  static const env_cached<bool> on{[] { return pushlog_queue() != 0 || evqstat_every() != 0; }};
  return on.get();
}

void push_trace(uint32_t id, const lv2_event& ev, int32_t pending) {
  g_pending[id - 1].store(uint32_t(pending), std::memory_order_relaxed);
  g_pushed[id - 1].fetch_add(1, std::memory_order_relaxed);
  uint64_t total = g_push_total.fetch_add(1, std::memory_order_relaxed) + 1;
  if (uint32_t pq = pushlog_queue(); pq == id) {
    static report_cap cap{200};
    if (cap.take())
      std::fprintf(stderr, "[evt] push q=%u src=0x%" PRIX64 " d1=0x%" PRIX64 " d2=0x%" PRIX64 " d3=0x%" PRIX64 "\n", id,
                   ev.source, ev.data1, ev.data2, ev.data3);
  }
  if (uint64_t every = evqstat_every(); every && total % every == 0) {
    char line[8192];
    int n = std::snprintf(line, sizeof line, "[evqstat] %llu pushes;", (unsigned long long)total);
    // One entry takes at most 53 characters, with 3 digits for the id and 20 and 10 for the
    // counts, so stopping 64 bytes before the end keeps each entry whole.
    for (uint32_t i = 0; i < kEventQueueSlots && n > 0 && size_t(n) < sizeof line - 64; i++) {
      uint64_t p = g_pushed[i].load(std::memory_order_relaxed);
      uint32_t c = g_pending[i].load(std::memory_order_relaxed);
      if (p || c) n += std::snprintf(line + n, sizeof line - n, " q%u[pushed=%llu pending=%u]", i + 1, (unsigned long long)p, c);
    }
    std::fprintf(stderr, "%s\n", line);
  }
}


// The longest single host sleep of a timed wait; longer timeouts sleep again
// (the clock's time point would overflow near the largest timeouts).
constexpr uint64_t kMaxSleepUs = 3'600'000'000ull;

// Takes the queue lock, so the caller must not hold it. The answer can be out of date on return,
// which is why the receive tests count again under its own lock.
bool queue_is_empty(event_queue& q) {
  std::lock_guard<std::mutex> g(q.lock);
  return q.count == 0;
}

void write_event(uint32_t ea, const lv2_event& ev) {
  guest_ptr<event_record>(ea).store({ev.source, ev.data1, ev.data2, ev.data3});
}

uint64_t create_queue(uint64_t key, int32_t size, const attr_block* attr, uint32_t* id_out) {
  auto q = std::make_shared<event_queue>();
  q->key = key;
  // A size outside 1 to 127 becomes 127 and is not an error: 0, -1 and 500 all give 127, while 16
  // stays 16.
  q->capacity = size >= 1 && size <= kEventQueueMaxDepth ? size : kEventQueueMaxDepth;
  if (attr) {
    q->protocol = attr->protocol;
    q->type = attr->type;
    std::memcpy(q->name, attr->name, 8);
  }
  auto& t = queues();
  std::lock_guard<std::mutex> g(t.lock);
  uint32_t id = t.insert_locked(q);
  if (!id) return CELL_EAGAIN;
  // The bump and the id assignment both happen before the table lock is released, so no lookup
  // sees a queue without its id.
  bump_gen_locked(id);
  q->id = id;
  *id_out = id;
  return CELL_OK;
}

// Wakes every sleeper so that it re-tests the queue's state.
void queue_wake_all(event_queue& q) {
  q.not_empty.notify_all();
}

void verbose_receive_line(uint32_t id, uint64_t tid, uint64_t rc, const lv2_event* ev) {
  if (!verbose()) return;
  if (ev)
    std::fprintf(stderr, "[evt] receive q=%u tid=%llu -> src=0x%" PRIX64 " d1=0x%" PRIX64 " d2=0x%" PRIX64 " d3=0x%" PRIX64 "\n",
                 id, (unsigned long long)tid, ev->source, ev->data1, ev->data2, ev->data3);
  else
    std::fprintf(stderr, "[evt] receive q=%u tid=%llu -> 0x%08X\n", id, (unsigned long long)tid, u32(rc));
}

// The receive-side diagnostics that run before the id is checked.
void receive_traces(ppu_context* ctx, uint32_t id) {
  // Folds queue and thread into 0 to 63: id 10 and tid 13 give 2 * 8 + 5 = 21. Different pairs can
  // share a number and then share its dump or count. The modulo also keeps an unchecked id within
  // range.
  uint32_t pair = (id % 8) * 8 + uint32_t(ctx->tid % 8);
  if (sw_waitbt.get()) {
    static std::atomic<uint64_t> dumped{0};
    uint64_t bit = 1ull << pair;
    if (!(dumped.fetch_or(bit) & bit)) {
      char label[64];
      std::snprintf(label, sizeof label, "waitbt tid=%u q=%u", u32(ctx->tid), id);
      gstack_dump(ctx, label);
    }
  }
  if (uint32_t every = waitbt_every(); every && (id < 1 || id > kEventQueueSlots)) {
    static std::atomic<uint32_t> counts[64];
    if ((counts[pair].fetch_add(1) + 1) % every == 0) {
      char label[64];
      std::snprintf(label, sizeof label, "waitbt tid=%u q=%u", u32(ctx->tid), id);
      gstack_dump(ctx, label);
    }
  }
  if (sw_q23stack.get() && (id == 2 || id == 3)) {
    static report_cap cap{4};
    if (cap.take())
      std::fprintf(stderr, "[qowr] q=%u receive: host ra=%p frame=%p\n", id, __builtin_return_address(0),
                   __builtin_frame_address(0));
  }
}

void receive_returned(ppu_context* ctx, uint32_t id, const lv2_event& ev, int32_t left) {
  if (sw_recv_trace.get()) {
    static report_cap cap{60};
    if (cap.take())
      std::fprintf(stderr, "[RECV] q=%u source=0x%llX data1=0x%llX data2=0x%llX\n", id, (unsigned long long)ev.source,
                   (unsigned long long)ev.data1, (unsigned long long)ev.data2);
  }
  if (uint32_t lq = recv_log_queue(); lq && (lq == ~0u || lq == id)) {
    static report_cap cap{64};
    if (cap.take())
      std::fprintf(stderr,
                   "[evt] q=%u receive RETURNED to tid=%llu: src=0x%llX d1=0x%llX d2=0x%llX d3=0x%llX (qcount now %u)\n", id,
                   (unsigned long long)ctx->tid, (unsigned long long)ev.source, (unsigned long long)ev.data1,
                   (unsigned long long)ev.data2, (unsigned long long)ev.data3, uint32_t(left));
  }
}

// The switches that answer a receive with a made-up event. All are off unless set.
bool receive_fakes(ppu_context* ctx, uint32_t id, uint32_t out, bool untimed, event_queue& q) {
  if (sw_sputask.get() && untimed && g_spu_last_args_ea && g_spu_elf_extent && g_spu_dispatch_async) {
    static std::atomic<bool> done{false};
    uint32_t args = g_spu_last_args_ea();
    // args is tested before done is exchanged, so a receive that arrives before an argument block
    // exists does not use up the single dispatch. The receive itself then carries on.
    if (args && !done.exchange(true)) {
      constexpr uint32_t kImage = 0x4F5F80;
      size_t sz = g_spu_elf_extent(kImage, 0x200000);
      std::fprintf(stderr, "[qowr] block on q=%u -> dispatch real SPU task runtime (img@0x4F5F80 sz=%zu ctx=0x%08X)\n", id,
                   sz, args);
      if (sz) g_spu_dispatch_async(kImage, sz, args);
    }
  }
  if (sw_spurs_ready.get() && untimed && (id == 1 || id == 4) && queue_is_empty(q)) {
    static std::atomic<int32_t> made[2];
    int32_t n = made[id == 1 ? 0 : 1].fetch_add(1) + 1;
    if (n <= 64) {
      static const env_cached<uint64_t> d2{[] {
        const char* v = env_str("QOWR_RDY_D2");
        return v && *v ? uint64_t(std::strtoull(v, nullptr, 0)) : uint64_t(1);
      }};
      if (out) write_event(out, lv2_event{0, 0, d2.get(), 0});
      std::fprintf(stderr, "[qowr] SPURS_READY: synthesized ready event on q=%u (#%d)\n", id, n);
      return true;
    }
  }
  // This switch has no limit and covers timed receives too: while it is on, a receive that finds
  // queue 2 or 3 empty gets a zeroed event.
  if (sw_fakecomplete.get() && (id == 2 || id == 3) && queue_is_empty(q)) {
    if (out) write_event(out, lv2_event{});
    return true;
  }
  if (sw_hle_draw.get() && untimed && id == 1 && queue_is_empty(q)) {
    static std::atomic<int32_t> made{0};
    if (made.fetch_add(1) < 256) {
      if (out) write_event(out, lv2_event{});
      return true;
    }
  }
  return false;
}

}  // namespace

namespace lv2_evt {

bool verbose() { return env_ps3_verbose(); }

bool read_attr(uint32_t ea, attr_block* out) {
  if (!guest_range_ok(ea, 16)) return false;
  out->protocol = guest_read32(ea);
  out->type = guest_read32(ea + 4);
  guest_read_bytes(ea + 8, out->name, 8);
  return true;
}

}  // namespace lv2_evt

// ---- producer interface -------------------------------------------------------

// The ring discipline every producer follows; a full ring loses the event.
uint32_t lv2_event_queue_push(lv2_event_queue& q, const lv2_event& ev) {
  int32_t pending;
  bool wake;
  {
    std::lock_guard<std::mutex> g(q.lock);
    // A producer can still hold the record after a destroy; this test keeps its event out of a
    // ring that nobody will read.
    if (!q.alive) return 0xFFFFFFFFu;
    q.last = ev;
    q.pushed = true;
    if (q.count >= q.capacity) return 0xFFFFFFFFu;
    q.ring[q.tail] = ev;
    // Wraps at capacity, not at the array size: with capacity 3, tail goes from 2 back to 0. The
    // receive side must step head by the same modulus or the two would drift apart.
    q.tail = (q.tail + 1) % q.capacity;
    pending = ++q.count;
    // A receiver raises sleepers before its wait releases the lock, so it has either seen this
    // event or is counted here, and no wake is lost.
    wake = q.sleepers > 0;
  }
  // The object outlives this call (the caller holds it), so waking after the unlock is safe.
  if (wake) q.not_empty.notify_one();
  if (push_traced()) push_trace(q.id, ev, pending);
  return 0;
}

std::shared_ptr<lv2_event_queue> lv2_event_queue_record(uint32_t queue_id) { return find_queue(queue_id); }

int32_t lv2_event_queue_sleepers(uint32_t queue_id) {
  auto q = find_queue(queue_id);
  if (!q) return 0;
  std::lock_guard<std::mutex> g(q->lock);
  return q->sleepers;
}

uint32_t lv2_event_queue_create_direct(uint64_t key, int32_t size) {
  uint32_t id = 0;
  if (create_queue(key, size, nullptr, &id) != CELL_OK) return 0;
  std::fprintf(stderr, "[evt] queue_create_direct -> id=%d key=0x%llX size=%d\n", int(id), (unsigned long long)key,
               size >= 1 && size <= kEventQueueMaxDepth ? size : kEventQueueMaxDepth);
  return id;
}

uint32_t lv2_event_queue_send(uint32_t queue_id, uint64_t source, uint64_t d1, uint64_t d2, uint64_t d3) {
  // No hook runs between this lookup and the push, so the raw pointer stays valid without touching
  // the reference count.
  event_queue* q = find_queue_cached(queue_id);
  if (!q) return 0xFFFFFFFFu;
  return lv2_event_queue_push(*q, lv2_event{source, d1, d2, d3});
}

bool lv2_event_queue_exists(uint32_t queue_id) { return find_queue(queue_id) != nullptr; }

uint32_t lv2_event_queue_find(uint64_t key) {
  // Queues can be created with key 0, so without this test a search for 0 could match one of them.
  if (!key) return 0;
  auto& t = queues();
  std::lock_guard<std::mutex> g(t.lock);
  for (uint32_t id = 1; id <= kEventQueueSlots; id++) {
    auto q = t.get_locked(id);
    if (q && q->key == key) return id;
  }
  return 0;
}

void lv2_event_queue_cancel(uint32_t queue_id) {
  auto q = find_queue(queue_id);
  if (!q) return;
  {
    std::lock_guard<std::mutex> g(q->lock);
    q->cancelled = true;
  }
  queue_wake_all(*q);
  std::fprintf(stderr, "[evt] queue %u cancelled (producer gone) -- waiters released\n", queue_id);
}

void lv2_event_queue_uncancel(uint32_t queue_id) {
  auto q = find_queue(queue_id);
  if (!q) return;
  {
    std::lock_guard<std::mutex> g(q->lock);
    // Returning early keeps the message for real changes. No wake is needed, because lifting a
    // cancel gives a sleeping receiver nothing new to return.
    if (!q->cancelled) return;
    q->cancelled = false;
  }
  std::fprintf(stderr, "[evt] queue %u un-cancelled (producer attached again)\n", queue_id);
}

// ---- queue system calls -------------------------------------------------------

uint64_t sys_event_queue_create(ppu_context* ctx) {
  guest_ptr<uint32_t> id_out(ctx->gpr[3]);
  uint32_t attr_ea = u32(ctx->gpr[4]);
  uint64_t key = ctx->gpr[5];
  int32_t size = int32_t(u32(ctx->gpr[6]));
  // Checked before the queue exists, so a bad pointer cannot leave behind a queue whose id the
  // guest never learns.
  if (!id_out.out_ok()) return lv2_err(CELL_EFAULT);
  attr_block attr;
  if (attr_ea && !read_attr(attr_ea, &attr)) return lv2_err(CELL_EFAULT);
  uint32_t id = 0;
  uint64_t rc = create_queue(key, size, attr_ea ? &attr : nullptr, &id);
  if (rc != CELL_OK) return lv2_err(u32(rc));
  id_out.put(id);
  std::fprintf(stderr, "[evt] queue_create -> id=%d key=0x%llX size=%d\n", int(id), (unsigned long long)key,
               size >= 1 && size <= kEventQueueMaxDepth ? size : kEventQueueMaxDepth);
  return CELL_OK;
}

uint64_t sys_event_queue_destroy(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  std::shared_ptr<event_queue> q;
  if (id >= 1 && id <= kEventQueueSlots) {
    auto& t = queues();
    std::lock_guard<std::mutex> g(t.lock);
    q = t.remove_locked(id);
    // Without the bump, threads that had cached this id would go on finding the removed queue and
    // skip the table.
    if (q) bump_gen_locked(id);
  }
  if (!q) return sw_lenient.get() ? CELL_OK : lv2_err(CELL_ESRCH);
  // Sleepers keep the object (and its lock) alive; they wake and see it gone.
  {
    std::lock_guard<std::mutex> g(q->lock);
    q->alive = false;
  }
  queue_wake_all(*q);
  g_pending[id - 1].store(0, std::memory_order_relaxed);
  return CELL_OK;
}

uint64_t sys_event_queue_receive(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  uint32_t out = u32(ctx->gpr[4]);
  uint64_t timeout = ctx->gpr[5];
  bool untimed = timeout == 0;

  ppu_thread_gate_release();
  ppu_thread_mark_blocked(ctx->tid);
  receive_traces(ctx, id);

  event_queue* q = find_queue_cached(id);
  if (!q) {
    host_thread_yield();
    verbose_receive_line(id, ctx->tid, CELL_ESRCH, nullptr);
    return lv2_err(CELL_ESRCH);
  }
  if (!guest_ptr<event_record>(out).out_ok()) return lv2_err(CELL_EFAULT);
  // A hook may look queues up on this thread, which recycles the cached entry.
  std::shared_ptr<event_queue> keep;
  // The cache entry is the only reference this call has. With both hooks null no hook code runs
  // below, so the extra reference count traffic is avoided.
  if (g_spu_rerun_for_event || g_spu_dispatch_async) keep = q->shared_from_this();
  if (receive_fakes(ctx, id, out, untimed, *q)) return CELL_OK;
  // A last try before sleeping: the hook may run an SPU thread that sends the awaited event. Its
  // answer is ignored because the loop below tests the ring in any case.
  if (untimed && g_spu_rerun_for_event && queue_is_empty(*q)) (void)g_spu_rerun_for_event(id, 0);

  const kick_setting& kick = recv_kick();
  lv2_event ev;
  int32_t left;
  {
    std::unique_lock<std::mutex> lk(q->lock);
    // Decided once, before waiting: the kick applies to an untimed receive on the chosen queue
    // after at least one push. The off value 0 cannot match, since id is at least 1 here.
    bool kick_on = untimed && kick.queue == id && q->pushed;
    // The deadline holds across wake-ups: a wake that finds the ring empty sleeps
    // only for what is left.
    int64_t deadline = timeout > 999 ? lv2_deadline_from_us(timeout) : 0;
    // Entered only while the ring is empty, so events queued before a cancel are still delivered,
    // and the cancel answer comes after the last of them.
    while (q->count == 0) {
      uint32_t rc = 0;
      if (!q->alive) rc = q->cancelled ? CELL_ECANCELED : CELL_ESRCH;
      else if (q->cancelled) rc = CELL_ECANCELED;
      else if (!untimed && timeout <= 999) rc = CELL_ETIMEDOUT;
      int64_t wait_us = -1;
      if (!rc && timeout > 999) {
        uint64_t left = lv2_deadline_remaining_us(deadline);
        if (left == 0) rc = CELL_ETIMEDOUT;
        // For a timeout of 5,000,000,000 the first sleep is capped at 3,600,000,000, and a later
        // pass sleeps for the roughly 1,400,000,000 left.
        wait_us = int64_t(left < kMaxSleepUs ? left : kMaxSleepUs);
      } else if (!rc && kick_on) {
        wait_us = int64_t(kick.ms) * 1000;
      }
      if (rc) {
        lk.unlock();
        verbose_receive_line(id, ctx->tid, rc, nullptr);
        return lv2_err(rc);
      }
      q->sleepers++;
      bool woken = true;
      // Either wait can return with the ring still empty, spuriously or because another receiver
      // took the event first, so the loop tests everything again.
      if (wait_us < 0) q->not_empty.wait(lk);
      else woken = q->not_empty.wait_for(lk, std::chrono::microseconds(wait_us)) == std::cv_status::no_timeout;
      q->sleepers--;
      // The kick fires only if the sleep ran out and the queue is still empty, alive and not
      // cancelled. An event that arrived at the last moment is taken from the ring instead.
      if (!woken && kick_on && q->count == 0 && q->alive && !q->cancelled) {
        // This is a repeat delivery: head and count are not touched, so the ring stays as it was.
        ev = q->last;
        lk.unlock();
        static report_cap cap{16};
        if (cap.take())
          std::fprintf(stderr, "[evt] EVT_RECV_KICK: q=%u idle %lu ms -> re-delivered last event\n", id,
                       (unsigned long)kick.ms);
        ctx->gpr[4] = ev.source;
        ctx->gpr[5] = ev.data1;
        ctx->gpr[6] = ev.data2;
        ctx->gpr[7] = ev.data3;
        if (out) write_event(out, ev);
        return CELL_OK;
      }
    }
    // Reached with events in the ring: a destroyed queue answers CELL_ESRCH and its leftover
    // events are not handed out.
    if (!q->alive) return lv2_err(CELL_ESRCH);
    ev = q->ring[q->head];
    q->head = (q->head + 1) % q->capacity;
    left = --q->count;
  }
  if (push_traced()) g_pending[id - 1].store(uint32_t(left), std::memory_order_relaxed);
  // The event is returned in r4 to r7 and, when out is non-zero, also as a 32-byte record in guest
  // memory.
  ctx->gpr[4] = ev.source;
  ctx->gpr[5] = ev.data1;
  ctx->gpr[6] = ev.data2;
  ctx->gpr[7] = ev.data3;
  if (out) write_event(out, ev);
  receive_returned(ctx, id, ev, left);
  verbose_receive_line(id, ctx->tid, 0, &ev);
  return CELL_OK;
}

uint64_t sys_event_queue_tryreceive(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  uint32_t array = u32(ctx->gpr[4]);
  int32_t max = int32_t(u32(ctx->gpr[5]));
  guest_ptr<uint32_t> num_out(ctx->gpr[6]);
  auto q = find_queue(id);
  if (!q) return lv2_err(CELL_ESRCH);
  int32_t n = max > 1 ? max : 1;
  if (!num_out.out_ok()) return lv2_err(CELL_EFAULT);
  // A ring holds at most 127 events, so no more than 127 * 32 = 4064 bytes are checked. A request
  // for 1000 is not refused over memory that would not be written.
  if (array && !guest_range_ok(array, uint64_t(32) * uint64_t(n < kEventQueueMaxDepth ? n : kEventQueueMaxDepth)))
    return lv2_err(CELL_EFAULT);
  lv2_event taken[kEventQueueMaxDepth];
  int32_t k = 0;
  {
    std::lock_guard<std::mutex> g(q->lock);
    // No push can add events while the lock is held, so k cannot pass 127 and overrun taken,
    // however large n is.
    while (k < n && q->count > 0) {
      taken[k++] = q->ring[q->head];
      q->head = (q->head + 1) % q->capacity;
      q->count--;
    }
    g_pending[id - 1].store(uint32_t(q->count), std::memory_order_relaxed);
  }
  // Guest stores run outside the queue lock: they may take the coherence lock.
  if (array)
    for (int32_t i = 0; i < k; i++) write_event(array + 32 * uint32_t(i), taken[i]);
  // With a null array the events are still removed and counted here, but not stored.
  num_out.put(uint32_t(k));
  return CELL_OK;
}

uint64_t sys_event_queue_drain(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  auto q = find_queue(id);
  if (!q) return lv2_err(CELL_ESRCH);
  std::lock_guard<std::mutex> g(q->lock);
  // Nobody needs waking: pushes do not wait for room, and receivers sleep only on an empty ring.
  // last and pushed survive, so a kick can still repeat a drained event.
  q->head = q->tail = q->count = 0;
  g_pending[id - 1].store(0, std::memory_order_relaxed);
  return CELL_OK;
}

// ---- ports --------------------------------------------------------------------

uint64_t sys_event_port_create(ppu_context* ctx) {
  guest_ptr<uint32_t> id_out(ctx->gpr[3]);
  uint32_t type = u32(ctx->gpr[4]);
  uint64_t name = ctx->gpr[5];
  if (!id_out.out_ok()) return lv2_err(CELL_EFAULT);
  auto p = std::make_shared<event_port>();
  p->type = type;
  p->name = name;
  uint32_t id;
  {
    auto& t = ports();
    std::lock_guard<std::mutex> g(t.lock);
    id = t.insert_locked(p);
  }
  if (!id) return lv2_err(CELL_EAGAIN);
  id_out.put(id);
  std::fprintf(stderr, "[evt] port_create -> id=%u type=%d name=0x%llX\n", id, int(type), (unsigned long long)name);
  return CELL_OK;
}

uint64_t sys_event_port_destroy(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  std::shared_ptr<event_port> p;
  if (id >= 1 && id <= kEventPortSlots) {
    auto& t = ports();
    std::lock_guard<std::mutex> g(t.lock);
    p = t.remove_locked(id);
  }
  if (!p) return sw_lenient.get() ? CELL_OK : lv2_err(CELL_ESRCH);
  return CELL_OK;
}

uint64_t sys_event_port_connect_local(ppu_context* ctx) {
  uint32_t port = u32(ctx->gpr[3]), queue = u32(ctx->gpr[4]);
  if (port < 1 || port > kEventPortSlots || queue < 1 || queue > kEventQueueSlots) return lv2_err(CELL_ESRCH);
  std::fprintf(stderr, "[evt] port_connect(port=%u -> queue=%u)\n", port, queue);
  // Lock order: the port table before the queue table.
  auto& pt = ports();
  std::lock_guard<std::mutex> g(pt.lock);
  auto p = pt.get_locked(port);
  if (!p || !find_queue(queue)) return lv2_err(CELL_ESRCH);
  if (p->queue) return lv2_err(CELL_EISCONN);
  // The port keeps the id and not the record, so a connection does not keep the queue alive; a
  // send looks the queue up again.
  p->queue = queue;
  std::fprintf(stderr, "[evt] port_connect_local(port=%u -> q=%u)\n", port, queue);
  return CELL_OK;
}

uint64_t sys_event_port_disconnect(ppu_context* ctx) {
  uint32_t port = u32(ctx->gpr[3]);
  uint32_t rc = CELL_OK;
  {
    auto& pt = ports();
    std::lock_guard<std::mutex> g(pt.lock);
    auto p = pt.get_locked(port);
    if (!p) rc = CELL_ESRCH;
    else if (!p->queue) rc = CELL_ENOTCONN;
    else p->queue = 0;
  }
  if (rc && sw_lenient.get()) rc = CELL_OK;
  return rc ? lv2_err(rc) : CELL_OK;
}

uint64_t sys_event_port_send(ppu_context* ctx) {
  uint32_t port = u32(ctx->gpr[3]);
  uint64_t d1 = ctx->gpr[4], d2 = ctx->gpr[5], d3 = ctx->gpr[6];
  if (verbose())
    std::fprintf(stderr, "[evt] port_send(port=%u data=0x%llX/0x%llX/0x%llX) tid=%llu\n", port, (unsigned long long)d1,
                 (unsigned long long)d2, (unsigned long long)d3, (unsigned long long)ctx->tid);
  if (sw_send_stack.get()) {
    static std::atomic<uint32_t> dumped{0};
    uint32_t bit = 1u << (port % 8);
    if (!(dumped.fetch_or(bit) & bit)) {
      char label[48];
      std::snprintf(label, sizeof label, "port_send producer port=%u", port);
      gstack_dump(ctx, label);
    }
  }
  if (port < 1 || port > kEventPortSlots) return lv2_err(CELL_ESRCH);

  bool in_use = false;
  uint32_t queue = 0;
  uint64_t name = 0;
  {
    auto& pt = ports();
    std::lock_guard<std::mutex> g(pt.lock);
    // The fields are copied out so that the port table lock is free before the hook or the push
    // runs. A hook that used a port would otherwise block on it.
    if (auto p = pt.get_locked(port)) {
      in_use = true;
      queue = p->queue;
      name = p->name;
    }
  }
  if (in_use && !queue) {
    std::fprintf(stderr, "[evt] port_send(port=%u): NOT CONNECTED to any queue\n", port);
    return lv2_err(CELL_ENOTCONN);
  }
  if (in_use) {
    // An owning lookup is used here because the hook below may replace this thread's cache entries
    // before the push.
    auto q = find_queue(queue);
    if (!q) return lv2_err(CELL_ESRCH);
    if (g_spu_rerun_for_event) {
      // The data words are stored first and pending last with release order, so a reader that sees
      // pending through an acquire load also sees them. Only the low 32 bits are passed on.
      __atomic_store_n(&lv2_port_send_event.data1, u32(d1), __ATOMIC_RELAXED);
      __atomic_store_n(&lv2_port_send_event.data2, u32(d2), __ATOMIC_RELAXED);
      __atomic_store_n(&lv2_port_send_event.data3, u32(d3), __ATOMIC_RELAXED);
      __atomic_store_n(&lv2_port_send_event.pending, 1u, __ATOMIC_RELEASE);
      int ran = g_spu_rerun_for_event(queue, d2);
      __atomic_store_n(&lv2_port_send_event.pending, 0u, __ATOMIC_RELEASE);
      // The hook has run an SPU thread for this event, so queueing it as well would deliver it
      // twice.
      if (ran) return CELL_OK;
    }
    if (lv2_event_queue_push(*q, lv2_event{name, d1, d2, d3}) != 0) {
      std::fprintf(stderr, "[evt] port_send(port=%u): queue %d FULL -> EBUSY%c", port, int(queue), '\n');
      return lv2_err(CELL_EBUSY);
    }
    return CELL_OK;
  }
  // A port id that is not in use falls back to the queue with the same number, with source 0
  // because there is no port name. Port ids reach 256 but queue ids stop at 128, hence the bound.
  if (port <= kEventQueueSlots && !sw_no_portroute.get()) {
    if (auto q = find_queue(port)) {
      uint32_t rc = lv2_event_queue_push(*q, lv2_event{0, d1, d2, d3});
      std::fprintf(stderr,
                   "[evt] port_send(port=%u): port inactive -> ROUTED real event to queue id=%u (data=0x%llX/0x%llX/0x%llX) rc=%d\n",
                   port, port, (unsigned long long)d1, (unsigned long long)d2, (unsigned long long)d3, int(rc));
      return rc ? lv2_err(CELL_EBUSY) : CELL_OK;
    }
  }
  std::fprintf(stderr, "[evt] port_send(port=%u): port NOT ACTIVE\n", port);
  return lv2_err(CELL_ESRCH);
}

// ---- installer ----------------------------------------------------------------

namespace {
// Takes the queues down one at a time in the order destroy uses, then clears ports and flags.
// Generations are bumped and not zeroed, because going back to an earlier number could make a
// thread's old cache entry match a new queue.
void event_tables_reset() {
  // Destroying every queue wakes any sleeper left from an earlier set-up.
  for (uint32_t id = 1; id <= kEventQueueSlots; id++) {
    std::shared_ptr<event_queue> q;
    {
      auto& t = queues();
      std::lock_guard<std::mutex> g(t.lock);
      q = t.remove_locked(id);
      if (q) bump_gen_locked(id);
    }
    if (q) {
      {
        std::lock_guard<std::mutex> g(q->lock);
        q->alive = false;
      }
      queue_wake_all(*q);
    }
    g_pushed[id - 1].store(0, std::memory_order_relaxed);
    g_pending[id - 1].store(0, std::memory_order_relaxed);
  }
  ports().clear();
  flag_table_clear();
  lv2_port_send_event = {};
}
}  // namespace

const lv2_syscall_row event_rows[] = {
    TW_LV2_ROW(sys_event_queue_create, sys_event_queue_create),
    TW_LV2_ROW(sys_event_queue_destroy, sys_event_queue_destroy),
    TW_LV2_ROW(sys_event_queue_receive, sys_event_queue_receive),
    TW_LV2_ROW(sys_event_queue_tryreceive, sys_event_queue_tryreceive),
    TW_LV2_ROW(sys_event_queue_drain, sys_event_queue_drain),
    TW_LV2_ROW(sys_event_port_create, sys_event_port_create),
    TW_LV2_ROW(sys_event_port_destroy, sys_event_port_destroy),
    TW_LV2_ROW(sys_event_port_connect_local, sys_event_port_connect_local),
    TW_LV2_ROW(sys_event_port_disconnect, sys_event_port_disconnect),
    TW_LV2_ROW(sys_event_port_send, sys_event_port_send),
    TW_LV2_ROW(sys_event_flag_create, sys_event_flag_create),
    TW_LV2_ROW(sys_event_flag_destroy, sys_event_flag_destroy),
    TW_LV2_ROW(sys_event_flag_wait, sys_event_flag_wait),
    TW_LV2_ROW(sys_event_flag_trywait, sys_event_flag_trywait),
    TW_LV2_ROW(sys_event_flag_set, sys_event_flag_set),
    TW_LV2_ROW(sys_event_flag_clear, sys_event_flag_clear),
    TW_LV2_ROW(sys_event_flag_get, sys_event_flag_get),
};
// Joins the handler rows with event_tables_reset, so a single family covers queues, ports and
// flags.
const lv2_syscall_family lv2_event_family = lv2_family_of("event queues, ports and flags", event_rows, event_tables_reset);

void lv2_install_event_syscalls(lv2_syscall_fn* table) { lv2_install_family(table, lv2_event_family); }
