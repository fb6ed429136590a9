// LV2 condition variables (system calls 105-110), each bound to an LV2 mutex. Waiters
// queue oldest first; a signal ends the wait of the oldest waiter not yet signalled.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/env.h"
#include "core/ppu_thread.h"
#include "kernel/kernel_services.h"
#include "kernel/sync.h"
#include "kernel/sync_common.h"

using namespace lv2sync;

namespace {
// Releases a guest mutex and sleeps on one host condition variable per object, so that no signal
// sent after the release is missed. A waiting thread links a record on its own stack into the
// object's list, gives up the mutex and sleeps until a signaller flags that record or its time
// runs out. It then unlinks the record and takes the mutex back. Ids are resolved under the table
// lock, while the list and the dead flag are used under the object's own lock; destroy, which
// holds both, takes the table lock first.
struct wait_record {
  wait_record* next = nullptr;
  bool signalled = false;
};

struct lv2_cond {
  uint32_t mutex_id = 0;
  // Raw bytes that need not end in a zero, hence the %.8s in the log line.
  char name[8] = {};
  std::mutex lock;  // guards the waiter list and dead
  std::condition_variable cv;
  wait_record* head = nullptr;  // oldest first
  bool dead = false;
};

lv2_object_table<lv2_cond, kLv2CondSlots> g_table;

// The returned reference keeps the object alive after the table lock is dropped, even if a destroy
// removes the id meanwhile; callers therefore test dead once they hold the object's lock.
std::shared_ptr<lv2_cond> find(uint32_t id) {
  std::lock_guard<std::mutex> g(g_table.lock);
  return g_table.get_locked(id);
}
std::shared_ptr<lv2_mutex> find_mutex(uint32_t id) {
  std::lock_guard<std::mutex> g(lv2_mutex_table.lock);
  return lv2_mutex_table.get_locked(id);
}

// The steady clock keeps wait limits independent of changes to the wall clock.
uint64_t now_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

uint64_t cond_create(ppu_context* ctx) {
  const uint32_t id_out = uint32_t(ctx->gpr[3]), mutex_id = uint32_t(ctx->gpr[4]), attr = uint32_t(ctx->gpr[5]);
  if (!find_mutex(mutex_id)) return err(CELL_ESRCH);
  if (attr && !guest_range_ok(attr, 16)) return err(CELL_EFAULT);
  auto c = std::make_shared<lv2_cond>();
  // Only the id is kept, not a reference: each wait looks the mutex up again and answers
  // CELL_ESRCH if it is gone.
  c->mutex_id = mutex_id;
  if (attr) read_name(attr + 8, c->name);
  uint32_t id;
  {
    std::lock_guard<std::mutex> g(g_table.lock);
    id = g_table.insert_locked(c);
  }
  if (!id) return err(CELL_EAGAIN);
  if (env_set("PS3_SYNCLOG") || env_set("QOWR_SYNCLOG"))
    std::fprintf(stderr, "[SYNC] cond_create id=%u name='%.8s' mutex=%u id_at=0x%08X lr=0x%08X\n", id, c->name,
                 mutex_id, id_out, uint32_t(ctx->lr));
  // If the guest cannot be told the id, the entry is taken out again, or its slot would stay
  // occupied by an object nobody can name.
  if (!guest_ptr<uint32_t>(id_out).put(id)) {
    std::lock_guard<std::mutex> g(g_table.lock);
    g_table.remove_locked(id);
    return err(CELL_EFAULT);
  }
  return CELL_OK;
}

uint64_t cond_destroy(ppu_context* ctx) {
  const uint32_t id = uint32_t(ctx->gpr[3]);
  std::lock_guard<std::mutex> g(g_table.lock);
  auto c = g_table.get_locked(id);
  if (!c) return err(CELL_ESRCH);
  {
    std::lock_guard<std::mutex> r(c->lock);
    // A waiter that is signalled but has not yet woken is still linked, so it also keeps the
    // object busy.
    if (c->head) return err(CELL_EBUSY);
    c->dead = true;
  }
  g_table.remove_locked(id);
  return CELL_OK;
}

uint64_t cond_wait(ppu_context* ctx) {
  const uint32_t id = uint32_t(ctx->gpr[3]);
  const uint64_t timeout = ctx->gpr[4];
  ppu_thread_mark_blocked(ctx->tid);
  if (const char* peek = env_str("PS3_COND_PEEK")) {
    const uint32_t ea = uint32_t(env_hex("PS3_COND_PEEK", 0));
    if (peek[0] && guest_range_ok(ea, 4))
      std::fprintf(stderr, "[cond] wait(id=%u) peek 0x%08X = 0x%08X\n", id, ea, guest_read32(ea));
  }
  auto c = find(id);
  if (!c) return err(CELL_ESRCH);
  std::unique_lock<std::mutex> lk(c->lock);
  if (c->dead) return err(CELL_ESRCH);
  auto m = find_mutex(c->mutex_id);
  if (!m) return err(CELL_ESRCH);
  const uint64_t me = ctx->tid;
  if (!lv2_mutex_held_by(m.get(), me)) return err(CELL_EPERM);
  // The nesting depth is saved because the wait releases the mutex completely: a thread holding it
  // 3 deep gets it back 3 deep.
  const int32_t n = m->lock_count.load(std::memory_order_relaxed);

  wait_record self;
  wait_record** tail = &c->head;
  while (*tail) tail = &(*tail)->next;
  *tail = &self;

  // Counted as a waiter of the mutex from here to its re-acquisition, so that the
  // mutex is not destroyed under a thread that will take it again.
  m->waiters.fetch_add(1, std::memory_order_seq_cst);
  // The ownership fields are cleared while the word is still held; after the unlock they could
  // overwrite what the next owner recorded. The object's lock stays held until the sleep begins,
  // so a signaller cannot run between the release and the sleep.
  m->owner.store(0, std::memory_order_relaxed);
  m->owner_host.store(0, std::memory_order_relaxed);
  m->lock_count.store(0, std::memory_order_relaxed);
  m->word.unlock();

  uint64_t d = timeout;
  if (d == 0) {
    const uint64_t spurious = env_u64("PS3_COND_SPURIOUS_MS", 0);
    // The setting is in milliseconds and d in microseconds; the cap is applied before the product
    // can overflow. An untimed wait limited this way ends with CELL_ETIMEDOUT.
    if (spurious > 0) d = spurious > 0xFFFFFFFFFFFFull / 1000 ? 0xFFFFFFFFFFFFull : spurious * 1000;
  }
  uint64_t result = CELL_OK;
  if (d) {
    if (d > 0xFFFFFFFFFFFFull) d = 0xFFFFFFFFFFFFull;
    // Rounds up so that a wait is never shorter than asked: 1 us gives 1 ms, 1500 us gives 2 ms.
    const uint64_t ms = (d + 999) / 1000, start = now_ms();
    // The flag is tested before the clock, so a signal that arrives together with the time-out
    // wins. Measuring from start keeps wake-ups meant for other waiters from extending the limit.
    while (!self.signalled) {
      const uint64_t elapsed = now_ms() - start;
      if (elapsed >= ms) {
        result = err(CELL_ETIMEDOUT);
        break;
      }
      uint64_t left = ms - elapsed;
      if (left > 0xFFFFFFFEull) left = 0xFFFFFFFEull;
      c->cv.wait_for(lk, std::chrono::milliseconds(left));
    }
  } else {
    while (!self.signalled) c->cv.wait(lk);
  }

  // The record is on this thread's stack and must leave the list before the function returns,
  // after a time-out as well as after a signal.
  for (wait_record** p = &c->head; *p; p = &(*p)->next)
    if (*p == &self) {
      *p = self.next;
      break;
    }
  // Must come before taking the mutex: its holder may be in cond_signal waiting for this very
  // lock, and both threads would then block for good.
  lk.unlock();

  // A time-out still re-acquires the mutex, at the depth it was held.
  m->word.lock();
  m->waiters.fetch_sub(1, std::memory_order_seq_cst);
  m->owner.store(me, std::memory_order_relaxed);
  m->owner_host.store(lv2_host_self(), std::memory_order_relaxed);
  m->lock_count.store(n, std::memory_order_relaxed);
  return result;
}

uint64_t cond_signal(ppu_context* ctx) {
  auto c = find(uint32_t(ctx->gpr[3]));
  if (!c) return err(CELL_ESRCH);
  std::lock_guard<std::mutex> g(c->lock);
  if (c->dead) return err(CELL_ESRCH);
  // Flagged records are skipped: with A and B queued, two quick signals flag A and then B, even if
  // A has not woken yet. With no unflagged waiter the signal is simply lost.
  for (wait_record* w = c->head; w; w = w->next)
    if (!w->signalled) {
      w->signalled = true;
      // Every sleeper re-tests its own flag.
      c->cv.notify_all();
      break;
    }
  return CELL_OK;
}

uint64_t cond_signal_all(ppu_context* ctx) {
  auto c = find(uint32_t(ctx->gpr[3]));
  if (!c) return err(CELL_ESRCH);
  std::lock_guard<std::mutex> g(c->lock);
  if (c->dead) return err(CELL_ESRCH);
  bool any = false;
  for (wait_record* w = c->head; w; w = w->next)
    if (!w->signalled) w->signalled = any = true;
  if (any) c->cv.notify_all();
  return CELL_OK;
}
}  // namespace

namespace {
void cond_tables_reset() {
  g_table.clear();
}
}  // namespace

const lv2_syscall_row cond_rows[] = {
    TW_LV2_ROW(sys_cond_create, cond_create),
    TW_LV2_ROW(sys_cond_destroy, cond_destroy),
    TW_LV2_ROW(sys_cond_wait, cond_wait),
    TW_LV2_ROW(sys_cond_signal, cond_signal),
    TW_LV2_ROW(sys_cond_signal_all, cond_signal_all),
    TW_LV2_ROW(sys_cond_signal_to, cond_signal_all),
};
const lv2_syscall_family lv2_cond_family = lv2_family_of("condition variables", cond_rows, cond_tables_reset);

void lv2_install_cond_syscalls(lv2_syscall_fn* table) { lv2_install_family(table, lv2_cond_family); }
