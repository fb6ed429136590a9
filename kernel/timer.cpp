// LV2 timers on host threads.
#include "kernel/timer.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "kernel/event.h"
#include "kernel/kernel_services.h"
#include "kernel/object_table.h"

namespace {

constexpr size_t kTimerStack = 256 * 1024;

struct lv2_timer;

// One per start: a restarted timer gets a fresh run, and the previous run's thread
// has been joined before, so no two threads ever tick for one timer.
struct timer_run {
  lv2_timer* owner = nullptr;
  host_event stop{true, false};
  std::atomic<bool> running{true};
  uint64_t period = 0;
  uint64_t next_expiry = 0;  // touched by the run's thread only, once started
  uint64_t generation = 0;
};

struct lv2_timer {
  std::mutex ctl;  // start, stop and destroy of this timer; the join happens under it
  bool destroyed = false;  // under ctl: a start that found the timer before its destroy must not revive it
  std::shared_ptr<timer_run> run;
  host_thread* thread = nullptr;
  uint64_t generation = 0;
  std::mutex conn;  // connection words; may change while the timer runs
  uint32_t queue = 0;
  uint64_t source = 0, data1 = 0, data2 = 0;
};

lv2_object_table<lv2_timer, kTimerSlots>& timers() {
  static auto* t = new lv2_object_table<lv2_timer, kTimerSlots>();
  return *t;
}

std::shared_ptr<lv2_timer> find_timer(uint32_t id) {
  auto& t = timers();
  std::lock_guard<std::mutex> g(t.lock);
  return t.get_locked(id);
}

uint64_t now_us() {
  int64_t c = host_perf_counter(), f = host_perf_frequency();
  return uint64_t(c / f) * 1000000u + uint64_t(c % f) * 1000000u / uint64_t(f);
}

void timer_thread(void* arg) {
  auto* run = static_cast<timer_run*>(arg);
  lv2_timer* t = run->owner;
  uint64_t ms = run->period / 1000;
  if (ms < 2) ms = 1;
  // Beyond this (about 35 years) the wait in microseconds would overflow.
  constexpr uint64_t kMaxWaitMs = uint64_t(1) << 40;
  if (ms > kMaxWaitMs) ms = kMaxWaitMs;
  while (run->running.load(std::memory_order_acquire)) {
    // The period runs from the end of each round, so ticks drift by the cost of a
    // round; the expiry word still advances by exactly one period per push.
    if (run->stop.wait(int64_t(ms) * 1000)) break;
    if (!run->running.load(std::memory_order_acquire)) break;
    // The push happens under the connection lock: once a disconnect has returned,
    // no tick of this timer reaches the queue it named.
    std::lock_guard<std::mutex> g(t->conn);
    const uint32_t q = t->queue;
    if (q < 1 || q > kEventQueueSlots || !lv2_event_queue_exists(q)) continue;
    uint64_t expiry = run->next_expiry;
    run->next_expiry += run->period;
    // A full queue drops the tick without notice.
    (void)lv2_event_queue_send(q, t->source, t->data1, t->data2, expiry);
  }
}

// Stops the timer's thread and waits for it to leave; the thread uses the record,
// so it must be gone before the record can be freed. ctl held.
void stop_locked(lv2_timer& t) {
  if (!t.run) return;
  t.run->running.store(false, std::memory_order_release);
  t.run->stop.set();
  host_thread_join(t.thread);
  t.thread = nullptr;
  t.run.reset();
}

uint32_t u32(uint64_t v) { return uint32_t(v); }

}  // namespace

uint64_t sys_timer_create(ppu_context* ctx) {
  uint32_t id_out = u32(ctx->gpr[3]);
  if (id_out && !guest_range_ok(id_out, 4)) return lv2_err(CELL_EFAULT);
  uint32_t id;
  {
    auto& t = timers();
    std::lock_guard<std::mutex> g(t.lock);
    id = t.insert_locked(std::make_shared<lv2_timer>());
  }
  if (!id) return lv2_err(CELL_EAGAIN);
  if (id_out) guest_write32(id_out, id);
  return 0;
}

uint64_t sys_timer_destroy(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  std::shared_ptr<lv2_timer> t;
  {
    auto& tab = timers();
    std::lock_guard<std::mutex> g(tab.lock);
    t = tab.remove_locked(id);
  }
  if (!t) return lv2_err(CELL_ESRCH);
  std::lock_guard<std::mutex> g(t->ctl);
  t->destroyed = true;
  stop_locked(*t);
  return 0;
}

uint64_t sys_timer_start(ppu_context* ctx) {
  auto t = find_timer(u32(ctx->gpr[3]));
  uint64_t period = ctx->gpr[5];  // r4, the base time, is not used
  if (!t) return lv2_err(CELL_ESRCH);
  std::lock_guard<std::mutex> g(t->ctl);
  if (t->destroyed) return lv2_err(CELL_ESRCH);
  if (t->run) return lv2_err(CELL_EBUSY);
  if (period == 0) return lv2_err(CELL_EINVAL);
  auto run = std::make_shared<timer_run>();
  run->owner = t.get();
  run->period = period;
  run->next_expiry = now_us() + period;
  run->generation = ++t->generation;
  host_thread* th = host_thread_start(timer_thread, run.get(), kTimerStack, "lv2 timer");
  if (!th) return lv2_err(CELL_ENOMEM);
  t->run = std::move(run);
  t->thread = th;
  return 0;
}

uint64_t sys_timer_stop(ppu_context* ctx) {
  auto t = find_timer(u32(ctx->gpr[3]));
  if (!t) return lv2_err(CELL_ESRCH);
  std::lock_guard<std::mutex> g(t->ctl);
  stop_locked(*t);
  return 0;
}

uint64_t sys_timer_connect_event_queue(ppu_context* ctx) {
  auto t = find_timer(u32(ctx->gpr[3]));
  uint32_t q = u32(ctx->gpr[4]);
  if (!t || q < 1 || q > kEventQueueSlots) return lv2_err(CELL_ESRCH);
  std::lock_guard<std::mutex> g(t->conn);
  t->queue = q;
  t->source = ctx->gpr[5];
  t->data1 = ctx->gpr[6];
  t->data2 = ctx->gpr[7];
  return 0;
}

uint64_t sys_timer_disconnect_event_queue(ppu_context* ctx) {
  auto t = find_timer(u32(ctx->gpr[3]));
  if (!t) return lv2_err(CELL_ESRCH);
  std::lock_guard<std::mutex> g(t->conn);
  t->queue = 0;
  return 0;
}

namespace {
void timer_tables_reset() {
  for (uint32_t id = 1; id <= kTimerSlots; id++) {
    std::shared_ptr<lv2_timer> t;
    {
      auto& tab = timers();
      std::lock_guard<std::mutex> g(tab.lock);
      t = tab.remove_locked(id);
    }
    if (!t) continue;
    std::lock_guard<std::mutex> g(t->ctl);
    t->destroyed = true;
    stop_locked(*t);
  }
}
}  // namespace

const lv2_syscall_row timer_rows[] = {
    TW_LV2_ROW(sys_timer_create, sys_timer_create),
    TW_LV2_ROW(sys_timer_destroy, sys_timer_destroy),
    TW_LV2_ROW(sys_timer_start, sys_timer_start),
    TW_LV2_ROW(sys_timer_stop, sys_timer_stop),
    TW_LV2_ROW(sys_timer_connect_event_queue, sys_timer_connect_event_queue),
    TW_LV2_ROW(sys_timer_disconnect_event_queue, sys_timer_disconnect_event_queue),
};
const lv2_syscall_family lv2_timer_family = lv2_family_of("timers", timer_rows, timer_tables_reset);

void lv2_timer_install(lv2_syscall_fn* table) { lv2_install_family(table, lv2_timer_family); }
