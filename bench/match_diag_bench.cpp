// A memory dump of 64 MiB of committed guest memory (its own run: the dump takes every
// committed range of the process) against one write of a 64 MiB host buffer into the
// same folder; the position scan's comparison pass over 9 snapshots of 64 MiB against
// one memcmp of the first snapshot with a copy of itself (memcmp stops at the first
// difference, so the copy makes it read the whole length, as the pass must).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/guest_mem.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "diag/match_diag.h"
#include "tests/support/guest_fixture.h"

namespace {
constexpr uint32_t kDumpBase = 0x20000000;
constexpr size_t kDumpBytes = 64u << 20;

std::string bench_dir() {
  static std::string d = [] {
    std::string t = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/tw_bench_dump";
    std::filesystem::create_directories(t);
    return t;
  }();
  return d;
}

void BM_mem_dump_write_64MiB(benchmark::State& st) {
  tw_test_guest_space();
  if (!guest_commit_range(kDumpBase, kDumpBytes)) std::abort();
  std::memset(vm_base + kDumpBase, 0x5A, kDumpBytes);
  uint64_t bytes = 0;
  for (const guest_region& r : match_regions()) bytes += r.size;
  const std::string path = bench_dir() + "/dump.bin";
  for (auto _ : st) mem_dump_write(path.c_str(), 1);
  st.counters["MiB"] = double(bytes) / 1048576.0;
  std::remove(path.c_str());
}
BENCHMARK(BM_mem_dump_write_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_mem_dump_host_write_64MiB(benchmark::State& st) {
  std::vector<char> buf(kDumpBytes, 0x5A);
  const std::string path = bench_dir() + "/host.bin";
  for (auto _ : st) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_mem_dump_host_write_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Snapshots as a match gives them: most bytes stay, one float per 4 KiB page steps
// with the tick (listed) and one per 64 KiB changes within a tick (rejected).
constexpr uint32_t kSnaps = 9;
struct scan_snapshots {
  std::vector<std::vector<uint8_t>> snap;
  std::vector<uint8_t> copy;  // of snapshot 0
  uint32_t ticks[kSnaps];
  scan_snapshots() : snap(kSnaps) {
    std::vector<uint8_t> base(kDumpBytes);
    for (size_t i = 0; i < base.size(); i++) base[i] = uint8_t(i * 2654435761u >> 13);
    for (uint32_t k = 0; k < kSnaps; k++) {
      ticks[k] = 10 + k / 2 * 2 + (k & 1);
      snap[k] = base;
      // Still across the shared tick of snapshots 1 and 2.
      for (size_t at = 0x40; at < kDumpBytes; at += 0x1000) put(k, at, 0.25f * float(k >= 2 ? k - 1 : k));
      for (size_t at = 0x80; at < kDumpBytes; at += 0x10000) put(k, at, float(k));
    }
    ticks[2] = ticks[1];  // the rejected words change inside this tick
    copy = snap[0];
  }
  void put(uint32_t k, size_t at, float v) {
    uint32_t w;
    std::memcpy(&w, &v, 4);
    w = __builtin_bswap32(w);
    std::memcpy(snap[k].data() + at, &w, 4);
  }
  static scan_snapshots& get() {
    static scan_snapshots s;
    return s;
  }
};

void BM_pos_scan_compare_9x64MiB(benchmark::State& st) {
  scan_snapshots& s = scan_snapshots::get();
  const uint8_t* p[kSnaps];
  for (uint32_t k = 0; k < kSnaps; k++) p[k] = s.snap[k].data();
  uint64_t found = 0;
  for (auto _ : st) found = pos_scan_compare(p, kSnaps, s.ticks, 0, uint32_t(kDumpBytes), nullptr);
  st.counters["listed"] = double(found);
}
BENCHMARK(BM_pos_scan_compare_9x64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_pos_scan_memcmp_64MiB(benchmark::State& st) {
  scan_snapshots& s = scan_snapshots::get();
  for (auto _ : st) benchmark::DoNotOptimize(std::memcmp(s.snap[0].data(), s.copy.data(), kDumpBytes));
}
BENCHMARK(BM_pos_scan_memcmp_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
