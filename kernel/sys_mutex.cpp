// LV2 mutexes (system calls 100-104): futex words owned by the host thread of the
// guest thread that holds them; nesting is counted beside the word.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/report.h"
#include "core/timebase.h"
#include "host/thread.h"
#include "host/time.h"
#include "kernel/kernel_services.h"
#include "kernel/sync.h"
#include "kernel/sync_common.h"

using namespace lv2sync;

lv2_object_table<lv2_mutex, kLv2MutexSlots> lv2_mutex_table;

namespace {
// Moves on every change of the table (under its lock), so that a thread's cached
// look-ups stay valid exactly until some mutex is created or destroyed.
std::atomic<uint64_t> g_table_gen{1};

// Each thread keeps references to the mutexes it used last, one entry per id modulo
// the cache size: a lock and its unlock then find their mutex with one probe and no
// table lock, and a reference held here keeps the object alive across a destroy just
// like any other. The probe reads only the plain entries (no thread-local
// initialisation check); the references beside them are touched on a miss.
constexpr uint32_t kCacheEntries = 8;
struct cached_mutex {
  uint32_t id = 0;
  uint64_t gen = 0;  // never 0 in use: the generation starts at 1
  lv2_mutex* obj = nullptr;
};
constinit thread_local cached_mutex t_cache[kCacheEntries];
thread_local std::shared_ptr<lv2_mutex> t_cache_refs[kCacheEntries];

__attribute__((noinline)) lv2_mutex* find_in_table(uint32_t id) {
  std::shared_ptr<lv2_mutex> m;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> g(lv2_mutex_table.lock);
    gen = g_table_gen.load(std::memory_order_relaxed);
    m = lv2_mutex_table.get_locked(id);
  }
  if (!m) return nullptr;
  const uint32_t k = id % kCacheEntries;
  cached_mutex& e = t_cache[k];
  e.id = id;
  e.gen = gen;
  e.obj = m.get();
  t_cache_refs[k] = std::move(m);
  return e.obj;
}

// The mutex of an id, or null. The pointer stays valid until this thread's next look-up.
inline lv2_mutex* find(uint32_t id) {
  const cached_mutex& e = t_cache[id % kCacheEntries];
  if (e.id == id && e.gen == g_table_gen.load(std::memory_order_acquire)) [[likely]]
    return e.obj;
  return find_in_table(id);
}

void table_changed() { g_table_gen.fetch_add(1, std::memory_order_release); }

inline void took(lv2_mutex* m, uint64_t tid) {
  m->owner.store(tid, std::memory_order_relaxed);
  m->owner_host.store(lv2_host_self(), std::memory_order_relaxed);
  m->lock_count.store(m->lock_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// A destroy raises the dead flag only for a moment while it decides, and always under
// the table lock; a reading taken under that lock is final.
bool really_dead(lv2_mutex* m) {
  if (!m->dead.load(std::memory_order_seq_cst)) return false;
  std::lock_guard<std::mutex> g(lv2_mutex_table.lock);
  return m->dead.load(std::memory_order_relaxed);
}

// The lock of a mutex held by another thread. timeout_us 0: no limit.
__attribute__((noinline)) uint64_t mutex_lock_contended(lv2_mutex* m, uint64_t me, uint64_t timeout_us) {
  m->waiters.fetch_add(1, std::memory_order_seq_cst);
  if (really_dead(m)) {
    m->waiters.fetch_sub(1);
    return err(CELL_ESRCH);
  }
  if (timeout_us == 0) {
    m->word.lock();
  } else {
    const int64_t deadline = lv2_deadline_from_us(timeout_us);
    while (!m->word.try_lock()) {
      const uint64_t left = lv2_deadline_remaining_us(deadline);
      if (left == 0) {
        m->waiters.fetch_sub(1);
        return err(CELL_ETIMEDOUT);
      }
      if (m->word.lock_for(int64_t(left > uint64_t(INT64_MAX) ? INT64_MAX : left))) break;
    }
  }
  m->waiters.fetch_sub(1);
  took(m, me);
  return CELL_OK;
}

uint64_t mutex_create(ppu_context* ctx) {
  const uint32_t id_out = uint32_t(ctx->gpr[3]), attr = uint32_t(ctx->gpr[4]);
  if (attr && !guest_range_ok(attr, 32)) return err(CELL_EFAULT);
  auto m = std::make_shared<lv2_mutex>();
  if (attr) {
    m->protocol = guest_read32(attr);
    m->recursive = guest_read32(attr + 4) == 0x10;
    read_name(attr + 24, m->name);
  }
  uint32_t id;
  {
    std::lock_guard<std::mutex> g(lv2_mutex_table.lock);
    id = lv2_mutex_table.insert_locked(m);
    if (id) table_changed();
  }
  if (!id) return err(CELL_EAGAIN);
  if (!guest_ptr<uint32_t>(id_out).put(id)) {
    std::lock_guard<std::mutex> g(lv2_mutex_table.lock);
    lv2_mutex_table.remove_locked(id);
    table_changed();
    return err(CELL_EFAULT);
  }
  return CELL_OK;
}

// The destroy holds the host lock while it decides: a locker cannot slip in between
// its try-lock and the record of its ownership, and one that takes the lock after a
// destroy sees the dead flag.
uint64_t mutex_destroy(ppu_context* ctx) {
  const uint32_t id = uint32_t(ctx->gpr[3]);
  std::lock_guard<std::mutex> g(lv2_mutex_table.lock);
  auto m = lv2_mutex_table.get_locked(id);
  if (!m) return err(CELL_ESRCH);
  bool busy = true;
  const bool locked = m->word.try_lock();
  if (locked && m->lock_count.load(std::memory_order_relaxed) == 0) {
    // A thread between its look-up and its sleep either is counted here or sees dead.
    m->dead.store(true, std::memory_order_seq_cst);
    busy = m->waiters.load(std::memory_order_seq_cst) > 0;
    if (busy) m->dead.store(false, std::memory_order_seq_cst);
  }
  if (busy) {
    if (locked) m->word.unlock();
    static report_cap cap{16};
    if (cap.take())
      std::fprintf(stderr, "[mutex] destroy of mutex %u '%.8s' refused: owner tid=%llu count=%d waiters=%d (EBUSY)\n",
                   id, m->name, (unsigned long long)m->owner.load(std::memory_order_relaxed),
                   m->lock_count.load(std::memory_order_relaxed), m->waiters.load(std::memory_order_relaxed));
    return err(CELL_EBUSY);
  }
  lv2_mutex_table.remove_locked(id);
  table_changed();
  m->word.unlock();
  return CELL_OK;
}

uint64_t mutex_lock(ppu_context* ctx) {
  const uint32_t id = uint32_t(ctx->gpr[3]);
  const uint64_t me = ctx->tid;
  lv2_mutex* m = find(id);
  if (!m) return err(CELL_ESRCH);
  // A held mutex is never dead: a destroy refuses it.
  if (lv2_mutex_held_by(m, me)) {
    if (!m->recursive) return err(CELL_EDEADLK);
    m->lock_count.store(m->lock_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return CELL_OK;
  }
  // Uncontended: no sleep, no waiter.
  if (m->word.try_lock()) [[likely]] {
    if (m->dead.load(std::memory_order_relaxed)) {
      m->word.unlock();
      return err(CELL_ESRCH);
    }
    took(m, me);
    return CELL_OK;
  }
  return mutex_lock_contended(m, me, ctx->gpr[4]);
}

uint64_t mutex_trylock(ppu_context* ctx) {
  const uint32_t id = uint32_t(ctx->gpr[3]);
  lv2_mutex* m = find(id);
  if (!m) return err(CELL_ESRCH);
  const uint64_t me = ctx->tid;
  // The owner's try-lock nests, also on a non-recursive mutex (its lock answers
  // "would deadlock" instead).
  if (lv2_mutex_held_by(m, me)) {
    m->lock_count.store(m->lock_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return CELL_OK;
  }
  if (!m->word.try_lock()) return err(CELL_EBUSY);
  if (m->dead.load(std::memory_order_relaxed)) {
    m->word.unlock();
    return err(CELL_ESRCH);
  }
  took(m, me);
  return CELL_OK;
}

// Only the holder unlocks; anything else would release a lock it does not own.
uint64_t mutex_unlock(ppu_context* ctx) {
  const uint32_t id = uint32_t(ctx->gpr[3]);
  lv2_mutex* m = find(id);
  if (!m) return err(CELL_ESRCH);
  if (!lv2_mutex_held_by(m, ctx->tid)) return err(CELL_EPERM);
  const int32_t count = m->lock_count.load(std::memory_order_relaxed);
  m->lock_count.store(count - 1, std::memory_order_relaxed);
  if (count == 1) {
    m->owner.store(0, std::memory_order_relaxed);
    m->owner_host.store(0, std::memory_order_relaxed);
    m->word.unlock();
  }
  return CELL_OK;
}
}  // namespace

namespace {
void mutex_tables_reset() {
  {
    // One step for every thread's cached look-ups: no look-up sees the old table
    // under the new generation.
    std::lock_guard<std::mutex> g(lv2_mutex_table.lock);
    for (uint32_t id = 1; id <= kLv2MutexSlots; id++) lv2_mutex_table.remove_locked(id);
    table_changed();
  }
}
}  // namespace

const lv2_syscall_row mutex_rows[] = {
    TW_LV2_ROW(sys_mutex_create, mutex_create),
    TW_LV2_ROW(sys_mutex_destroy, mutex_destroy),
    TW_LV2_ROW(sys_mutex_lock, mutex_lock),
    TW_LV2_ROW(sys_mutex_trylock, mutex_trylock),
    TW_LV2_ROW(sys_mutex_unlock, mutex_unlock),
};
const lv2_syscall_family lv2_mutex_family = lv2_family_of("mutexes", mutex_rows, mutex_tables_reset);

void lv2_install_mutex_syscalls(lv2_syscall_fn* table) { lv2_install_family(table, lv2_mutex_family); }
