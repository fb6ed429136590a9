// LV2 event flags: 64-bit patterns that threads wait on with AND or OR conditions.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/env.h"
#include "core/ppu_thread.h"
#include "core/report.h"
#include "core/timebase.h"
#include "host/sync.h"
#include "host/thread.h"
#include "kernel/event.h"
#include "kernel/event_internal.h"
#include "kernel/object_table.h"

using namespace lv2_evt;

namespace {

// Implements event flags as 64-bit patterns held in a table of up to 256 records. Handlers for an
// existing flag turn its id into a shared_ptr under the table lock, release that lock, and then
// work on the record under the record's own lock. A set ORs bits in and wakes the sleepers; a
// waiter that finds its condition met applies its clear mode before letting the lock go.
// Destroying unlinks the flag first, then marks it dead and wakes its sleepers, which answer
// CELL_ESRCH.
constexpr uint64_t kModeAnd = 0x1;
constexpr uint64_t kModeClearBits = 0x10;
constexpr uint64_t kModeClearAll = 0x20;

// The longest single host sleep of a timed wait; longer timeouts sleep again
// (the clock's time point would overflow near the largest timeouts).
constexpr uint64_t kMaxSleepUs = 3'600'000'000ull;

// Once the record is in the table, pattern, sleepers and alive need the lock. Protocol, type and
// name are filled in before insertion and stay fixed, so they do not.
struct event_flag {
  uint32_t protocol = 0, type = 0;
  char name[8] = {};
  // Guarded by lock.
  std::mutex lock;
  host_condvar changed;
  uint64_t pattern = 0;
  // Counts waiters inside a host sleep. Waits with a timeout of 1 to 999 poll instead and are not
  // included.
  int32_t sleepers = 0;
  bool alive = true;  // false once destroyed; sleepers hold the object until they leave
};

lv2_object_table<event_flag, kEventFlagSlots>& flags() {
  static auto* t = new lv2_object_table<event_flag, kEventFlagSlots>();
  return *t;
}

std::shared_ptr<event_flag> find_flag(uint32_t id) {
  if (id < 1 || id > kEventFlagSlots) return nullptr;
  auto& t = flags();
  std::lock_guard<std::mutex> g(t.lock);
  return t.get_locked(id);
}

uint32_t u32(uint64_t v) { return uint32_t(v); }

const env_cached_flag sw_ok_if_missing{"PS3_EVF_OK_IF_MISSING", 0};
const env_cached_flag sw_force{"PS3_EVF_FORCE", 0};

// With pattern 0b0101 and bits 0b0011, OR is met through bit 0 but AND is not, as bit 1 is
// missing. With bits 0, AND is met at once and OR never is.
bool condition_met(uint64_t pattern, uint64_t bits, uint64_t mode) {
  return (mode & kModeAnd) ? (pattern & bits) == bits : (pattern & bits) != 0;
}

// Applies the clear mode; answers the pattern as found.
uint64_t take_locked(event_flag& f, uint64_t bits, uint64_t mode) {
  uint64_t found = f.pattern;
  // Clearing the bits wins if both clear modes are set. For pattern 0x7 and bits 0x3 it leaves
  // 0x4, while clearing all leaves 0; the answer is 0x7 either way.
  if (mode & kModeClearBits) f.pattern &= ~bits;
  else if (mode & kModeClearAll) f.pattern = 0;
  return found;
}

// Waiters test different bits, so waking just one could pick a thread whose condition is unmet and
// leave a satisfied one asleep.
void wake_waiters(event_flag& f) { f.changed.notify_all(); }

void log_missing(ppu_context* ctx, uint32_t id) {
  static report_cap cap{8};
  if (!cap.take()) return;
  uint32_t r29 = u32(ctx->gpr[29]);
  std::fprintf(stderr, "[evt] flag_wait flag=%u NOT ACTIVE -> ESRCH; r3=0x%08X r29=0x%08X r30=0x%08X r31=0x%08X\n", id,
               u32(ctx->gpr[3]), r29, u32(ctx->gpr[30]), u32(ctx->gpr[31]));
  if (r29 >= 1 && r29 <= 0x0FFFFFFF && guest_range_ok(r29, 13 * 4)) {
    // The text needs 22 characters plus 13 words of 9 characters, 139 in all, so it fits the
    // buffer.
    char line[256];
    int n = std::snprintf(line, sizeof line, "     [r29+0x00..0x30]:");
    for (uint32_t i = 0; i < 13; i++) n += std::snprintf(line + n, sizeof line - n, " %08X", guest_read32(r29 + 4 * i));
    std::fprintf(stderr, "%s\n", line);
  }
}

}  // namespace

namespace lv2_evt {

void flag_table_clear() {
  for (uint32_t id = 1; id <= kEventFlagSlots; id++) {
    std::shared_ptr<event_flag> f;
    {
      auto& t = flags();
      std::lock_guard<std::mutex> g(t.lock);
      f = t.remove_locked(id);
    }
    if (!f) continue;
    {
      std::lock_guard<std::mutex> g(f->lock);
      f->alive = false;
    }
    wake_waiters(*f);
  }
}

}  // namespace lv2_evt

int32_t lv2_event_flag_sleepers(uint32_t flag_id) {
  auto f = find_flag(flag_id);
  if (!f) return 0;
  std::lock_guard<std::mutex> g(f->lock);
  return f->sleepers;
}

void lv2_event_flag_wake_all() {
  // The references are copied under the table lock so that each record's lock is taken after the
  // table lock is released.
  std::shared_ptr<event_flag> all[kEventFlagSlots];
  {
    auto& t = flags();
    std::lock_guard<std::mutex> g(t.lock);
    for (uint32_t i = 0; i < kEventFlagSlots; i++) all[i] = t.slots[i];
  }
  for (auto& f : all) {
    if (!f) continue;
    {
      std::lock_guard<std::mutex> g(f->lock);
      f->pattern = ~0ull;
    }
    wake_waiters(*f);
  }
}

uint64_t sys_event_flag_create(ppu_context* ctx) {
  guest_ptr<uint32_t> id_out(ctx->gpr[3]);
  uint32_t attr_ea = u32(ctx->gpr[4]);
  uint64_t init = ctx->gpr[5];
  if (!id_out.out_ok()) return lv2_err(CELL_EFAULT);
  attr_block attr;
  if (attr_ea && !read_attr(attr_ea, &attr)) return lv2_err(CELL_EFAULT);
  auto f = std::make_shared<event_flag>();
  f->pattern = init;
  if (attr_ea) {
    f->protocol = attr.protocol;
    f->type = attr.type;
    std::memcpy(f->name, attr.name, 8);
  }
  uint32_t id;
  {
    auto& t = flags();
    std::lock_guard<std::mutex> g(t.lock);
    id = t.insert_locked(f);
  }
  if (!id) return lv2_err(CELL_EAGAIN);
  id_out.put(id);
  char shown[9] = {};
  // The name may fill all 8 bytes with no terminator; the zeroed ninth byte of shown ends the
  // string. Unprintable bytes become dots.
  for (int i = 0; i < 8 && f->name[i]; i++) {
    unsigned char c = static_cast<unsigned char>(f->name[i]);
    shown[i] = c >= 0x20 && c <= 0x7E ? char(c) : '.';
  }
  std::fprintf(stderr, "[evt] flag_create id=%u name=\"%s\" init=0x%llX type=%u\n", id, shown, (unsigned long long)init,
               f->type);
  return CELL_OK;
}

uint64_t sys_event_flag_destroy(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  std::shared_ptr<event_flag> f;
  if (id >= 1 && id <= kEventFlagSlots) {
    auto& t = flags();
    std::lock_guard<std::mutex> g(t.lock);
    // Unlinking comes first, so no later call finds the flag, and of two racing destroys only one
    // gets the record.
    f = t.remove_locked(id);
  }
  if (!f) return lv2_err(CELL_ESRCH);
  {
    std::lock_guard<std::mutex> g(f->lock);
    f->alive = false;
  }
  wake_waiters(*f);
  return CELL_OK;
}

uint64_t sys_event_flag_wait(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  uint64_t bits = ctx->gpr[4], mode = ctx->gpr[5];
  guest_ptr<uint64_t> result(ctx->gpr[6]);
  uint64_t timeout = ctx->gpr[7];

  ppu_thread_mark_blocked(ctx->tid);
  {
    static report_cap cap30{30}, cap40{40};
    if (cap30.take())
      std::fprintf(stderr, "[WAIT] event_flag_wait(flag=%u pat=0x%llX mode=%u)\n", id, (unsigned long long)bits, u32(mode));
    if (cap40.take())
      std::fprintf(stderr, "[WAIT] event_flag_wait(flag=%u bits=0x%llX timeout=%llu)\n", id, (unsigned long long)bits,
                   (unsigned long long)timeout);
  }
  // No bits: the game's lifted SPU-completion wait, whose target word lies at r29 and
  // whose done word at r29 + 36. Both must be guest memory the runtime may touch.
  if (bits == 0) {
    uint32_t r29 = u32(ctx->gpr[29]);
    // r29 is widened before 36 is added: 0xFFFFFFF0 gives 0x100000014 for the range check and does
    // not wrap to 0x14.
    if (!guest_range_ok(r29, 4) || !guest_range_ok(uint64_t(r29) + 36, 4)) return lv2_err(CELL_EINVAL);
    uint8_t target[4], cur[4];
    guest_read_bytes(r29, target, 4);
    guest_read_bytes(r29 + 36, cur, 4);
    guest_write_bytes(r29 + 36, target, 4);
    static report_cap cap{12};
    if (cap.take())
      std::fprintf(stderr,
                   "[evt] SPU-completion shim: flag=%u r29=0x%08X target=%02X%02X%02X%02X cur=%02X%02X%02X%02X -> "
                   "satisfied\n",
                   id, r29, target[0], target[1], target[2], target[3], cur[0], cur[1], cur[2], cur[3]);
    return CELL_OK;
  }
  if (id < 1 || id > kEventFlagSlots) {
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[evt] flag_wait flag=%u OUT-OF-RANGE (max=%d) -> ESRCH\n", id, int(kEventFlagSlots));
    return lv2_err(CELL_ESRCH);
  }
  // Checked before waiting, so a bad pointer is reported before any bits are cleared from the
  // flag.
  if (!result.out_ok()) return lv2_err(CELL_EFAULT);
  auto f = find_flag(id);
  if (!f) {
    if (sw_ok_if_missing.get()) {
      static report_cap cap{4};
      if (cap.take()) std::fprintf(stderr, "[evt] PS3_EVF_OK_IF_MISSING: flag=%u -> return CELL_OK (break spin)\n", id);
      result.put(bits);
      return CELL_OK;
    }
    log_missing(ctx, id);
    host_thread_yield();
    return lv2_err(CELL_ESRCH);
  }

  uint64_t found;
  {
    std::unique_lock<std::mutex> lk(f->lock);
    if (!condition_met(f->pattern, bits, mode)) {
      static report_cap cap{8};
      if (cap.take())
        std::fprintf(stderr, "[evt] flag_wait flag=%u ACTIVE, pattern=0x%llX awaiting bits=0x%llX -> BLOCK\n", id,
                     (unsigned long long)f->pattern, (unsigned long long)bits);
      if (sw_force.get()) {
        static report_cap fcap{20};
        if (fcap.take())
          std::fprintf(stderr, "[evt] PS3_EVF_FORCE: force-satisfy flag=%u bits=0x%llX mode=%u\n", id,
                       (unsigned long long)bits, u32(mode));
        // The bits go into the shared pattern, so the loop below ends at once and other waiters
        // can see them too.
        f->pattern |= bits;
      }
    }
    // The deadline holds across wake-ups (every set wakes all waiters).
    int64_t deadline = timeout ? lv2_deadline_from_us(timeout) : 0;
    // A wake proves nothing by itself: it may be spurious, or another waiter may have cleared the
    // bits first, so the condition is tested again under the lock.
    while (f->alive && !condition_met(f->pattern, bits, mode)) {
      if (timeout == 0) {
        f->sleepers++;
        f->changed.wait(lk, -1);
        f->sleepers--;
        continue;
      }
      uint64_t left = lv2_deadline_remaining_us(deadline);
      if (left == 0 || lv2_deadline_passed(deadline)) {
        // A timed-out wait still reports the current pattern, but applies no clear mode.
        uint64_t now = f->pattern;
        lk.unlock();
        result.put(now);
        return lv2_err(CELL_ETIMEDOUT);
      }
      if (timeout > 999) {
        f->sleepers++;
        f->changed.wait(lk, int64_t(left < kMaxSleepUs ? left : kMaxSleepUs));
        f->sleepers--;
      } else {
        // Below a millisecond a timed sleep would overshoot the host's timer slack.
        lk.unlock();
        // The lock is dropped around the yield so that a set can get in; the loop then tests again
        // until the deadline passes.
        host_thread_yield();
        lk.lock();
      }
    }
    if (!f->alive) return lv2_err(CELL_ESRCH);
    // Taken in the same lock hold as the successful test, so no other waiter can clear the bits in
    // between.
    found = take_locked(*f, bits, mode);
  }
  result.put(found);
  return CELL_OK;
}

uint64_t sys_event_flag_trywait(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  uint64_t bits = ctx->gpr[4], mode = ctx->gpr[5];
  guest_ptr<uint64_t> result(ctx->gpr[6]);
  auto f = find_flag(id);
  if (!f) return lv2_err(CELL_ESRCH);
  if (!result.out_ok()) return lv2_err(CELL_EFAULT);
  uint64_t found;
  bool met;
  {
    std::lock_guard<std::mutex> g(f->lock);
    met = condition_met(f->pattern, bits, mode);
    // An unmet condition leaves the flag unchanged, yet the caller still gets the current pattern
    // along with CELL_EBUSY.
    found = met ? take_locked(*f, bits, mode) : f->pattern;
  }
  result.put(found);
  return met ? CELL_OK : lv2_err(CELL_EBUSY);
}

uint64_t sys_event_flag_set(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  uint64_t bits = ctx->gpr[4];
  {
    static report_cap cap{200};
    if (cap.take()) std::fprintf(stderr, "[evt] flag_set(flag=%u bits=0x%llX)\n", id, (unsigned long long)bits);
  }
  auto f = find_flag(id);
  if (!f) return lv2_err(CELL_ESRCH);
  bool wake;
  {
    std::lock_guard<std::mutex> g(f->lock);
    f->pattern |= bits;
    // A waiter raises sleepers before its sleep releases the lock, so it has either seen the new
    // bits or is counted here. Polling waiters need no wake.
    wake = f->sleepers > 0;
  }
  if (wake) wake_waiters(*f);
  return CELL_OK;
}

uint64_t sys_event_flag_clear(ppu_context* ctx) {
  auto f = find_flag(u32(ctx->gpr[3]));
  if (!f) return lv2_err(CELL_ESRCH);
  std::lock_guard<std::mutex> g(f->lock);
  // The argument is a mask of bits to keep: pattern 0xFF with 0xF0 leaves 0xF0. Clearing bits
  // cannot meet a condition that was unmet, so nobody is woken.
  f->pattern &= ctx->gpr[4];
  return CELL_OK;
}

uint64_t sys_event_flag_get(ppu_context* ctx) {
  auto f = find_flag(u32(ctx->gpr[3]));
  guest_ptr<uint64_t> out(ctx->gpr[4]);
  if (!f) return lv2_err(CELL_ESRCH);
  if (!out.out_ok()) return lv2_err(CELL_EFAULT);
  uint64_t p;
  {
    std::lock_guard<std::mutex> g(f->lock);
    p = f->pattern;
  }
  out.put(p);
  return CELL_OK;
}
