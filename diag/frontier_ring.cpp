// The trace ring: writers claim a slot with an atomic add and publish it last through
// its sequence word, so the dump reads only whole records without a lock. A static
// array, so recording never allocates.
#include "diag/frontier_ring.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "diag/diag.h"
#include "host/file.h"
#include "host/time.h"

namespace {

// Records trace events from many threads into a fixed ring and dumps it as a raw binary and a
// readable table. The mode is set first and arms the ring; recording then claims ever-growing
// sequence numbers, whose low bits pick the slot. A dump disarms the ring, takes the record count,
// writes both files and, in multi-dump mode, arms it again until its last dump.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Zeroed static storage of 0x20000 records of 56 bytes, 7 MiB. A seq of 0 therefore also marks a
// slot that was never used.
frontier_rec g_ring[kFrontierSlots];
std::atomic<uint32_t> g_armed{0};
std::atomic<uint64_t> g_records{0};
std::atomic<uint32_t> g_dumps{0};
std::atomic<uint32_t> g_gate{0};
// Plain variables, ordered only by g_armed: they are written before its release store and read by
// recorders after the acquire load, so they must not change while the ring is armed.
bool g_multi_dump = false, g_parity_only = false, g_drop_stalls = false;
const char* g_prefix = "scratch/frontier_ring";

const char* const kTypeNames[48] = {
    "arm", "ppu-site", "ppu-value", "ppu-store", "spu-job-select", "spu-dma", "spu-out-mbox", "spu-intr-mbox",
    "event-wait", "event-set", "event-queue", "spu-halt", "rsx-state", "stall", "fifo-park", "fifo-state",
    "fifo-publication", "spu-state", "spu-job-state", "spu-mfc-state", "event-state", "task-wait", "task-signal",
    "atomic-commit", "syscall", "ppu-thread", "ppu-stack", "spurs-workload", "spurs-taskset", "spurs-task",
    "jobchain", "job", "completion", "reservation", "release-journal", "frame-credit", "gcm-callback", "autopsy",
    "logical-state", "sync-state", "parity-flip", "parity-motion", "parity-motion-dma", "parity-surface",
    "parity-surface-aux", "parity-render", "parity-guest-blit", "parity-cb-recycle"};

uint64_t seq_of(const frontier_rec& r) { return __atomic_load_n(&r.seq, __ATOMIC_ACQUIRE); }

bool write_bin(const char* path, uint32_t reason, uint64_t records, uint64_t first) {
  std::string tmp;
  std::FILE* f = host_file_begin(path, &tmp);
  if (!f) return false;
  frontier_header h{};
  std::memcpy(h.magic, "QJFTRC1", 8);
  h.version = 1;
  h.record_size = sizeof(frontier_rec);
  h.capacity = kFrontierSlots;
  h.reason = reason;
  h.records = records;
  h.first_retained = first;
  // The ring goes out in slot order, unfinished records included. A reader must restore the order
  // from the header's counts and check each seq.
  bool ok = std::fwrite(&h, sizeof h, 1, f) == 1 && std::fwrite(g_ring, sizeof g_ring, 1, f) == 1;
  return host_file_commit(f, tmp, path, ok);
}

bool write_tsv(const char* path, uint64_t records, uint64_t first) {
  std::string tmp;
  std::FILE* f = host_file_begin(path, &tmp);
  if (!f) return false;
  bool ok = std::fputs("sequence\tqpc\ttype\tname\tactor\tpc\ta0\ta1\ta2\ta3\ta4\ta5\n", f) >= 0;
  // With 0x20005 records first is 5, and the walk ends at sequence 0x20004, which lies in slot 4
  // with a seq of 0x20005.
  for (uint64_t i = first; i < records && i - first < kFrontierSlots && ok; i++) {
    const frontier_rec& r = g_ring[i & (kFrontierSlots - 1)];
    if (seq_of(r) != i + 1) continue;  // overwritten or still being written
    ok = std::fprintf(f, "%llu\t%llu\t%u\t%s\t%08X\t%08X\t%08X\t%08X\t%08X\t%08X\t%08X\t%08X\n",
                      (unsigned long long)i, (unsigned long long)r.qpc, r.type, frontier_type_name(r.type), r.actor,
                      r.pc, r.a[0], r.a[1], r.a[2], r.a[3], r.a[4], r.a[5]) > 0;
  }
  return host_file_commit(f, tmp, path, ok);
}

}  // namespace

// Type 0 wraps to 0xFFFFFFFF in the subtraction, so one comparison rejects both ends of the range.
const char* frontier_type_name(uint32_t type) { return type - 1 < 48 ? kTypeNames[type - 1] : "unknown"; }

void frontier_ring_set_mode(const frontier_ring_mode& m) {
  g_multi_dump = m.multi_dump;
  g_parity_only = m.parity_only;
  g_drop_stalls = m.drop_stalls;
  // Only the pointer is kept, so the string must outlive the ring's use; null leaves the earlier
  // prefix in place.
  if (m.prefix) g_prefix = m.prefix;
  g_armed.store(m.armed ? 1 : 0, std::memory_order_release);
}

uint32_t frontier_record(uint32_t type, uint32_t actor, uint32_t pc, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t a4, uint32_t a5) {
  if (!g_armed.load(std::memory_order_acquire)) return 0;
  // The filters run before a sequence number is claimed, so a rejected record leaves no gap in the
  // numbering.
  if (g_parity_only && (type < 41 || type > 48)) return 0;
  if (g_drop_stalls && (type == 12 || type == 15)) return 0;
  const uint64_t s = g_records.fetch_add(1, kRelaxed);
  frontier_rec& r = g_ring[s & (kFrontierSlots - 1)];
  // Clearing seq before touching the fields keeps a dump from taking a half-overwritten slot for
  // its former record. The final exchange publishes the fields, and s + 1 keeps sequence 0
  // distinct from an empty slot.
  __atomic_exchange_n(&r.seq, uint64_t(0), __ATOMIC_ACQ_REL);
  r.qpc = uint64_t(host_perf_counter());
  r.type = type;
  r.actor = actor;
  r.pc = pc;
  const uint32_t a[6] = {a0, a1, a2, a3, a4, a5};
  std::memcpy(r.a, a, sizeof a);
  r.reserved = 0;
  __atomic_exchange_n(&r.seq, s + 1, __ATOMIC_ACQ_REL);
  return a5;
}

int frontier_ring_dump(uint32_t reason) {
  // In multi-dump mode the first 300 requests are declined unless their reason is 3, which passes
  // at once and does not advance the gate.
  if (g_multi_dump && reason != 3 && g_gate.fetch_add(1, kRelaxed) < 300) return 0;
  const uint32_t n = g_dumps.fetch_add(1, kRelaxed) + 1;
  if (n > (g_multi_dump ? 8u : 1u)) return 0;
  // Disarmed before the count is read, so that new records stop. A recorder already past its check
  // may still finish, which the seq test in the table writer allows for.
  g_armed.exchange(0, std::memory_order_acq_rel);
  const uint64_t records = g_records.load(std::memory_order_acquire);
  const uint64_t first = records >= kFrontierSlots ? records - kFrontierSlots : 0;
  char bin[512], tsv[512];
  if (g_multi_dump) {
    std::snprintf(bin, sizeof bin, "%s_d%ld.bin", g_prefix, long(n));
    std::snprintf(tsv, sizeof tsv, "%s_d%ld.tsv", g_prefix, long(n));
  } else {
    std::snprintf(bin, sizeof bin, "%s.bin", g_prefix);
    std::snprintf(tsv, sizeof tsv, "%s.tsv", g_prefix);
  }
  // A file that cannot be written is said so; the dump line still names both.
  if (!write_bin(bin, reason, records, first)) std::fprintf(stderr, "[frontier-ring] cannot write %s\n", bin);
  if (!write_tsv(tsv, records, first)) std::fprintf(stderr, "[frontier-ring] cannot write %s\n", tsv);
  std::fprintf(stderr, "[frontier-ring] dumped n=%ld reason=%u records=%llu retained=%llu binary=%s text=%s\n", long(n),
               reason, (unsigned long long)records, (unsigned long long)(records - first), bin, tsv);
  std::fflush(stderr);
  // Dumps 1 to 7 arm the ring again and the eighth leaves it off. The count is not reset, so
  // sequence numbers run on and a later dump can repeat records of an earlier one.
  if (g_multi_dump && n <= 7) g_armed.store(1, std::memory_order_release);
  return 1;
}
