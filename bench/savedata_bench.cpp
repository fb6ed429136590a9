// An auto save's host work: PARAM.SFO and three 64 KiB files written by atomic
// replacement (temporary, fsync, rename, directory fsync), against the same bytes
// written with plain fwrite under their final names (the baseline).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/fs.h"
#include "system/save_dir.h"

namespace {
namespace fs = std::filesystem;

struct save_tree {
  fs::path dir;
  host_fd fd;
  std::vector<char> data = std::vector<char>(65536, 'd');
  std::array<uint8_t, kSaveSfoImageSize> sfo = save_sfo_image(save_params{}, "BENCH");
  explicit save_tree(const char* tag) {
    dir = fs::temp_directory_path() / ("tw_savebench_" + std::string(tag) + std::to_string(getpid()));
    fs::create_directories(dir);
    host_fs_open_root(dir.c_str(), false, &fd);
  }
  ~save_tree() { fs::remove_all(dir); }
};

const char* const kNames[] = {"DATA0", "DATA1", "DATA2"};

void BM_SaveAtomic(benchmark::State& st) {
  save_tree t("atomic");
  for (auto _ : st) {
    host_fs_replace(t.fd, "PARAM.SFO", 0, t.sfo.data(), t.sfo.size(), false);
    for (const char* n : kNames) host_fs_replace(t.fd, n, 0, t.data.data(), t.data.size(), false);
  }
}
BENCHMARK(BM_SaveAtomic)->Unit(benchmark::kMicrosecond);

void BM_SaveFwriteBaseline(benchmark::State& st) {
  save_tree t("plain");
  auto put = [&](const char* n, const void* p, size_t k) {
    FILE* f = std::fopen((t.dir / n).c_str(), "wb");
    std::fwrite(p, 1, k, f);
    std::fclose(f);
  };
  for (auto _ : st) {
    put("PARAM.SFO", t.sfo.data(), t.sfo.size());
    for (const char* n : kNames) put(n, t.data.data(), t.data.size());
  }
}
BENCHMARK(BM_SaveFwriteBaseline)->Unit(benchmark::kMicrosecond);
}  // namespace
