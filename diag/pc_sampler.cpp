// The guest PC sampler and the poke thread. The sampler thread owns every table; a
// sampled thread is stopped only while the host layer copies its registers (and its
// stack in main mode), and nothing here runs while it is stopped.
#include "diag/pc_sampler.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <vector>

#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/resv.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "diag/printers.h"
#include "host/backtrace.h"
#include "host/thread.h"
#include "host/time.h"

namespace {

// One function start in host code. id is the guest address of a PPU function or, with is_spu set,
// the local-store address of an SPU function; lookups need the entries sorted by host.
struct map_entry {
  uint64_t host;
  uint32_t id, is_spu;
};
// Never freed: the sampler thread keeps reading it while the process exits.
std::vector<map_entry>& g_map = *new std::vector<map_entry>;
std::once_flag g_map_once;

// A count of 0 marks the slot free, whatever its key holds. The function table and the rva table
// share this type with different kinds of key.
struct fn_slot {
  uint32_t key;
  uint64_t count;
};
struct module_slot {
  char name[40];
  uint64_t count;
};
struct guest_tid_slot {
  uint32_t tid;
  uint64_t count;
};
// Free while all three counters are 0, so whoever claims a slot has to raise one of them at once.
struct thread_slot {
  uint32_t tid;
  uint64_t guest, libc, other;
};

// kFnSlots and kRvaSlots must stay powers of two: the probes wrap with a mask of size minus 1.
constexpr uint32_t kFnSlots = 4096, kModuleSlots = 48, kTidSlots = 32, kRvaSlots = 8192;
constexpr int kStackSlots = 512;
// The host module whose time is counted apart per thread (the platform's system library).
constexpr const char* kSystemModule = "libc.so.6";

struct sampler_tables {
  uint64_t samples, guest_samples;
  fn_slot fns[kFnSlots];
  module_slot modules[kModuleSlots];
  guest_tid_slot guest_tids[kTidSlots];
  thread_slot threads[kTidSlots];
  fn_slot rvas[kRvaSlots];
  uint32_t* raw;
  size_t raw_count, raw_cap;
};
sampler_tables g_t;
bool g_raw_on;  // the raw log's file is open

struct sampler_modes {
  bool main_mode, drain_mode;
  uint32_t main_tid;
  uint32_t period;
} g_modes;

double share(uint64_t part, uint64_t whole) { return whole ? 100.0 * double(part) / double(whole) : 0.0; }

// Logs one 32-bit offset per sample and doubles the buffer when it is full, from 65536 entries.
// The old buffer stays in use when realloc fails, because g_t.raw is replaced only on success.
void raw_append(uint64_t ip) {
  if (g_t.raw_count == g_t.raw_cap) {
    size_t cap = g_t.raw_cap ? g_t.raw_cap * 2 : 65536;
    auto* p = static_cast<uint32_t*>(std::realloc(g_t.raw, cap * sizeof(uint32_t)));
    if (!p) return;  // the address is dropped
    g_t.raw = p;
    g_t.raw_cap = cap;
  }
  uint64_t off = ip - host_executable_base();
  // An address outside the executable is logged as 0. The subtraction wraps for an ip below the
  // base, which is why ip is compared with the base as well.
  g_t.raw[g_t.raw_count++] = ip >= host_executable_base() && off < host_executable_image_size() ? uint32_t(off) : 0;
}

// Probes pairs of slots from a home taken from key bits 2 to 13: key 0x00010200 starts at slot
// 0x080, then tries 0x081, 0x082 and so on. The 2048 pairs cover the whole table; when no slot is
// free or matching, the sample is left out of the ranking.
void count_fn(uint32_t key) {
  uint32_t home = (key >> 2) & 0xFFF;
  for (uint32_t k = 0; k < kFnSlots / 2; k++)
    for (uint32_t j = 0; j < 2; j++) {
      fn_slot& s = g_t.fns[(home + 2 * k + j) & (kFnSlots - 1)];
      if (s.count == 0 || s.key == key) {
        s.key = key;
        s.count++;
        return;
      }
    }
}

// Looks through the whole table for the thread before it takes the first free slot, so a free slot
// ahead of the thread's own does not split its counts. Returns null when 32 other threads hold the
// slots; callers then skip the per-thread count.
thread_slot* thread_of(uint32_t tid) {
  thread_slot* empty = nullptr;
  for (auto& s : g_t.threads) {
    bool free = !s.guest && !s.libc && !s.other;
    if (!free && s.tid == tid) return &s;
    if (free && !empty) empty = &s;
  }
  if (empty) empty->tid = tid;
  return empty;
}

// True when the module is the system library (counted apart).
bool count_module(uint64_t ip) {
  char name[40];
  if (!host_module_of(reinterpret_cast<const void*>(ip), name, sizeof name, nullptr, 0)) return false;
  for (auto& s : g_t.modules) {
    // Passes over slots taken by other modules. If all 48 are, the module goes uncounted, but the
    // return value is still right.
    if (s.count && std::strcmp(s.name, name) != 0) continue;
    if (!s.count) std::memcpy(s.name, name, sizeof name);
    s.count++;
    break;
  }
  return strcasecmp(name, kSystemModule) == 0;
}

void count_rva(uint64_t ip) {
  uint64_t base = host_executable_base();
  if (ip < base || ip - base >= (1ull << 30)) return;
  // Groups addresses into 16-byte buckets and adds 1 so that the key is never 0. Offset 0x1234
  // gives 0x123 + 1 = 0x124, and the report turns that back into 0x124 * 16 - 16 = 0x1230.
  uint32_t key = uint32_t((ip - base) / 16 + 1);
  uint32_t home = ((key * 6577u) & 0xFFFF) & (kRvaSlots - 1);
  for (uint32_t k = 0; k < kRvaSlots; k++) {
    fn_slot& s = g_t.rvas[(home + k) & (kRvaSlots - 1)];
    if (s.count == 0 || s.key == key) {
      s.key = key;
      s.count++;
      return;
    }
  }
}

// The largest count of a table (the lowest slot on ties), or null when all are 0.
template <typename Slot>
Slot* largest(Slot* slots, size_t n) {
  Slot* best = nullptr;
  for (size_t i = 0; i < n; i++)
    if (slots[i].count && (!best || slots[i].count > best->count)) best = &slots[i];
  return best;
}

// A thread that cannot be captured adds nothing to the totals. Outside main mode no stack is
// requested and the slot count passed on is 0, so old contents of the buffer are not looked at.
bool sample_thread(uint32_t tid, uint64_t* stack) {
  host_thread_regs regs{};
  if (!host_thread_capture(tid, &regs, g_modes.main_mode ? stack : nullptr, kStackSlots * 8)) return false;
  pc_sampler_sample(tid, regs.ip, stack, g_modes.main_mode ? kStackSlots : 0);
  return true;
}

}  // namespace

void pc_sampler_map() {
  // Both pc_sampler_start and the sampler thread come through here; the second call finds the map
  // built. Nothing may be added later, as lookups read the vector without a lock.
  std::call_once(g_map_once, [] {
    for (size_t i = 0; i < ppu_func_row_count; i++)
      g_map.push_back({uint64_t(reinterpret_cast<uintptr_t>(ppu_func_rows[i].fn)),
                       uint32_t(ppu_func_rows[i].guest_addr), 0});
    uint32_t spu = g_diag_sources.spu_fn_count ? g_diag_sources.spu_fn_count() : 0;
    for (uint32_t i = 0; i < spu; i++) {
      uintptr_t host = 0;
      uint32_t lsa = 0;
      if (g_diag_sources.spu_fn_entry(i, &host, &lsa) && host) g_map.push_back({host, lsa, 1});
    }
    std::stable_sort(g_map.begin(), g_map.end(), [](const map_entry& a, const map_entry& b) { return a.host < b.host; });
    std::fprintf(stderr, "[samp] map: %llu PPU + %u SPU entries\n", (unsigned long long)ppu_func_row_count, spu);
  });
}

namespace {
// Finds the last entry that starts at or below pc. Between two entries there is no distance limit,
// but the last entry has no neighbour to end it and is taken to cover 0x20000 bytes: offset
// 0x1FFFF belongs to it, 0x20000 does not.
const map_entry* entry_of(uint64_t pc) {
  auto it = std::upper_bound(g_map.begin(), g_map.end(), pc, [](uint64_t x, const map_entry& e) { return x < e.host; });
  if (it == g_map.begin()) return nullptr;
  const map_entry& e = *(it - 1);
  if (it == g_map.end() && pc - e.host >= 0x20000) return nullptr;
  return &e;
}
uint32_t key_of(const map_entry* e) { return !e ? 0 : e->is_spu ? (e->id | 0x80000000u) : e->id; }

// A stack slot names a function only as a return address inside it: runtime code laid
// out between generated functions has unwind records of its own.
uint32_t stack_key(uint64_t v) {
  const map_entry* e = entry_of(v);
  // The map lookup comes first, so the unwinder is asked only about values that land on a mapped
  // function; most other stack data drops out here.
  if (!key_of(e)) return 0;
  return diag_function_start(reinterpret_cast<const void*>(v)) == reinterpret_cast<const void*>(e->host) ? key_of(e)
                                                                                                          : 0;
}
}  // namespace

uint32_t pc_sampler_key(uint64_t pc) { return key_of(entry_of(pc)); }

// Charges a sample to the first thing that fits: the function at ip, then a function found on the
// stack, then the system library, then the 16-byte bucket of the address. A main-mode thread
// waiting in the library therefore counts for the guest function that called it, if the copied
// stack shows one.
void pc_sampler_sample(uint32_t tid, uint64_t ip, const uint64_t* stack, int slots) {
  g_t.samples++;
  if (g_raw_on) raw_append(ip);
  uint32_t key = pc_sampler_key(ip);
  // Walks up from the first copied slot and stops at the first match, which favours the innermost
  // caller.
  for (int i = 0; !key && i < slots; i++) key = stack_key(stack[i]);
  if (key) {
    g_t.guest_samples++;
    count_fn(key);
    pc_sampler_account(tid);
    if (thread_slot* t = thread_of(tid)) t->guest++;
    return;
  }
  // Other host modules are counted too but return false, so a sample inside the executable itself
  // also reaches count_rva.
  if (count_module(ip)) {
    if (thread_slot* t = thread_of(tid)) t->libc++;
    return;
  }
  count_rva(ip);
  if (thread_slot* t = thread_of(tid)) t->other++;
}

void pc_sampler_account(uint32_t tid) {
  // Slots fill from the front, so the first free one proves that the thread has none yet. With 32
  // other threads in the table the sample is dropped here.
  for (auto& s : g_t.guest_tids)
    if (!s.count || s.tid == tid) {
      s.tid = tid;
      s.count++;
      return;
    }
}

void pc_sampler_report() {
  const uint64_t all = g_t.samples, guest = g_t.guest_samples;
  std::fprintf(stderr, "[samp] %llu samples, %llu in guest code (%.1f%%)\n", (unsigned long long)all,
               (unsigned long long)guest, share(guest, all));
  // Clearing the printed count makes the next search return the runner-up, so lines come out in
  // falling order and the loop ends early once nothing is left. The ranking loops below work the
  // same way.
  for (int i = 0; i < 12; i++) {
    fn_slot* s = largest(g_t.fns, kFnSlots);
    if (!s) break;
    // Function shares are of the guest samples, while module and rva shares are of all samples.
    // Bit 31 of the key picks the SPU prefix and is masked from the address.
    std::fprintf(stderr, "[samp]   %5.1f%%  %s%08X  (%llu)\n", share(s->count, guest),
                 (s->key & 0x80000000u) ? "spu_LS_" : "func_", s->key & 0x7FFFFFFFu, (unsigned long long)s->count);
    s->count = 0;
  }
  for (int i = 0; i < 8; i++) {
    module_slot* s = largest(g_t.modules, kModuleSlots);
    if (!s) break;
    std::fprintf(stderr, "[samp] host %5.1f%%  %-30s (%llu)\n", share(s->count, all), s->name,
                 (unsigned long long)s->count);
    s->count = 0;
  }
  for (int i = 0; i < 5; i++) {
    guest_tid_slot* s = largest(g_t.guest_tids, kTidSlots);
    if (!s) break;
    std::fprintf(stderr, "[samp] guest-tid %u: %llu samples (%5.1f%% of guest)\n", s->tid,
                 (unsigned long long)s->count, share(s->count, guest));
    s->count = 0;
  }
  for (auto& s : g_t.threads)
    if (s.guest + s.libc + s.other >= 20)
      std::fprintf(stderr, "[samp] tid %-6u guest=%-5llu libc=%-5llu other=%-5llu\n", s.tid,
                   (unsigned long long)s.guest, (unsigned long long)s.libc, (unsigned long long)s.other);
  for (int i = 0; i < 25; i++) {
    fn_slot* s = largest(g_t.rvas, kRvaSlots);
    if (!s) break;
    std::fprintf(stderr, "[samp] rva 0x%08X %5.1f%% (%llu)\n", s->key * 16 - 16, share(s->count, all),
                 (unsigned long long)s->count);
    s->count = 0;
  }
  std::memset(g_t.rvas, 0, sizeof g_t.rvas);
  std::memset(g_t.threads, 0, sizeof g_t.threads);
  g_t.samples = g_t.guest_samples = 0;
  std::fflush(stderr);
}

// Expects *r to be at least 1, since *r - 1 indexes the table. The caller sets the first report to
// 500 ms itself; the call with *r = 1 gives start + 1000, the one with 4 gives start + 8000, and
// from 5 on reports follow 10 s after the last.
uint64_t pc_sampler_next_report(uint64_t start, uint64_t now, uint32_t* r) {
  static constexpr uint64_t kEarly[4] = {1000, 2000, 4000, 8000};
  if (*r < 5) return start + kEarly[(*r)++ - 1];
  return now + 10000;
}

void pc_sampler_thread(void* period_arg) {
  const uint32_t period = uint32_t(reinterpret_cast<uintptr_t>(period_arg));
  const uint64_t start = host_tick_ms();
  pc_sampler_map();
  FILE* raw = nullptr;
  if (const char* path = env_str("PS3_SAMPLE_RVAS"); path && *path) raw = std::fopen(path, "w");
  g_raw_on = raw != nullptr;
  // While held is not 0 only that thread is sampled; otherwise all listed threads are, except in
  // drain mode.
  uint32_t held = g_modes.main_mode ? g_modes.main_tid : 0;
  uint64_t next = start + 500;
  uint32_t r = 1;
  static uint64_t stack[kStackSlots];
  static uint32_t tids[1024];
  // The sampler must leave itself out of the list, as a stopped thread could not go on to let
  // itself run again.
  const uint32_t self = host_thread_id();
  for (;;) {
    if (g_modes.drain_mode && g_diag_sources.drain_thread)
      if (uint32_t d = uint32_t(g_diag_sources.drain_thread()); d && d != held) held = d;
    if (held) {
      sample_thread(held, stack);
    } else if (!g_modes.drain_mode) {
      int n = host_thread_list(tids, 1024);
      for (int i = 0; i < n; i++)
        if (tids[i] != self) sample_thread(tids[i], stack);
    }
    host_sleep_ms(period);
    uint64_t now = host_tick_ms();
    if (now < next) continue;
    std::fprintf(stderr, "[samp] --- report at t=%llums ---\n", (unsigned long long)(now - start));
    pc_sampler_report();
    // Addresses gather in memory and are written after a report. Resetting the count keeps the
    // buffer for the next period.
    if (raw) {
      std::fprintf(raw, "# %llu ms\n", (unsigned long long)host_tick_ms());
      for (size_t i = 0; i < g_t.raw_count; i++) std::fprintf(raw, "%x\n", g_t.raw[i]);
      std::fflush(raw);
      g_t.raw_count = 0;
    }
    next = pc_sampler_next_report(start, now, &r);
  }
}

bool ppu_poke_once(uint32_t ea, uint32_t value) {
  if (!vm_base) return true;  // nothing reserved yet: try again later
  // A word outside the bound or on a no-access page would fault here and end the process.
  if (!guest_range_ok(ea, 4) || vm_is_guard_page(ea) || !guest_commit_range(ea & ~3u, 4)) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      std::fprintf(stderr, "[poke] guest 0x%08X cannot be written: poke skipped\n", ea);
    return false;
  }
  // Guest memory is big-endian, so the value is swapped first: 1 is stored as the bytes 00 00 00
  // 01.
  guest_store_coherent(ea, 4, guest_line_rule::both_ends, [&] {
    __atomic_exchange_n(reinterpret_cast<uint32_t*>(vm_base + ea), __builtin_bswap32(value), __ATOMIC_SEQ_CST);
  });
  ppu_resv_kill_word(ea);
  return true;
}

void ppu_poke_thread(void* address) {
  const uint32_t ea = uint32_t(reinterpret_cast<uintptr_t>(address));
  const uint32_t value = uint32_t(env_hex("PPU_POKE_VAL", 0));
  uint32_t interval = env_u32("PPU_POKE_MS", 10);
  // An interval of 0 would turn the loop into a busy spin.
  if (!interval) interval = 1;
  std::fprintf(stderr, "[poke] writing 0x%08X to guest 0x%08X every %ums (FABRICATED state)\n", value, ea, interval);
  std::fflush(stderr);
  for (;;) {
    // The result is ignored on purpose of retrying: a word that cannot be written now is tried
    // again next round.
    ppu_poke_once(ea, value);
    host_sleep_ms(interval);
  }
}

// Must not run beside a live sampler thread, which uses these tables without a lock. The raw
// buffer is freed before the memset wipes its pointer; the function map is kept.
void pc_sampler_reset() {
  std::free(g_t.raw);
  std::memset(&g_t, 0, sizeof g_t);
  g_modes = {};
  g_raw_on = false;
}

void pc_sampler_start() {
  // Poking does not depend on PS3_SAMPLE. Address 0 means unset, so it cannot be poked.
  if (uint32_t ea = uint32_t(env_hex("PPU_POKE_ADDR", 0)))
    if (host_thread* t = host_thread_start(ppu_poke_thread, reinterpret_cast<void*>(uintptr_t(ea)), 0, "ppu poke"))
      host_thread_detach(t);
  if (!env_set("PS3_SAMPLE")) return;
  // Main mode samples the thread that makes this call. The modes have to be set before the sampler
  // thread starts, because it reads them without a lock.
  g_modes.main_tid = host_thread_id();
  g_modes.main_mode = env_set("PS3_SAMPLE_MAIN");
  g_modes.drain_mode = env_set("PS3_SAMPLE_DRAIN");
  uint32_t period = env_u32("PS3_SAMPLE", 5);
  if (!period) period = 5;
  g_modes.period = period;
  pc_sampler_map();
  // Tries the unwinder on the lowest mapped function. stack_key accepts a stack value only when
  // the unwind start equals the mapped start, so without such records main mode cannot place
  // samples by the stack.
  if (!g_map.empty()) {
    const map_entry& e = g_map.front();
    const void* fn = reinterpret_cast<const void*>(e.host);
    // The unwinder looks up the byte before the address it is given (a return address).
    const void* s = diag_function_start(static_cast<const char*>(fn) + 1);
    std::fprintf(stderr, "[samp] pdata self-check: func_%08X at %p -> %s\n", e.id, fn,
                 !s ? "NO .pdata entry -- exact mode cannot see guest code"
                    : s == fn ? "resolves, start MATCHES" : "resolves, start differs");
  }
  if (host_thread* t = host_thread_start(pc_sampler_thread, reinterpret_cast<void*>(uintptr_t(period)), 0, "pc sampler"))
    host_thread_detach(t);
  std::fprintf(stderr, "[samp] sampling every %u ms\n", period);
}
