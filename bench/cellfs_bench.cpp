// cellFs through hle_call against the host calls underneath: reads of 4 KiB and
// 1 MiB into guest memory against pread into a host buffer, and an open plus close
// of a guest path against the host's open plus close of the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/hle.h"
#include "core/nid.h"
#include "core/ppu_run.h"
#include "system/cell_fs.h"
#include "system/system_services.h"
#include "system/vfs.h"
#include "tests/support/guest_fixture.h"

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kPath = 0x00A00000, kOut = 0x00A01000, kBuf = 0x00B00000, kStack = 0x00A80000;

struct bench_tree {
  fs::path root;
  ppu_context ctx{};
  bench_tree() {
    root = fs::temp_directory_path() / "tw_cellfs_bench";
    fs::remove_all(root);
    fs::create_directories(root / "Data");
    std::ofstream(root / "Data" / "big.bin", std::ios::binary) << std::string(1 << 20, 'b');
    std::snprintf(vfs_root, sizeof vfs_root, "%s", root.c_str());
    vfs_reset_for_tests();
    tw_test_guest_space();
    hle_tables_reset();
    cellfs_register_raw_handlers();
    guest_commit_range(kBuf, 1 << 20);
    ctx.gpr[1] = kStack;  // hle_call keeps r2 in the caller's frame
  }
  ~bench_tree() { fs::remove_all(root); }
  // The NIDs as import stubs carry them: constants, not computed per call.
  const uint32_t open_nid = nid_from_name("cellFsOpen"), close_nid = nid_from_name("cellFsClose"),
                 read_nid = nid_from_name("cellFsRead"), lseek_nid = nid_from_name("cellFsLseek");
  uint64_t call(uint32_t nid, uint64_t r3, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0) {
    ctx.gpr[3] = r3;
    ctx.gpr[4] = r4;
    ctx.gpr[5] = r5;
    ctx.gpr[6] = r6;
    hle_call(nid, &ctx);
    return ctx.gpr[3];
  }
  uint32_t open_guest() {
    tw_test_put_string(kPath, "/dev_bdvd/Data/big.bin");
    call(open_nid, kPath, 0, kOut);
    return guest_read32(kOut);
  }
};
bench_tree& tree() {
  static bench_tree t;
  return t;
}

void BM_cellfs_read(benchmark::State& st) {
  bench_tree& t = tree();
  uint32_t fd = t.open_guest();
  uint64_t n = uint64_t(st.range(0));
  for (auto _ : st) {
    t.call(t.lseek_nid, fd, 0, 0, kOut);
    t.call(t.read_nid, fd, kBuf, n, kOut);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
  t.call(t.close_nid, fd);
}
BENCHMARK(BM_cellfs_read)->Arg(4096)->Arg(1 << 20);

void BM_host_pread(benchmark::State& st) {
  std::string p = (tree().root / "Data" / "big.bin").string();
  int fd = ::open(p.c_str(), O_RDONLY);
  std::vector<char> buf(size_t(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), 0));
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
  ::close(fd);
}
BENCHMARK(BM_host_pread)->Arg(4096)->Arg(1 << 20);

void BM_cellfs_open_close(benchmark::State& st) {
  bench_tree& t = tree();
  for (auto _ : st) t.call(t.close_nid, t.open_guest());
}
BENCHMARK(BM_cellfs_open_close);

void BM_host_open_close(benchmark::State& st) {
  std::string p = (tree().root / "Data" / "big.bin").string();
  for (auto _ : st) ::close(::open(p.c_str(), O_RDONLY));
}
BENCHMARK(BM_host_open_close);
}  // namespace
