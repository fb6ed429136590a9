/*
 * Backs a region's address space on demand and keeps two bitmaps outside it, one of committed
 * granules and one of guarded pages. Commits and guard changes run under the region's spin lock
 * and publish their bits with release order; the queries take no lock and only load whole words.
 * Apart from regions, it reads the kernel's soft-dirty bits through /proc and runs one
 * process-wide chain of handlers for SIGSEGV, SIGBUS and SIGTRAP. The first handler added installs
 * the signal actions, and the actions they replace are kept as the end of the chain.
 */
#include "host/memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Fills r only once all three mappings exist, so a failed call leaves it untouched. Anonymous
// mappings start zeroed, which means nothing committed and nothing guarded.
bool host_mem_reserve(host_region* r, size_t size) {
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  // Rounds up so that a partial last granule has its own bit: 0x11000 bytes make 2 granules, and
  // 17 pages below, each record fitting one 8-byte word.
  size_t granules = (size + kHostGranule - 1) / kHostGranule;
  // The record lives outside the region; it is read from the fault handler.
  void* bits = mmap(nullptr, (granules + 63) / 64 * 8, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bits == MAP_FAILED) {
    munmap(p, size);
    return false;
  }
  size_t pages = (size + kHostPage - 1) / kHostPage;
  void* gbits = mmap(nullptr, (pages + 63) / 64 * 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (gbits == MAP_FAILED) {
    munmap(bits, (granules + 63) / 64 * 8);
    munmap(p, size);
    return false;
  }
  r->base = static_cast<uint8_t*>(p);
  r->size = size;
  r->committed = static_cast<uint64_t*>(bits);
  r->guarded = static_cast<uint64_t*>(gbits);
  return true;
}

namespace {
// Taken from fault handlers too; nothing inside touches memory that can fault.
struct region_lock {
  // Spins until it swaps a 0 for 1. A thread that already holds the lock would spin here for ever,
  // so host_mem_guard_pages calls host_mem_commit before taking it.
  explicit region_lock(host_region* r) : w(r->lock) {
    while (w.exchange(1, std::memory_order_acquire)) __builtin_ia32_pause();
  }
  ~region_lock() { w.store(0, std::memory_order_release); }
  std::atomic_ref<int> w;
};

bool page_guarded(const host_region* r, size_t page) {
  std::atomic_ref<uint64_t> word(r->guarded[page / 64]);
  return (word.load(std::memory_order_acquire) >> (page % 64)) & 1;
}

// Opens [p, p+n) read-write except the pages recorded as guards.
bool open_granule(host_region* r, uint8_t* p, size_t n) {
  size_t first = (p - r->base) / kHostPage, count = n / kHostPage;
  size_t i = 0;
  while (i < count) {
    if (page_guarded(r, first + i)) {
      i++;
      continue;
    }
    // Neighbouring unguarded pages share one mprotect: with page 5 of 16 guarded, the calls cover
    // pages 0 to 4 and 6 to 15.
    size_t j = i;
    while (j < count && !page_guarded(r, first + j)) j++;
    if (mprotect(p + i * kHostPage, (j - i) * kHostPage, PROT_READ | PROT_WRITE) != 0) return false;
    i = j;
  }
  return true;
}
}  // namespace

// Compares by subtraction, because addr + len could wrap. Checking len <= size first keeps size -
// len from wrapping too.
static bool in_region(const host_region* r, const void* addr, size_t len) {
  auto a = reinterpret_cast<uintptr_t>(addr), b = reinterpret_cast<uintptr_t>(r->base);
  return r->base && a >= b && len <= r->size && a - b <= r->size - len;
}

bool host_mem_commit(host_region* r, void* addr, size_t len) {
  if (!len) return true;
  if (!in_region(r, addr, len)) return false;
  size_t off = static_cast<uint8_t*>(addr) - r->base;
  // The last byte, not the end, picks the last granule: offset 0xFFFF with length 2 touches
  // granules 0 and 1, with length 1 only granule 0.
  size_t g0 = off / kHostGranule, g1 = (off + len - 1) / kHostGranule;
  for (size_t g = g0; g <= g1; g++) {
    std::atomic_ref<uint64_t> word(r->committed[g / 64]);
    uint64_t bit = 1ull << (g % 64);
    if (word.load(std::memory_order_acquire) & bit) continue;
    region_lock lk(r);
    // Another thread may have committed the granule while this one waited. Opening it again would
    // undo any protection set on its pages since then.
    if (word.load(std::memory_order_acquire) & bit) continue;
    uint8_t* p = r->base + g * kHostGranule;
    size_t n = kHostGranule;
    // The region's size need not be a multiple of the granule; the last one is cut at the region's
    // end.
    if (g * kHostGranule + n > r->size) n = r->size - g * kHostGranule;
    if (!open_granule(r, p, n)) return false;
    // Set only after the pages are open, so whoever sees the bit can rely on them. If opening
    // fails the bit stays clear and a later commit tries again; granules done earlier in the loop
    // stay committed.
    word.fetch_or(bit, std::memory_order_release);
  }
  return true;
}

bool host_mem_guard_pages(host_region* r, void* addr, size_t len) {
  if (!len || !in_region(r, addr, len)) return false;
  // With the granules already recorded as committed, later commits skip them and never reach
  // mprotect for these pages.
  if (!host_mem_commit(r, addr, len)) return false;
  region_lock lk(r);
  size_t off = static_cast<uint8_t*>(addr) - r->base;
  // Guards whole pages: offset 0x1FFF with length 2 closes pages 1 and 2.
  size_t p0 = off / kHostPage, p1 = (off + len - 1) / kHostPage;
  for (size_t pg = p0; pg <= p1; pg++) {
    std::atomic_ref<uint64_t> word(r->guarded[pg / 64]);
    word.fetch_or(1ull << (pg % 64), std::memory_order_release);
  }
  return mprotect(r->base + p0 * kHostPage, (p1 - p0 + 1) * kHostPage, PROT_NONE) == 0;
}

bool host_mem_is_guarded(const host_region* r, const void* addr) {
  if (!in_region(r, addr, 1)) return false;
  return page_guarded(r, size_t(static_cast<const uint8_t*>(addr) - r->base) / kHostPage);
}

size_t host_mem_page_run(const host_region* r, size_t first, size_t count, bool usable) {
  constexpr size_t kPagesPerGranule = kHostGranule / kHostPage;
  static_assert(kPagesPerGranule == 16, "one guard word spans four granules");
  const size_t pages = (r->size + kHostPage - 1) / kHostPage;
  if (!r->base || first >= pages) return 0;
  // Cut by subtraction, so that a huge count cannot overflow first + count.
  if (count > pages - first) count = pages - first;
  const size_t end = first + count;
  size_t p = first;
  while (p < end) {
    // One guard word covers 64 pages, which is four granules: page 70 gives w = 1, s = 6 and g =
    // 4. As g is a multiple of 4, its four bits never straddle two committed words.
    const size_t w = p / 64, s = p % 64, g = w * 4;
    std::atomic_ref<uint64_t> cword(r->committed[g / 64]);
    const uint64_t granules = (cword.load(std::memory_order_acquire) >> (g % 64)) & 0xF;
    uint64_t open = 0;
    // Widens each granule bit to its 16 pages: granules 0101 become 0x0000FFFF0000FFFF.
    for (unsigned k = 0; k < 4; k++)
      if ((granules >> k) & 1) open |= 0xFFFFull << (16 * k);
    std::atomic_ref<uint64_t> gword(r->guarded[w]);
    open &= ~gword.load(std::memory_order_acquire);
    // Bit i: page p + i leaves the run; bits past the word's end stay clear.
    const uint64_t stop = (usable ? ~open : open) >> s;
    const size_t left = 64 - s;
    // The count of trailing zeros is undefined for 0, hence the test; no stop bit means the run
    // reaches the word's end and goes on in the next.
    const size_t n = stop ? size_t(__builtin_ctzll(stop)) : left;
    p += n;
    if (n < left) break;
  }
  // Words are scanned whole, so p can pass end: from page 60 with count 10 and all pages open, p
  // goes to 64, then 128, and is cut to 70, answering 10.
  return (p < end ? p : end) - first;
}

bool host_mem_is_committed(const host_region* r, const void* addr, size_t len) {
  if (!len) return true;
  if (!in_region(r, addr, len)) return false;
  size_t off = static_cast<const uint8_t*>(addr) - r->base;
  for (size_t g = off / kHostGranule; g <= (off + len - 1) / kHostGranule; g++) {
    std::atomic_ref<uint64_t> word(r->committed[g / 64]);
    if (!(word.load(std::memory_order_acquire) & (1ull << (g % 64)))) return false;
  }
  return true;
}

size_t host_mem_first_committed(const host_region* r, const void* addr, size_t len) {
  if (!len || !in_region(r, addr, len)) return len;
  size_t off = static_cast<const uint8_t*>(addr) - r->base;
  size_t g = off / kHostGranule, last = (off + len - 1) / kHostGranule;
  while (g <= last) {
    std::atomic_ref<uint64_t> word(r->committed[g / 64]);
    uint64_t bits = word.load(std::memory_order_acquire) >> (g % 64);
    if (bits) {
      g += size_t(__builtin_ctzll(bits));
      // The word may hold committed granules beyond the range asked about; those do not count.
      if (g > last) break;
      size_t at = g * kHostGranule;
      // From offset 0x12345 with granule 3 the first committed, the answer is 0x30000 - 0x12345 =
      // 0x1DCBB.
      return at <= off ? 0 : at - off;
    }
    // Nothing left in this word, so go to the first granule of the next: 70 leads to 128.
    g = (g / 64 + 1) * 64;
  }
  return len;
}

static int to_posix(host_prot p) {
  int v = 0;
  if (p & 1) v |= PROT_READ;
  if (p & 2) v |= PROT_WRITE;
  if (p & 4) v |= PROT_EXEC;
  return v;
}

// Widens to whole pages: 0x1234 with length 0x1000 changes 0x1000 to 0x2FFF. Neither the region's
// records nor its lock are involved.
bool host_mem_protect(void* addr, size_t len, host_prot prot) {
  auto a = reinterpret_cast<uintptr_t>(addr) & ~uintptr_t(kHostPage - 1);
  size_t n = (reinterpret_cast<uintptr_t>(addr) + len - a + kHostPage - 1) & ~(kHostPage - 1);
  return mprotect(reinterpret_cast<void*>(a), n, to_posix(prot)) == 0;
}

bool host_mem_guard(void* addr, size_t len) { return host_mem_protect(addr, len, HOST_PROT_NONE); }

// ---- the kernel's record of written pages ----

namespace {
constexpr uint64_t kSoftDirtyBit = 1ull << 55;

// Opened on first use and kept for the life of the process; a failed open is remembered as well.
int pagemap_fd() {
  static const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  return fd;
}

bool page_written(const void* page, bool* out) {
  uint64_t e = 0;
  // The file has one 8-byte entry per virtual page: address 0x5000 is entry 5, at offset 40.
  off_t at = off_t(reinterpret_cast<uintptr_t>(page) / kHostPage * 8);
  if (pagemap_fd() < 0 || pread(pagemap_fd(), &e, 8, at) != 8) return false;
  *out = (e & kSoftDirtyBit) != 0;
  return true;
}

// A kernel without the record (or one that keeps it always set) fails this probe.
bool probe_write_record() {
  void* p = mmap(nullptr, kHostPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  bool ok = false, written = false;
  // Makes the page present and written, so that the clear has something to remove; the second
  // write must then bring the bit back.
  static_cast<volatile uint8_t*>(p)[0] = 1;
  if (host_write_record_clear() && page_written(p, &written) && !written) {
    static_cast<volatile uint8_t*>(p)[0] = 2;
    ok = page_written(p, &written) && written;
  }
  munmap(p, kHostPage);
  return ok;
}
}  // namespace

// The probe clears the record of the whole process, so the first call discards what was recorded
// before it. Later calls answer from the static and clear nothing.
bool host_write_record_available() {
  static const bool ok = probe_write_record();
  return ok;
}

bool host_write_record_clear() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, "4", 1) == 1;
  close(fd);
  return ok;
}

bool host_write_record_read(const void* addr, size_t pages, uint64_t* out) {
  if (pagemap_fd() < 0) return false;
  uint64_t e[512];
  const off_t first = off_t(reinterpret_cast<uintptr_t>(addr) / kHostPage * 8);
  for (size_t done = 0; done < pages;) {
    size_t n = pages - done < 512 ? pages - done : 512;
    ssize_t got = pread(pagemap_fd(), e, n * 8, first + off_t(done * 8));
    // A short read counts as failure, though out may already hold bits from earlier batches.
    if (got != ssize_t(n * 8)) return false;
    for (size_t i = 0; i < n; i++)
      if (e[i] & kSoftDirtyBit) out[(done + i) / 64] |= 1ull << ((done + i) % 64);
    done += n;
  }
  return true;
}

// ---- fault chain ----

namespace {
constexpr int kMaxHandlers = 16;
// The chain is read from signal handlers on any thread while another thread may add
// to it, so it is never changed in place: every add publishes a fresh copy, and the
// copies are never reused (at most kMaxHandlers adds, one copy each).
struct handler_chain {
  int n;
  host_fault_handler h[kMaxHandlers];
};
// Slot n holds the chain of n handlers and slot 0 the empty one, hence one slot more than
// kMaxHandlers.
handler_chain g_chains[kMaxHandlers + 1];
std::atomic<const handler_chain*> g_chain{&g_chains[0]};
std::mutex g_add_lock;
struct sigaction g_prev_segv, g_prev_bus, g_prev_trap;
std::atomic<bool> g_installed{false};

void pass_on(int sig, siginfo_t* si, void* uc, const struct sigaction& prev) {
  // The two handler fields may share storage; SA_SIGINFO tells which one is valid.
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) {
      prev.sa_sigaction(sig, si, uc);
      return;
    }
  } else if (prev.sa_handler == SIG_IGN) {
    return;
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler) {
    prev.sa_handler(sig);
    return;
  }
  // Default action: restore it and let the faulting instruction fault again.
  signal(sig, SIG_DFL);
}

// The kernel's siginfo for a perf event's SIGTRAP (glibc names neither): si_code 6,
// then after si_addr the event's sig_data (a long) and its perf type (u32).
constexpr int kTrapPerf = 6;
constexpr uint32_t kPerfTypeBreakpoint = 5;

// Writes *index for any perf trap, before the type is checked, so it means a watch index only when
// the answer is true.
bool data_watch_trap(const siginfo_t* si, uint64_t* index) {
  if (si->si_code != kTrapPerf) return false;
  const char* after = reinterpret_cast<const char*>(&si->si_addr) + sizeof(void*);
  unsigned long data;
  uint32_t type;
  std::memcpy(&data, after, sizeof data);
  std::memcpy(&type, after + sizeof data, sizeof type);
  *index = data;
  return type == kPerfTypeBreakpoint;
}

void on_signal(int sig, siginfo_t* si, void* uc) {
  host_fault f{};
  f.kind = sig == SIGTRAP ? HOST_FAULT_SINGLE_STEP : HOST_FAULT_ACCESS;
  if (sig == SIGTRAP && data_watch_trap(si, &f.watch_index)) f.kind = HOST_FAULT_DATA_WATCH;
  f.addr = si->si_addr;
  auto* u = static_cast<ucontext_t*>(uc);
  f.pc = reinterpret_cast<void*>(u->uc_mcontext.gregs[REG_RIP]);
  // Bit 1 of the x86 page-fault error code is set for a write.
  f.is_write = (u->uc_mcontext.gregs[REG_ERR] & 2) != 0;
  f.uctx = uc;
  // Loaded once, so a handler added during the walk is first seen by the next fault.
  const handler_chain* c = g_chain.load(std::memory_order_acquire);
  for (int i = 0; i < c->n; i++)
    if (c->h[i](&f) == HOST_FAULT_HANDLED) return;
  // A late hit after its watch was closed: the default action would end the process.
  if (f.kind == HOST_FAULT_DATA_WATCH) return;
  pass_on(sig, si, uc, sig == SIGSEGV ? g_prev_segv : sig == SIGBUS ? g_prev_bus : g_prev_trap);
}

void install_signals() {
  bool expected = false;
  // Installing twice would save on_signal as its own predecessor, and pass_on would then call it
  // without end.
  if (!g_installed.compare_exchange_strong(expected, true)) return;
  // A fault handler needs its own stack for faults caused by stack exhaustion;
  // threads that run guest code set up an alternate stack themselves.
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  // SA_NODEFER leaves the signal unblocked, so a fault inside a handler enters on_signal again.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &g_prev_segv);
  sigaction(SIGBUS, &sa, &g_prev_bus);
  sigaction(SIGTRAP, &sa, &g_prev_trap);
}
}  // namespace

void host_fault_handler_add(host_fault_handler h, bool first) {
  if (!h) return;
  std::lock_guard<std::mutex> g(g_add_lock);
  install_signals();
  const handler_chain* cur = g_chain.load(std::memory_order_relaxed);
  int n = cur->n;
  // A full chain drops the new handler without telling the caller.
  if (n >= kMaxHandlers) return;
  handler_chain* next = &g_chains[n + 1];
  int k = 0;
  // Adding C to A, B gives C, A, B when first is set, otherwise A, B, C.
  if (first) next->h[k++] = h;
  for (int i = 0; i < n; i++) next->h[k++] = cur->h[i];
  if (!first) next->h[k++] = h;
  next->n = k;
  // Pairs with the acquire in on_signal: a thread that sees the new chain sees its entries filled
  // in.
  g_chain.store(next, std::memory_order_release);
}

void host_fault_set_trap(host_fault* f, bool on) {
  auto* u = static_cast<ucontext_t*>(f->uctx);
  // Sets the x86 trap flag in the saved registers, which take effect when the signal handler
  // returns.
  if (on) u->uc_mcontext.gregs[REG_EFL] |= 0x100;
  else u->uc_mcontext.gregs[REG_EFL] &= ~0x100LL;
}

size_t host_copy_readable(void* dst, const void* src, size_t n) {
  size_t done = 0;
  // The kernel copies at most a bounded amount per call; a short answer is a page it
  // could not read.
  while (done < n) {
    iovec local{static_cast<char*>(dst) + done, n - done};
    iovec remote{const_cast<char*>(static_cast<const char*>(src)) + done, n - done};
    ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    // Ends on an error as well as on no progress; the bytes copied so far are still answered.
    if (r <= 0) break;
    done += size_t(r);
  }
  return done;
}
