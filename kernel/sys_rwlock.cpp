// LV2 reader-writer locks (system calls 120-125, 148 and 127). The lock state lives
// under one host mutex, so a read unlock from any thread is well defined.
#include <memory>
#include <mutex>

#include "kernel/kernel_services.h"
#include "kernel/sync.h"
#include "kernel/sync_common.h"

using namespace lv2sync;

namespace {
// Grants shared or exclusive holds by changing a few counters under the object's own lock, with
// one condition variable for every sleeper. Each call resolves its id under the table lock, then
// takes the object's lock and tests dead, because a destroy may have come in between. Blocking
// calls sleep until the state admits them, and the unlock calls wake them when it may have changed
// in their favour. Readers are only counted, whereas the writer is remembered by thread id, so
// only that thread can end a write hold.
struct lv2_rwlock {
  uint32_t protocol = 0;  // stored only
  char name[8] = {};
  std::mutex lock;
  std::condition_variable cv;
  int32_t readers = 0;
  bool writer_held = false;
  // Meaningful only while writer_held is set.
  uint64_t writer = 0;
  // Counts sleeping readers and writers alike. A destroy is refused while it is above zero, which
  // is why the wait conditions need not test dead.
  int32_t waiters = 0;
  bool dead = false;
};

lv2_object_table<lv2_rwlock, kLv2RwlockSlots> g_table;

std::shared_ptr<lv2_rwlock> find(uint32_t id) {
  std::lock_guard<std::mutex> g(g_table.lock);
  return g_table.get_locked(id);
}

uint64_t rw_create(ppu_context* ctx) {
  const uint32_t id_out = uint32_t(ctx->gpr[3]), attr = uint32_t(ctx->gpr[4]);
  // The 16 bytes cover the protocol word at offset 0 and the name at offsets 8 to 15.
  if (attr && !guest_range_ok(attr, 16)) return err(CELL_EFAULT);
  auto r = std::make_shared<lv2_rwlock>();
  if (attr) {
    r->protocol = guest_read32(attr);
    read_name(attr + 8, r->name);
  }
  uint32_t id;
  {
    // Two creations at once must never obtain the same record.
    std::lock_guard<std::mutex> g(g_table.lock);
    id = g_table.insert_locked(r);
  }
  if (!id) return err(CELL_EAGAIN);
  // On a failed write the new entry is withdrawn, as the guest never learned its id.
  if (!guest_ptr<uint32_t>(id_out).put(id)) {
    std::lock_guard<std::mutex> g(g_table.lock);
    g_table.remove_locked(id);
    return err(CELL_EFAULT);
  }
  return CELL_OK;
}

// The platform refuses to destroy a lock that is held or waited on.
uint64_t rw_destroy(ppu_context* ctx) {
  const uint32_t id = uint32_t(ctx->gpr[3]);
  std::lock_guard<std::mutex> g(g_table.lock);
  auto r = g_table.get_locked(id);
  if (!r) return err(CELL_ESRCH);
  {
    std::lock_guard<std::mutex> l(r->lock);
    if (r->readers > 0 || r->writer_held || r->waiters > 0) return err(CELL_EBUSY);
    // Seen by a thread that obtained its reference before the removal below but takes the object's
    // lock only afterwards.
    r->dead = true;
  }
  g_table.remove_locked(id);
  return CELL_OK;
}

// The timeout argument of both blocking forms is ignored.
uint64_t rw_rlock(ppu_context* ctx) {
  auto r = find(uint32_t(ctx->gpr[3]));
  if (!r) return err(CELL_ESRCH);
  std::unique_lock<std::mutex> l(r->lock);
  if (r->dead) return err(CELL_ESRCH);
  // A read lock by the writer itself could never be granted.
  if (r->writer_held && r->writer == ctx->tid) return err(CELL_EDEADLK);
  if (r->writer_held) {
    r->waiters++;
    // Waits for the writer alone: a queued writer does not hold back new readers.
    r->cv.wait(l, [&] { return !r->writer_held; });
    // The lock stays held from here until the hold is recorded, so a destroy cannot find the
    // object with neither a waiter nor a holder.
    r->waiters--;
  }
  r->readers++;
  return CELL_OK;
}

uint64_t rw_tryrlock(ppu_context* ctx) {
  auto r = find(uint32_t(ctx->gpr[3]));
  if (!r) return err(CELL_ESRCH);
  std::lock_guard<std::mutex> l(r->lock);
  if (r->dead) return err(CELL_ESRCH);
  // The writer's own attempt gets CELL_EBUSY too, unlike the blocking form, which answers
  // CELL_EDEADLK.
  if (r->writer_held) return err(CELL_EBUSY);
  r->readers++;
  return CELL_OK;
}

// Any thread may drop a read hold; with no reader left it is not held for reading.
uint64_t rw_runlock(ppu_context* ctx) {
  auto r = find(uint32_t(ctx->gpr[3]));
  if (!r) return err(CELL_ESRCH);
  std::lock_guard<std::mutex> l(r->lock);
  if (r->dead) return err(CELL_ESRCH);
  if (r->readers <= 0) return err(CELL_EPERM);
  // Only writers wait for readers to leave, so going from 2 to 1 wakes nobody and going from 1 to
  // 0 wakes the sleepers.
  if (--r->readers == 0) r->cv.notify_all();
  return CELL_OK;
}

uint64_t rw_wlock(ppu_context* ctx) {
  auto r = find(uint32_t(ctx->gpr[3]));
  if (!r) return err(CELL_ESRCH);
  std::unique_lock<std::mutex> l(r->lock);
  if (r->dead) return err(CELL_ESRCH);
  if (r->writer_held && r->writer == ctx->tid) return err(CELL_EDEADLK);
  if (r->writer_held || r->readers > 0) {
    r->waiters++;
    // Both conditions are re-tested after every wake-up, since another thread may have taken the
    // lock first.
    r->cv.wait(l, [&] { return !r->writer_held && r->readers == 0; });
    r->waiters--;
  }
  r->writer_held = true;
  r->writer = ctx->tid;
  return CELL_OK;
}

uint64_t rw_trywlock(ppu_context* ctx) {
  auto r = find(uint32_t(ctx->gpr[3]));
  if (!r) return err(CELL_ESRCH);
  std::lock_guard<std::mutex> l(r->lock);
  if (r->dead) return err(CELL_ESRCH);
  // Tested before the general busy case so that the writer itself gets the more specific error.
  if (r->writer_held && r->writer == ctx->tid) return err(CELL_EDEADLK);
  if (r->writer_held || r->readers > 0) return err(CELL_EBUSY);
  r->writer_held = true;
  r->writer = ctx->tid;
  return CELL_OK;
}

uint64_t rw_wunlock(ppu_context* ctx) {
  auto r = find(uint32_t(ctx->gpr[3]));
  if (!r) return err(CELL_ESRCH);
  std::lock_guard<std::mutex> l(r->lock);
  if (r->dead) return err(CELL_ESRCH);
  if (!r->writer_held || r->writer != ctx->tid) return err(CELL_EPERM);
  r->writer = 0;
  r->writer_held = false;
  // Wakes all because readers and writers share the variable: several readers may enter together,
  // while a writer that finds the lock taken sleeps again.
  r->cv.notify_all();
  return CELL_OK;
}
}  // namespace

namespace {
// Serves as the reset step of the family below. A thread still inside a call owns a reference from
// find, so its object outlives the table entry.
void rwlock_tables_reset() {
  g_table.clear();
}
}  // namespace

const lv2_syscall_row rwlock_rows[] = {
    TW_LV2_ROW(sys_rwlock_create, rw_create),
    TW_LV2_ROW(sys_rwlock_destroy, rw_destroy),
    TW_LV2_ROW(sys_rwlock_rlock, rw_rlock),
    TW_LV2_ROW(sys_rwlock_tryrlock, rw_tryrlock),
    TW_LV2_ROW(sys_rwlock_runlock, rw_runlock),
    TW_LV2_ROW(sys_rwlock_wlock, rw_wlock),
    TW_LV2_ROW(sys_rwlock_trywlock, rw_trywlock),
    TW_LV2_ROW(sys_rwlock_wunlock, rw_wunlock),
};
const lv2_syscall_family lv2_rwlock_family = lv2_family_of("reader-writer locks", rwlock_rows, rwlock_tables_reset);

void lv2_install_rwlock_syscalls(lv2_syscall_fn* table) { lv2_install_family(table, lv2_rwlock_family); }
