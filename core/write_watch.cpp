#include "core/write_watch.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "core/guest_mem.h"
#include "core/vm.h"
#include "host/memory.h"

namespace {

constexpr uint64_t kPages = kVmReserveSize / kHostPage;
constexpr uint64_t kPagesPerWord = 32;  // two bits per page
constexpr uint64_t kWritten = 1, kArmed = 2;
constexpr uint64_t kLows = 0x5555555555555555ull;  // the "written" bit of each page of a word

// Per page: written since its last reset, and armed (read-only, waiting for its first
// write). Both change together in one atomic step, which is what keeps a write that
// races with a reset from being lost: a reset clears "written" only where the page is
// still armed, and the fault handler sets "written" and clears "armed" at once.
std::atomic<uint64_t>* g_state = nullptr;
std::atomic<bool> g_on{false};
std::mutex g_lock;  // one reset or query at a time; the fault handler takes no lock

std::atomic<uint64_t>& word_of(uint64_t page) { return g_state[page / kPagesPerWord]; }
unsigned shift_of(uint64_t page) { return unsigned(page % kPagesPerWord) * 2; }

// Sets and clears state bits of one page; answers the bits before.
uint64_t update(uint64_t page, uint64_t set, uint64_t clear) {
  std::atomic<uint64_t>& w = word_of(page);
  const unsigned sh = shift_of(page);
  uint64_t old = w.load(std::memory_order_acquire), next;
  do {
    next = (old | (set << sh)) & ~(clear << sh);
  } while (!w.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_acquire));
  return (old >> sh) & 3;
}

uint8_t* page_host(uint64_t page) { return vm_base + page * kHostPage; }
bool page_committed(uint64_t page) { return guest_is_committed(uint32_t(page * kHostPage), 1); }
bool page_guarded(uint64_t page) { return vm_is_guard_page(uint32_t(page * kHostPage)); }

// The committed run of granules around a page.
void committed_run(uint64_t page, uint64_t* first, uint64_t* end) {
  const uint64_t per = kHostGranule / kHostPage;
  uint64_t g0 = page / per, g1 = g0 + 1;
  while (g0 > 0 && page_committed((g0 - 1) * per)) g0--;
  while (g1 * per < kPages && page_committed(g1 * per)) g1++;
  *first = g0 * per;
  *end = g1 * per;
}

// Calls run(p, q) for each run [p, q) of committed pages in [p0, p1), guard pages
// excepted (they stay no-access whatever the watch does).
template <typename F>
void for_each_run(uint64_t p0, uint64_t p1, F run) {
  for (uint64_t p = p0; p < p1;) {
    p += vm_page_run(p, p1 - p, false);
    if (p >= p1) break;
    const uint64_t q = p + vm_page_run(p, p1 - p, true);
    if (q == p) break;  // past the reservation
    run(p, q);
    p = q;
  }
}

// Calls f(word, lows, first page of the word) for each state word that [p, q) touches;
// lows holds the "written" bit of each page of the range in that word.
template <typename F>
void for_each_word(uint64_t p, uint64_t q, F f) {
  while (p < q) {
    const uint64_t s = p % kPagesPerWord, n = std::min(kPagesPerWord - s, q - p);
    const uint64_t lows = (n == kPagesPerWord ? kLows : ((1ull << (2 * n)) - 1) & kLows) << (2 * s);
    f(word_of(p), lows, p - s);
    p += n;
  }
}

// Sets and clears state bits of every page of [p, q) (lows * bits spreads a page's bits
// over the pages of a word).
void update_run(uint64_t p, uint64_t q, uint64_t set, uint64_t clear) {
  for_each_word(p, q, [&](std::atomic<uint64_t>& w, uint64_t lows, uint64_t) {
    uint64_t old = w.load(std::memory_order_acquire), next;
    do {
      next = (old | lows * set) & ~(lows * clear);
    } while (!w.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_acquire));
  });
}

// Opens the committed pages of [p0, p1) read-write.
bool open_pages(uint64_t p0, uint64_t p1) {
  bool ok = true;
  for_each_run(p0, p1, [&](uint64_t p, uint64_t q) {
    ok &= host_mem_protect(page_host(p), (q - p) * kHostPage, HOST_PROT_RW);
  });
  return ok;
}

// Signal context: atomics and one system call, no lock.
host_fault_answer watch_fault(host_fault* f) {
  if (f->kind != HOST_FAULT_ACCESS || !f->is_write || !g_on.load(std::memory_order_acquire)) return HOST_FAULT_CONTINUE;
  auto* a = static_cast<uint8_t*>(f->addr);
  if (!vm_base || a < vm_base || a >= vm_base + kVmReserveSize) return HOST_FAULT_CONTINUE;
  const uint64_t page = uint64_t(a - vm_base) / kHostPage;
  if (!page_committed(page) || page_guarded(page)) return HOST_FAULT_CONTINUE;
  update(page, kWritten, kArmed);
  if (host_mem_protect(page_host(page), kHostPage, HOST_PROT_RW)) {
    // A reset may have armed the page again between the two steps, and its
    // write-protect may have come before this opening: once more "written, not armed",
    // so that no reset takes the record of a page left open.
    update(page, kWritten, kArmed);
    return HOST_FAULT_HANDLED;
  }
  // The kernel's mapping count is spent (every opened page amid read-only ones splits
  // a mapping): open the page's whole committed run, which joins its mappings again,
  // and count all of it as written.
  uint64_t first, end;
  committed_run(page, &first, &end);
  update_run(first, end, kWritten, kArmed);
  bool opened = open_pages(first, end);
  update_run(first, end, kWritten, kArmed);
  return opened ? HOST_FAULT_HANDLED : HOST_FAULT_CONTINUE;
}

void page_span(uint32_t ea, uint64_t len, uint64_t* p0, uint64_t* p1) {
  uint64_t end = uint64_t(ea) + len;
  if (end > kVmReserveSize) end = kVmReserveSize;
  *p0 = ea / kHostPage;
  *p1 = (end + kHostPage - 1) / kHostPage;
}

// Arms the committed pages of [p0, p1) and write-protects them. A page whose protection
// cannot be changed is left open and unarmed: it keeps counting as written.
void arm_locked(uint64_t p0, uint64_t p1) {
  for_each_run(p0, p1, [](uint64_t p, uint64_t q) {
    for_each_word(p, q, [](std::atomic<uint64_t>& w, uint64_t lows, uint64_t) {
      // Words already armed need no store. A page disarmed by a write since then was
      // also marked written, and the take after the write-protect keeps that mark.
      if ((w.load(std::memory_order_acquire) & (lows * kArmed)) != lows * kArmed)
        w.fetch_or(lows * kArmed, std::memory_order_acq_rel);
    });
    if (!host_mem_protect(page_host(p), (q - p) * kHostPage, HOST_PROT_READ)) update_run(p, q, kWritten, kArmed);
  });
}

// The lowest k set bits of v.
uint64_t lowest_bits(uint64_t v, uint64_t k) {
  uint64_t keep = 0;
  for (; k && v; k--, v &= v - 1) keep |= v & (0 - v);
  return keep;
}

// Writes the guest address of each page of [p0, p1) written since its last reset into
// out (when out is not null), at most capacity in all counting *n. With take, the
// record of each page written out goes, unless the page was written (and opened) after
// it was armed, which keeps it for the next query too.
void collect(uint64_t p0, uint64_t p1, bool take, uint32_t* out, uint64_t capacity, uint64_t* n) {
  for_each_run(p0, p1, [&](uint64_t p, uint64_t q) {
    for_each_word(p, q, [&](std::atomic<uint64_t>& w, uint64_t lows, uint64_t first) {
      if (*n >= capacity) return;
      uint64_t old = w.load(std::memory_order_acquire), chosen;
      for (;;) {
        chosen = old & lows;
        if (uint64_t(__builtin_popcountll(chosen)) > capacity - *n) chosen = lowest_bits(chosen, capacity - *n);
        if (!take || !chosen) break;
        const uint64_t next = old & ~(chosen & (old >> 1));
        if (next == old ||
            w.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_acquire))
          break;
      }
      for (; chosen; chosen &= chosen - 1) {
        if (out) out[*n] = uint32_t((first + uint64_t(__builtin_ctzll(chosen)) / 2) * kHostPage);
        ++*n;
      }
    });
  });
}

}  // namespace

bool vm_write_watch_arm() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_state) {
    const uint64_t words = (kPages + kPagesPerWord - 1) / kPagesPerWord;
    g_state = new (std::nothrow) std::atomic<uint64_t>[words];
    if (!g_state) return false;
    // Every page counts as written until its first reset.
    for (uint64_t i = 0; i < words; i++) g_state[i].store(kLows, std::memory_order_relaxed);
    host_fault_handler_add(watch_fault, true);
  }
  g_on.store(true, std::memory_order_release);
  return true;
}

bool vm_write_watch_on() { return vm_base && g_on.load(std::memory_order_acquire); }

int64_t vm_write_watch_query(uint32_t ea, uint64_t len, uint32_t* out, uint64_t capacity, bool reset) {
  if (!vm_write_watch_on()) return -1;
  uint64_t p0, p1;
  page_span(ea, len, &p0, &p1);
  std::lock_guard<std::mutex> g(g_lock);
  if (reset) arm_locked(p0, p1);
  uint64_t n = 0;
  // The reservation's tail past 4 GiB has no guest address.
  collect(p0, std::min<uint64_t>(p1, 0x100000000ull / kHostPage), reset, out, capacity, &n);
  return int64_t(n);
}

bool vm_write_watch_reset(uint32_t ea, uint64_t len) {
  if (!vm_write_watch_on()) return false;
  uint64_t p0, p1;
  page_span(ea, len, &p0, &p1);
  std::lock_guard<std::mutex> g(g_lock);
  arm_locked(p0, p1);
  uint64_t n = 0;
  collect(p0, p1, true, nullptr, UINT64_MAX, &n);
  return true;
}

void vm_write_watch_open(uint32_t ea, uint64_t len) {
  if (!vm_write_watch_on() || !len) return;
  uint64_t p0, p1;
  page_span(ea, len, &p0, &p1);
  auto mark = [&] { for_each_run(p0, p1, [](uint64_t p, uint64_t q) { update_run(p, q, kWritten, kArmed); }); };
  mark();
  // Open whatever the state says (a page written during a reset may be read-only
  // without being armed), then mark again as the fault handler does.
  open_pages(p0, p1);
  mark();
}
