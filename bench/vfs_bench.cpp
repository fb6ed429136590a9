// Guest path resolution: an open through the translator and resolver against the
// host's own open, and a wrong-case lookup among 1,000 names against the exact name.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/ppu_run.h"
#include "host/fs.h"
#include "system/vfs.h"

namespace fs = std::filesystem;

namespace {
struct tree {
  fs::path root;
  host_fd handle;
  // Builds the whole directory on disk, then sets up both ways in: vfs_root for the guest path
  // benchmarks and handle for the host layer ones.
  tree() {
    root = fs::temp_directory_path() / "tw_vfs_bench";
    // Clears what an interrupted earlier run may have left, so the directory holds exactly the
    // names made below.
    fs::remove_all(root);
    fs::create_directories(root / "Data" / "many");
    std::ofstream(root / "Data" / "file.bin") << "payload";
    char name[32];
    for (int i = 0; i < 1000; ++i) {
      // Four digits with leading zeros: i = 500 gives name_0500.bin, the name the stat benchmarks
      // look up.
      std::snprintf(name, sizeof name, "name_%04d.bin", i);
      std::ofstream(root / "Data" / "many" / name) << i;
    }
    std::snprintf(vfs_root, sizeof vfs_root, "%s", root.c_str());
    host_fs_open_root(root.c_str(), false, &handle);
  }
  ~tree() { fs::remove_all(root); }
};
tree& the_tree() {
  // Built on the first call and shared by the benchmarks after it; the destructor removes the
  // directory at normal program exit.
  static tree t;
  return t;
}

// Baselines: the host layer's one open beneath a held handle, and stdio by full path.
void BM_host_open_beneath_handle(benchmark::State& st) {
  tree& t = the_tree();
  for (auto _ : st) {
    host_fd f;
    benchmark::DoNotOptimize(host_fs_open(t.handle, "Data/file.bin", host_open_read, &f));
  }
}
BENCHMARK(BM_host_open_beneath_handle);

void BM_host_fopen_full_path(benchmark::State& st) {
  // The path string is made before the loop, so only the open and close are timed.
  std::string p = (the_tree().root / "Data" / "file.bin").string();
  for (auto _ : st) {
    FILE* f = std::fopen(p.c_str(), "rb");
    benchmark::DoNotOptimize(f);
    if (f) std::fclose(f);
  }
}
BENCHMARK(BM_host_fopen_full_path);

void BM_vfs_open_guest_path(benchmark::State& st) {
  // Called for its side effect: the constructor sets vfs_root, which must be done before the first
  // lookup.
  the_tree();
  for (auto _ : st) {
    host_fd f;
    // Translation of the guest path is inside the timed loop along with the open.
    benchmark::DoNotOptimize(vfs_open(vfs_lookup(vfs_rules::cellfs, "/dev_bdvd/Data/file.bin"), host_open_read, &f));
  }
}
BENCHMARK(BM_vfs_open_guest_path);

void BM_vfs_stat_exact_name_among_1000(benchmark::State& st) {
  the_tree();
  host_stat s;
  for (auto _ : st)
    benchmark::DoNotOptimize(vfs_stat(vfs_lookup(vfs_rules::cellfs, "/dev_bdvd/Data/many/name_0500.bin"), &s));
}
BENCHMARK(BM_vfs_stat_exact_name_among_1000);

// Differs from the exact-name benchmark only in the case of the last component; the directories
// above it are spelled as on disk.
void BM_vfs_stat_wrong_case_among_1000(benchmark::State& st) {
  the_tree();
  host_stat s;
  for (auto _ : st)
    benchmark::DoNotOptimize(vfs_stat(vfs_lookup(vfs_rules::cellfs, "/dev_bdvd/Data/many/NAME_0500.BIN"), &s));
}
BENCHMARK(BM_vfs_stat_wrong_case_among_1000);
}  // namespace
namespace {
void BM_host_list_1000(benchmark::State& st) {
  tree& t = the_tree();
  // One vector serves all iterations, so its storage can be reused between listings.
  std::vector<host_dirent> v;
  for (auto _ : st) benchmark::DoNotOptimize(host_fs_list(t.handle, "Data/many", &v));
}
BENCHMARK(BM_host_list_1000);
}  // namespace
