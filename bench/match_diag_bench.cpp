// A memory dump of 64 MiB of committed guest memory (its own run: the dump takes every
// committed range of the process) against one write of a 64 MiB host buffer into the
// same folder.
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
}  // namespace
