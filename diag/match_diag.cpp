// The position scan and the memory dumps. Both run on the pose tracker's guest
// thread; guest bytes are copied through the kernel, so a page that became no-access
// after the region list was built shortens a copy instead of faulting.
#include "diag/match_diag.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/ppu_thread.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "host/file.h"
#include "host/memory.h"

namespace {
// Commitment is tested once per 64 KiB granule and no-access once per 4 KiB page, so a region's
// offset and size are multiples of kPage; fill_dump's padding relies on that.
constexpr uint32_t kGranule = 0x10000, kPage = 0x1000;
constexpr uint64_t kRegionEnd = 1ull << 30;

bool no_access(uint32_t ea) { return vm_is_guard_page(ea) || ppu_stack_guard_page(ea); }

uint32_t be32_of(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
}  // namespace

// A failed create_directories is not tested here: it shows up as a failed host_file_begin. The
// answer of fill goes into host_file_commit, so a writer that gives up midway is reported to the
// caller as false.
bool match_write_file(const std::string& path, bool (*fill)(FILE*, void*), void* arg) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string tmp;
  FILE* f = host_file_begin(path.c_str(), &tmp);
  if (!f) return false;
  return host_file_commit(f, tmp, path.c_str(), fill(f, arg));
}

// Walks the granules in order and joins readable neighbours into one run. With granules 0x10000
// and 0x20000 committed, 0x30000 not, and page 0x15000 no-access, the answer is {0x10000, 0x5000}
// and {0x16000, 0x1A000}. The regions come out ascending and never overlap.
std::vector<guest_region> match_regions() {
  std::vector<guest_region> out;
  if (!vm_base) return out;
  uint64_t top = vm_fast_limit ? std::min<uint64_t>(vm_fast_limit, kRegionEnd) : kRegionEnd;
  uint32_t run = 0, run_size = 0;
  // A run_size of 0 means no run is open, so closing twice in a row adds nothing.
  auto close_run = [&] {
    if (run_size) out.push_back({run, run_size});
    run_size = 0;
  };
  // The counters are 64-bit and the first granule is left out, so offset 0 never appears in a
  // region.
  for (uint64_t g = kGranule; g < top; g += kGranule) {
    if (!guest_is_committed(uint32_t(g), kGranule)) {
      close_run();
      continue;
    }
    for (uint64_t p = g; p < g + kGranule && p < top; p += kPage) {
      if (no_access(uint32_t(p))) {
        close_run();
        continue;
      }
      if (!run_size) run = uint32_t(p);
      run_size += kPage;
    }
  }
  close_run();
  return out;
}

// ---- memory dumps ----

namespace {
struct dump_job {
  std::vector<guest_region> regions;
  uint64_t bytes;
};
// The file is a plain sequence of regions: two 32-bit words (offset, size), then exactly size
// bytes. A reader finds the next header by skipping size, which is why unreadable pages must be
// padded and not left out.
bool fill_dump(FILE* f, void* arg) {
  auto* job = static_cast<dump_job*>(arg);
  static const uint8_t zeros[kPage] = {};
  for (const guest_region& r : job->regions) {
    uint32_t head[2] = {r.offset, r.size};  // little-endian on this host
    std::fwrite(head, 4, 2, f);
    // Straight from guest memory: the kernel's copy stops at a page that went
    // no-access meanwhile, which keeps its place as zeros.
    for (uint32_t done = 0; done < r.size;) {
      bool unreadable = false;
      done += uint32_t(host_file_write_readable(f, vm_base + r.offset + done, r.size - done, &unreadable));
      if (done >= r.size) break;
      // A short copy without an unreadable page means the output itself failed; padding would hide
      // that, so the whole file is given up.
      if (!unreadable) return false;
      // Pads to the next page boundary of the guest address, not of the file: a stop at 0x12340
      // gives 0xCC0 zeros and copying resumes at 0x13000. Regions end on a page boundary, so the
      // padding cannot run past r.size.
      const uint32_t pad = kPage - (r.offset + done) % kPage;
      std::fwrite(zeros, 1, pad, f);
      done += pad;
    }
    job->bytes += r.size;
  }
  return true;
}

// made counts the automatic dumps: 0 before memdump_a, 1 between the two, 2 when both have been
// tried. Dumps asked for through the gate file do not touch it.
struct dump_state {
  bool read;
  uint32_t gate_calls;
  uint32_t tick;
  int made;
  uint32_t first_tick;
} g_dump;
}  // namespace

void mem_dump_write(const char* path, uint32_t match_tick) {
  dump_job job{match_regions(), 0};
  if (!match_write_file(path, fill_dump, &job)) return;
  std::fprintf(stderr, "[memdump] %s at match tick %u: %.1f MB\n", path, match_tick, double(job.bytes) / 1048576.0);
}

// Only the end is trimmed: "round 1 \r\n" becomes "round 1". A name longer than out is cut by
// snprintf and still terminated.
void mem_dump_gate_name(const char* text, char* out, unsigned size) {
  std::string s(text);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  // A separator would put the dump outside logs/ (or below a folder of its own).
  if (s.empty() || s.find('/') != std::string::npos || s.find('\\') != std::string::npos) s = "gate";
  std::snprintf(out, size, "%s", s.c_str());
}

// Two independent triggers. The gate file is looked for on every tenth call and works whatever
// flag and the tick switch say; the automatic pair needs a nonzero VESK_MEM_DUMP, that tick
// reached and flag set.
void mem_dump_gate(uint32_t match_tick, uint32_t flag) {
  if (const char* gate = env_str("VESK_MEM_DUMP_GATE"); gate && *gate && ++g_dump.gate_calls % 10 == 0)
    if (FILE* f = std::fopen(gate, "rb")) {
      char text[32] = {};
      size_t n = std::fread(text, 1, 31, f);
      std::fclose(f);
      // Removed before the dump is written, so one gate file asks for one dump.
      std::remove(gate);
      text[n] = 0;
      char name[40];
      mem_dump_gate_name(text, name, sizeof name);
      mem_dump_write(("logs/memdump_" + std::string(name) + ".bin").c_str(), match_tick);
    }
  if (!g_dump.read) {
    g_dump.read = true;
    g_dump.tick = env_u32("VESK_MEM_DUMP", 0);
  }
  if (!g_dump.tick || match_tick < g_dump.tick || !flag) return;
  // The second dump waits for a different match tick, so that the pair can show what changed
  // between ticks; calls repeated within the first tick are passed over.
  if (g_dump.made == 0) {
    mem_dump_write("logs/memdump_a.bin", match_tick);
    g_dump.first_tick = match_tick;
    g_dump.made = 1;
  } else if (g_dump.made == 1 && match_tick != g_dump.first_tick) {
    mem_dump_write("logs/memdump_b.bin", match_tick);
    g_dump.made = 2;
  }
}

// ---- position scan ----

namespace {
constexpr uint32_t kMaxSnapshots = 16;
struct scan_region {
  guest_region r;
  uint8_t* snap[kMaxSnapshots];
};
// regions is non-null from the first snapshot until free_scan; taken is the index of the next
// snapshot to fill.
struct scan_state {
  bool read, done;
  uint32_t tick, n, taken;
  uint32_t ticks[kMaxSnapshots];
  std::vector<scan_region>* regions;
  uint64_t found;
} g_scan;

// Runs after the comparison, on reset and at process exit; the null pointer left behind turns a
// repeated call into a no-op.
void free_scan() {
  if (!g_scan.regions) return;
  for (scan_region& s : *g_scan.regions)
    for (uint8_t*& b : s.snap) {
      std::free(b);
      b = nullptr;
    }
  delete g_scan.regions;
  g_scan.regions = nullptr;
}

bool small_float(uint32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return std::isfinite(f) && std::fabs(f) <= 200.0f;
}

// Whether 64 bytes of two snapshots agree; most of the guest does not change between
// ticks, so whole blocks are passed over at the speed of a plain comparison.
bool same_block(const uint8_t* a, const uint8_t* b) {
  uint64_t diff = 0;
  for (int i = 0; i < 64; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

bool word_listed(const uint8_t* const* snap, uint32_t n, const uint32_t* ticks, uint32_t o, uint32_t* w) {
  w[0] = be32_of(snap[0] + o);
  w[n - 1] = be32_of(snap[n - 1] + o);
  if (w[0] == w[n - 1]) return false;
  for (uint32_t k = 1; k + 1 < n; k++) w[k] = be32_of(snap[k] + o);
  uint32_t steps = 0;
  for (uint32_t k = 0; k + 1 < n; k++) {
    if (w[k] == w[k + 1]) continue;
    if (ticks[k] == ticks[k + 1]) return false;
    steps++;
  }
  if (steps < 2) return false;
  for (uint32_t k = 0; k < n; k++)
    if (!small_float(w[k])) return false;
  return true;
}

void print_word(FILE* f, uint32_t ea, const uint32_t* w, uint32_t n) {
  std::fprintf(f, "%08X", ea);
  for (uint32_t k = 0; k < n; k++) {
    float v;
    std::memcpy(&v, &w[k], 4);
    std::fprintf(f, " %.4f", double(v));
  }
  std::fprintf(f, "\n");
}
}  // namespace

// Needs n of at least 2 and at most kMaxSnapshots, the size of w. Bytes after the last whole word
// of size are not looked at.
uint64_t pos_scan_compare(const uint8_t* const* snap, uint32_t n, const uint32_t* ticks, uint32_t base,
                          uint32_t size, FILE* out) {
  uint64_t found = 0;
  uint32_t w[kMaxSnapshots];
  const uint8_t* first = snap[0];
  const uint8_t* last = snap[n - 1];
  for (uint32_t o = 0; o + 4 <= size;) {
    // Skipping loses nothing: word_listed rejects a word that is equal in the first and last
    // snapshot anyway.
    if (o % 64 == 0 && o + 64 <= size && same_block(first + o, last + o)) {
      o += 64;
      continue;
    }
    if (word_listed(snap, n, ticks, o, w)) {
      found++;
      if (out) print_word(out, base + o, w, n);
    }
    o += 4;
  }
  return found;
}

namespace {
bool fill_scan(FILE* f, void*) {
  const uint32_t n = g_scan.n;
  std::fprintf(f, "# ticks");
  for (uint32_t k = 0; k < n; k++) std::fprintf(f, " %u", g_scan.ticks[k]);
  std::fprintf(f, "\n");
  for (const scan_region& s : *g_scan.regions) {
    bool all = true;
    // A region whose allocation failed in one of the snapshots is left out whole.
    for (uint32_t k = 0; k < n; k++) all = all && s.snap[k];
    if (all) g_scan.found += pos_scan_compare(s.snap, n, g_scan.ticks, s.r.offset, s.r.size, f);
  }
  return true;
}
}  // namespace

// Takes one snapshot per call from the start tick on; the call that completes the set also
// compares, writes the file and frees the memory. Until then every snapshot stays allocated, so
// nine snapshots of 200 MB hold 1.8 GB.
uint32_t pos_scan(uint32_t, uint32_t match_tick) {
  if (!g_scan.read) {
    g_scan.read = true;
    g_scan.tick = env_u32("VESK_POS_SCAN", 0);
    // Three snapshots are the fewest that can show the two changes word_listed asks for.
    g_scan.n = std::min<uint32_t>(std::max<uint32_t>(env_u32("VESK_POS_SCAN_N", 9), 3), kMaxSnapshots);
    std::atexit(free_scan);
  }
  if (!g_scan.tick || match_tick < g_scan.tick || g_scan.done) return 0;
  if (!g_scan.regions) {
    // The region list is built once, so an offset means the same guest address in every snapshot.
    g_scan.regions = new std::vector<scan_region>;
    for (const guest_region& r : match_regions()) g_scan.regions->push_back({r, {}});
  }
  const uint32_t k = g_scan.taken;
  for (scan_region& s : *g_scan.regions) {
    s.snap[k] = static_cast<uint8_t*>(std::malloc(s.r.size));
    if (!s.snap[k]) continue;
    size_t got = host_copy_readable(s.snap[k], vm_base + s.r.offset, s.r.size);
    // malloc leaves the buffer unset; zeroing the uncopied tail keeps stray host bytes out of the
    // comparison.
    std::memset(s.snap[k] + got, 0, s.r.size - got);
  }
  g_scan.ticks[k] = match_tick;
  std::fprintf(stderr, "[posscan] frame snapshot %u at match tick %u\n", k, match_tick);
  if (++g_scan.taken < g_scan.n) return 0;
  g_scan.done = true;
  g_scan.found = 0;
  bool ok = match_write_file("logs/posscan.txt", fill_scan, nullptr);
  // Frees only the snapshots; g_scan.found survives for the message below.
  free_scan();
  if (!ok) std::fprintf(stderr, "[posscan] cannot write logs/posscan.txt\n");
  std::fprintf(stderr, "[posscan] %llu floats change only with the match tick -> logs/posscan.txt\n",
               (unsigned long long)g_scan.found);
  return 0;
}

void match_diag_reset() {
  write_watch_reset();
  // Must come before g_scan is cleared, or the pointer to the snapshots would be lost.
  free_scan();
  g_scan = {};
  g_dump = {};
}
