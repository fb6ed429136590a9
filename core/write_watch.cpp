#include "core/write_watch.h"

#include <atomic>
#include <mutex>
#include <new>

#include "core/guest_mem.h"
#include "core/vm.h"
#include "host/memory.h"

namespace {

constexpr uint64_t kPages = kVmReserveSize / kHostPage;
constexpr uint64_t kPagesPerWord = 32;  // two bits per page
constexpr uint64_t kWritten = 1, kArmed = 2;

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
    if (!page_committed(p) || page_guarded(p)) {
      p++;
      continue;
    }
    uint64_t q = p;
    while (q < p1 && page_committed(q) && !page_guarded(q)) q++;
    run(p, q);
    p = q;
  }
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
  for (uint64_t p = first; p < end; p++) update(p, kWritten, kArmed);
  bool opened = open_pages(first, end);
  for (uint64_t p = first; p < end; p++) update(p, kWritten, kArmed);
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
    for (uint64_t k = p; k < q; k++) update(k, kArmed, 0);
    if (!host_mem_protect(page_host(p), (q - p) * kHostPage, HOST_PROT_READ))
      for (uint64_t k = p; k < q; k++) update(k, kWritten, kArmed);
  });
}

// Takes the record of one armed page: "written" goes, unless the page was written
// (and opened) after it was armed, which keeps it for the next query too.
bool take(uint64_t page) {
  std::atomic<uint64_t>& w = word_of(page);
  const unsigned sh = shift_of(page);
  uint64_t old = w.load(std::memory_order_acquire), next;
  do {
    if (!((old >> sh) & kWritten)) return false;
    next = ((old >> sh) & kArmed) ? old & ~(kWritten << sh) : old;
  } while (next != old && !w.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

}  // namespace

bool vm_write_watch_arm() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_state) {
    const uint64_t words = (kPages + kPagesPerWord - 1) / kPagesPerWord;
    g_state = new (std::nothrow) std::atomic<uint64_t>[words];
    if (!g_state) return false;
    // Every page counts as written until its first reset.
    for (uint64_t i = 0; i < words; i++) g_state[i].store(0x5555555555555555ull, std::memory_order_relaxed);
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
  for (uint64_t p = p0; p < p1 && n < capacity; p++) {
    // Guard pages take no writes.
    if (!page_committed(p) || page_guarded(p) || p * kHostPage > 0xFFFFFFFFull) continue;
    bool written = reset ? take(p) : ((word_of(p).load(std::memory_order_acquire) >> shift_of(p)) & kWritten) != 0;
    if (written) out[n++] = uint32_t(p * kHostPage);
  }
  return int64_t(n);
}

bool vm_write_watch_reset(uint32_t ea, uint64_t len) {
  if (!vm_write_watch_on()) return false;
  uint64_t p0, p1;
  page_span(ea, len, &p0, &p1);
  std::lock_guard<std::mutex> g(g_lock);
  arm_locked(p0, p1);
  for (uint64_t p = p0; p < p1; p++)
    if (page_committed(p)) take(p);
  return true;
}

void vm_write_watch_open(uint32_t ea, uint64_t len) {
  if (!vm_write_watch_on() || !len) return;
  uint64_t p0, p1;
  page_span(ea, len, &p0, &p1);
  auto mark = [&] {
    for (uint64_t p = p0; p < p1; p++)
      if (page_committed(p)) update(p, kWritten, kArmed);
  };
  mark();
  // Open whatever the state says (a page written during a reset may be read-only
  // without being armed), then mark again as the fault handler does.
  open_pages(p0, p1);
  mark();
}
