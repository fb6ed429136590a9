// The older lightweight mutex and condition rows of the main table. The raw rows
// of the lightweight-synchronisation module carry the same NIDs and are searched
// first, so these only answer when those are missing. Each guest record keeps the
// index + 1 of a host entry: the mutex at +16, the condition at +4.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/syscall.h"
#include "kernel/process.h"

namespace {

// Backs guest lightweight mutexes and conditions with two fixed host tables that table_lock
// guards. A create call claims a free entry and stamps its number into the guest record; later
// calls turn that number back into an index with index_at and recheck in_use under the lock.
// Contended lockers all sleep on the shared mutex_released, while waiters on a condition sleep on
// that entry's own cv. A condition wait gives up its mutex, sleeps, then retakes it through
// lock_locked.
constexpr int kEntries = 256;
constexpr uint64_t kMaxTimeoutUs = 1ull << 40;
// count is the nesting depth and 0 means unlocked; owner matters only while count is nonzero,
// since unlock leaves the old id in place.
struct legacy_mutex {
  bool in_use = false;
  std::thread::id owner;
  uint32_t count = 0;
};
struct legacy_cond {
  bool in_use = false;
  // Fixed at create: a wait uses this index, not the mutex address kept in the guest record.
  uint32_t mutex_index = 0;
  std::condition_variable_any cv;
};

std::mutex table_lock;
// Shared by every mutex, so releases use notify_all: a single wake could go to a thread waiting
// for a different mutex and be lost.
std::condition_variable_any mutex_released;
legacy_mutex mutexes[kEntries];
legacy_cond conds[kEntries];

// Answers -1 for a null or out-of-range record and for a word outside 1 to 256: 1 gives 0, 256
// gives 255, while 0 and 257 give -1.
int index_at(uint32_t rec, uint32_t off) {
  if (!rec || !guest_range_ok(rec + off, 4)) return -1;
  uint32_t v = guest_read32(rec + off);
  return v >= 1 && v <= kEntries ? int(v - 1) : -1;
}

// table_lock held.
uint64_t lock_locked(std::unique_lock<std::mutex>& lk, int i, uint64_t timeout_us, bool try_only) {
  legacy_mutex& m = mutexes[i];
  auto self = std::this_thread::get_id();
  // A guest timeout of any size: beyond about twelve days the clock arithmetic would wrap.
  timeout_us = std::min<uint64_t>(timeout_us, kMaxTimeoutUs);
  // Fixed once before the loop, so wakes caused by other mutexes do not stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
  // The owner skips the loop and only nests deeper; anyone else rechecks after each wake, as
  // another thread may have got in first.
  while (m.in_use && m.count && m.owner != self) {
    if (try_only) return lv2_err(CELL_EBUSY);
    // A zero timeout means no limit.
    if (timeout_us == 0) mutex_released.wait(lk);
    else if (mutex_released.wait_until(lk, deadline) == std::cv_status::timeout && m.count && m.owner != self)
      return lv2_err(CELL_ETIMEDOUT);
  }
  // The entry can be freed during the sleep, by destroy or reset_all, so it is checked again
  // before ownership is taken.
  if (!m.in_use) return lv2_err(CELL_ESRCH);
  m.owner = self;
  m.count++;
  return 0;
}

}  // namespace

uint64_t hle_legacy_lwmutex_create(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t rec = uint32_t(r3);
  if (!rec || !guest_range_ok(rec, 24)) return lv2_err(CELL_EINVAL);
  std::lock_guard<std::mutex> lk(table_lock);
  for (int i = 0; i < kEntries; i++)
    if (!mutexes[i].in_use) {
      mutexes[i].in_use = true;
      mutexes[i].count = 0;
      guest_write32(rec + 16, uint32_t(i + 1));
      return 0;
    }
  return lv2_err(CELL_EAGAIN);
}
TW_HLE_MAIN(sys_lwmutex_create, hle_legacy_lwmutex_create);

uint64_t hle_legacy_lwmutex_destroy(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  int i = index_at(uint32_t(r3), 16);
  std::lock_guard<std::mutex> lk(table_lock);
  if (i < 0 || !mutexes[i].in_use) return lv2_err(CELL_ESRCH);
  if (mutexes[i].count) return lv2_err(CELL_EBUSY);
  mutexes[i].in_use = false;
  return 0;
}
TW_HLE_MAIN(sys_lwmutex_destroy, hle_legacy_lwmutex_destroy);

uint64_t hle_legacy_lwmutex_lock(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  int i = index_at(uint32_t(r3), 16);
  std::unique_lock<std::mutex> lk(table_lock);
  if (i < 0 || !mutexes[i].in_use) return lv2_err(CELL_ESRCH);
  return lock_locked(lk, i, r4, false);
}
TW_HLE_MAIN(sys_lwmutex_lock, hle_legacy_lwmutex_lock);

uint64_t hle_legacy_lwmutex_trylock(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  int i = index_at(uint32_t(r3), 16);
  std::unique_lock<std::mutex> lk(table_lock);
  if (i < 0 || !mutexes[i].in_use) return lv2_err(CELL_ESRCH);
  return lock_locked(lk, i, 0, true);
}
TW_HLE_MAIN(sys_lwmutex_trylock, hle_legacy_lwmutex_trylock);

uint64_t hle_legacy_lwmutex_unlock(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  int i = index_at(uint32_t(r3), 16);
  std::lock_guard<std::mutex> lk(table_lock);
  if (i < 0 || !mutexes[i].in_use) return lv2_err(CELL_ESRCH);
  legacy_mutex& m = mutexes[i];
  if (!m.count || m.owner != std::this_thread::get_id()) return lv2_err(CELL_EPERM);
  // Only the outermost unlock wakes sleepers: after two locks, count goes 2 to 1 silently, then 1
  // to 0 with the wake.
  if (--m.count == 0) mutex_released.notify_all();
  return 0;
}
TW_HLE_MAIN(sys_lwmutex_unlock, hle_legacy_lwmutex_unlock);

uint64_t hle_legacy_lwmutex_reset_all(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::lock_guard<std::mutex> lk(table_lock);
  for (auto& m : mutexes) m.in_use = false, m.count = 0;
  // Lets sleepers see in_use false and leave with CELL_ESRCH.
  mutex_released.notify_all();
  return 0;
}
TW_HLE_MAIN(sys_lwmutex_reset_all, hle_legacy_lwmutex_reset_all);

uint64_t hle_legacy_lwcond_create(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t rec = uint32_t(r3), mtx = uint32_t(r4);
  if (!rec || !guest_range_ok(rec, 8)) return lv2_err(CELL_EINVAL);
  int mi = index_at(mtx, 16);
  std::lock_guard<std::mutex> lk(table_lock);
  if (mi < 0 || !mutexes[mi].in_use) return lv2_err(CELL_ESRCH);
  for (int i = 0; i < kEntries; i++)
    if (!conds[i].in_use) {
      conds[i].in_use = true;
      conds[i].mutex_index = uint32_t(mi);
      guest_write32(rec, mtx);
      guest_write32(rec + 4, uint32_t(i + 1));
      return 0;
    }
  return lv2_err(CELL_EAGAIN);
}
TW_HLE_MAIN(sys_lwcond_create, hle_legacy_lwcond_create);

uint64_t hle_legacy_lwcond_destroy(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  int i = index_at(uint32_t(r3), 4);
  std::lock_guard<std::mutex> lk(table_lock);
  if (i < 0 || !conds[i].in_use) return lv2_err(CELL_ESRCH);
  conds[i].in_use = false;
  return 0;
}
TW_HLE_MAIN(sys_lwcond_destroy, hle_legacy_lwcond_destroy);

// The caller need not own the mutex; table_lock alone orders a signal against a wait that is going
// to sleep.
static uint64_t lwcond_notify(uint64_t r3, bool all) {
  int i = index_at(uint32_t(r3), 4);
  std::lock_guard<std::mutex> lk(table_lock);
  if (i < 0 || !conds[i].in_use) return lv2_err(CELL_ESRCH);
  if (all) conds[i].cv.notify_all();
  else conds[i].cv.notify_one();
  return 0;
}

uint64_t hle_legacy_lwcond_signal(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return lwcond_notify(r3, false);
}
TW_HLE_MAIN(sys_lwcond_signal, hle_legacy_lwcond_signal);

uint64_t hle_legacy_lwcond_signal_all(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  return lwcond_notify(r3, true);
}
TW_HLE_MAIN(sys_lwcond_signal_all, hle_legacy_lwcond_signal_all);

uint64_t hle_legacy_lwcond_wait(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  int i = index_at(uint32_t(r3), 4);
  std::unique_lock<std::mutex> lk(table_lock);
  if (i < 0 || !conds[i].in_use) return lv2_err(CELL_ESRCH);
  legacy_mutex& m = mutexes[conds[i].mutex_index];
  if (!m.count || m.owner != std::this_thread::get_id()) return lv2_err(CELL_EPERM);
  // The wait drops every nesting level at once and puts them back later: a depth of 3 goes to 0,
  // becomes 1 in lock_locked, then 3 again.
  uint32_t saved = m.count;
  m.count = 0;
  // table_lock stays held until the cv wait releases it, so no signal can slip in between giving
  // up the mutex and sleeping.
  mutex_released.notify_all();
  bool timed_out = false;
  if (r4 == 0) conds[i].cv.wait(lk);
  else
    timed_out = conds[i].cv.wait_for(lk, std::chrono::microseconds(std::min<uint64_t>(r4, kMaxTimeoutUs))) ==
                std::cv_status::timeout;
  // Retaking the mutex has no time limit, so a timed wait can last longer than r4 while another
  // thread holds it.
  uint64_t rc = lock_locked(lk, int(conds[i].mutex_index), 0, false);
  if (rc == 0) mutexes[conds[i].mutex_index].count = saved;
  return timed_out ? lv2_err(CELL_ETIMEDOUT) : rc;
}
TW_HLE_MAIN(sys_lwcond_wait, hle_legacy_lwcond_wait);
