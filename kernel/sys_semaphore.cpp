// LV2 semaphores (system calls 90-94 and 114). A wait also serves the graphics pump:
// while it sleeps it listens to the pump's wake event and runs the pump on the waiting
// thread, so vblank and flip handlers reach a thread parked here.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/env.h"
#include "core/ppu_thread.h"
#include "core/report.h"
#include "core/timebase.h"
#include "kernel/kernel_services.h"
#include "kernel/sync.h"
#include "kernel/sync_common.h"

using namespace lv2sync;

lv2_pump_event_fn lv2_pump_event_provider = nullptr;

namespace {
struct lv2_semaphore {
  char name[8] = {};
  uint32_t protocol = 0;  // stored only
  std::mutex lock;        // guards count, waiters and dead
  int32_t count = 0;
  int32_t max = 0;
  int32_t waiters = 0;  // between announcing a sleep and waking from it
  bool dead = false;
  host_semaphore wake{0, 0x7FFFFFFF};
};

lv2_object_table<lv2_semaphore, kLv2SemaphoreSlots> g_table;
// What a free record still holds: the value and maximum of the semaphore it last held
// (zeros for a record never used), for the try-wait report.
struct freed_record {
  std::atomic<int32_t> count{0}, max{0};
} g_freed[kLv2SemaphoreSlots];
env_cached_flag g_semtid{"SEMTID", 0};

std::shared_ptr<lv2_semaphore> find(uint32_t id) {
  std::lock_guard<std::mutex> g(g_table.lock);
  return g_table.get_locked(id);
}

// Per-call wait logs (PS3_VERBOSE).
bool verbose() { return env_ps3_verbose(); }

// One sleep: on the wake semaphore, or on it and the pump event together. A pump event
// runs the pump on this thread with no lock held; an untimed sleep then goes on.
void sleep_on(lv2_semaphore* s, int64_t timeout_us) {
  void (*pump)() = nullptr;
  host_event* ev = lv2_pump_event_provider ? lv2_pump_event_provider(&pump) : nullptr;
  if (!ev || !pump) {
    s->wake.wait(timeout_us);
    return;
  }
  for (;;) {
    int r = host_wait_sem_or_event(&s->wake, ev, timeout_us);
    if (r != 1) return;
    pump();
    if (timeout_us >= 0) return;
  }
}

uint64_t sem_create(ppu_context* ctx) {
  const uint32_t id_out = uint32_t(ctx->gpr[3]), attr = uint32_t(ctx->gpr[4]);
  const int32_t initial = int32_t(ctx->gpr[5]), max = int32_t(ctx->gpr[6]);
  if (max <= 0 || initial < 0 || initial > max) return err(CELL_EINVAL);
  if (attr && !guest_range_ok(attr, 16)) return err(CELL_EFAULT);
  auto s = std::make_shared<lv2_semaphore>();
  if (!s->wake.valid()) return err(CELL_EAGAIN);
  if (attr) {
    s->protocol = guest_read32(attr);
    read_name(attr + 8, s->name);
  }
  s->count = initial;
  s->max = max;
  uint32_t id;
  {
    std::lock_guard<std::mutex> g(g_table.lock);
    id = g_table.insert_locked(s);
  }
  if (!id) return err(CELL_EAGAIN);
  static report_cap cap{48};
  if (cap.take())
    std::fprintf(stderr, "[sem] create id=%u name='%.8s' init=%d max=%d id_out=0x%08X lr=0x%08X\n", id, s->name,
                 initial, max, id_out, uint32_t(ctx->lr));
  if (!guest_ptr<uint32_t>(id_out).put(id)) {
    std::lock_guard<std::mutex> g(g_table.lock);
    g_table.remove_locked(id);
    return err(CELL_EFAULT);
  }
  return CELL_OK;
}

// The platform refuses to destroy a semaphore that threads wait on.
uint64_t sem_destroy(ppu_context* ctx) {
  const uint32_t id = uint32_t(ctx->gpr[3]);
  std::lock_guard<std::mutex> g(g_table.lock);
  auto s = g_table.get_locked(id);
  if (!s) return err(CELL_ESRCH);
  {
    std::lock_guard<std::mutex> r(s->lock);
    if (s->waiters > 0) return err(CELL_EBUSY);
    s->dead = true;
    g_freed[id - 1].count.store(s->count, std::memory_order_relaxed);
    g_freed[id - 1].max.store(s->max, std::memory_order_relaxed);
  }
  g_table.remove_locked(id);
  return CELL_OK;
}

uint64_t sem_wait(ppu_context* ctx) {
  const uint32_t id = uint32_t(ctx->gpr[3]);
  const uint64_t timeout = ctx->gpr[4];
  ppu_thread_mark_blocked(ctx->tid);
  if (verbose() && !g_semtid.get())
    std::fprintf(stderr, "[WAIT] semaphore_wait(sem=%u timeout=%llu)\n", id, (unsigned long long)timeout);
  auto s = find(id);
  if (!s) return err(CELL_ESRCH);
  std::unique_lock<std::mutex> lk(s->lock);
  if (timeout == 0) {
    for (;;) {
      if (s->dead) return err(CELL_ESRCH);
      if (s->count > 0) {
        s->count--;
        return CELL_OK;
      }
      s->waiters++;
      lk.unlock();
      sleep_on(s.get(), -1);
      lk.lock();
      if (s->waiters > 0) s->waiters--;
    }
  }
  const int64_t deadline = lv2_deadline_from_us(timeout);
  for (;;) {
    if (s->dead) return err(CELL_ESRCH);
    // The count is tested before the deadline: a post in the last slice still counts.
    if (s->count > 0) {
      s->count--;
      return CELL_OK;
    }
    if (lv2_deadline_passed(deadline)) return err(CELL_ETIMEDOUT);
    s->waiters++;
    lk.unlock();
    sleep_on(s.get(), int64_t(std::min<uint64_t>(1000, std::max<uint64_t>(1, lv2_deadline_remaining_us(deadline)))));
    lk.lock();
    if (s->waiters > 0) s->waiters--;
  }
}

uint64_t sem_trywait(ppu_context* ctx) {
  const uint32_t id = uint32_t(ctx->gpr[3]);
  auto s = find(id);
  if (!s) {
    static report_cap cap{6};
    if (id >= 1 && id <= kLv2SemaphoreSlots && cap.take())
      std::fprintf(stderr, "[sem] post(id=%u) -> ESRCH: slot inactive (value=%d max=%d)%c", id,
                   g_freed[id - 1].count.load(std::memory_order_relaxed),
                   g_freed[id - 1].max.load(std::memory_order_relaxed), '\n');
    return err(CELL_ESRCH);
  }
  std::lock_guard<std::mutex> g(s->lock);
  if (s->dead) return err(CELL_ESRCH);
  if (s->count < 1) return err(CELL_EBUSY);
  s->count--;
  return CELL_OK;
}

uint64_t sem_post(ppu_context* ctx) {
  const uint32_t id = uint32_t(ctx->gpr[3]);
  const int32_t posted = int32_t(ctx->gpr[4]);
  static report_cap cap{40};
  if (cap.take() && !g_semtid.get()) std::fprintf(stderr, "[WAKE] semaphore_post(sem=%u count=%d)\n", id, posted);
  if (id < 1 || id > kLv2SemaphoreSlots) return err(CELL_ESRCH);
  if (posted < 1) return err(CELL_EINVAL);
  auto s = find(id);
  if (!s) return err(CELL_ESRCH);
  int32_t waiters;
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->dead) return err(CELL_ESRCH);
    if (int64_t(s->count) + int64_t(posted) > int64_t(s->max)) return err(CELL_EBUSY);
    s->count += posted;
    waiters = s->waiters;
  }
  if (waiters > 0) s->wake.post(std::min(waiters, posted));
  return CELL_OK;
}

uint64_t sem_get_value(ppu_context* ctx) {
  const uint32_t id = uint32_t(ctx->gpr[3]), out = uint32_t(ctx->gpr[4]);
  auto s = find(id);
  if (!s) return err(CELL_ESRCH);
  int32_t v;
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->dead) return err(CELL_ESRCH);
    v = s->count;
  }
  if (out) {
    if (!guest_range_ok(out, 4)) return err(CELL_EFAULT);
    guest_write32(out, uint32_t(v));
  }
  return CELL_OK;
}
}  // namespace

namespace {
void sem_tables_reset() {
  g_table.clear();
  for (freed_record& r : g_freed) {
    r.count.store(0, std::memory_order_relaxed);
    r.max.store(0, std::memory_order_relaxed);
  }
}
}  // namespace

const lv2_syscall_row sem_rows[] = {
    TW_LV2_ROW(sys_semaphore_create, sem_create),
    TW_LV2_ROW(sys_semaphore_destroy, sem_destroy),
    TW_LV2_ROW(sys_semaphore_wait, sem_wait),
    TW_LV2_ROW(sys_semaphore_trywait, sem_trywait),
    TW_LV2_ROW(sys_semaphore_post, sem_post),
    TW_LV2_ROW(sys_semaphore_get_value, sem_get_value),
};
const lv2_syscall_family lv2_semaphore_family = lv2_family_of("semaphores", sem_rows, sem_tables_reset);

int32_t lv2_semaphore_waiters(uint32_t id) {
  auto s = find(id);
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->lock);
  return s->waiters;
}

void lv2_install_semaphore_syscalls(lv2_syscall_fn* table) { lv2_install_family(table, lv2_semaphore_family); }
