// MFC transfers and the atomic unit against host baselines in the same run: a
// 16 KiB GET or PUT against memcpy of 16 KiB, and GETLLAR+PUTLLC against a CAS loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/guest_mem.h"
#include "spu/spu_mfc.h"
#include "spu/spu_services.h"
#include "tests/support/guest_fixture.h"

namespace {
constexpr uint32_t kBuf = 0x10700000, kMarked = 0x10740000, kLine = 0x10780000;
constexpr uint32_t kSize = 0x4000;

spu_context* make_ctx() {
  auto* c = static_cast<spu_context*>(std::aligned_alloc(64, sizeof(spu_context)));
  std::memset(static_cast<void*>(c), 0, sizeof(spu_context));
  c->ls_ptr = c->ls;
  c->run_state = kSpuRunning;
  return c;
}
void drop_ctx(spu_context* c) {
  spu_ctx_release(c);
  std::free(c);
}
void wr(spu_context* c, uint32_t ch, uint32_t v) {
  const uint32_t r[4] = {v, 0, 0, 0};
  spu_wrch(c, ch, r);
}
void cmd(spu_context* c, uint32_t op, uint32_t lsa, uint32_t ea, uint32_t size) {
  wr(c, 16, lsa);
  wr(c, 17, 0);
  wr(c, 18, ea);
  wr(c, 19, size);
  wr(c, 20, 0);
  wr(c, 21, op);
}

void host_memcpy_16k(benchmark::State& st) {
  std::vector<uint8_t> a(kSize, 1), b(kSize);
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), kSize);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kSize);
}
BENCHMARK(host_memcpy_16k);

// The repeat detector sees a different LS address each time (the real pattern of a
// streaming loop), so the two transfers alternate between two halves of the LS.
void mfc_get_16k(benchmark::State& st) {
  tw_test_guest_space();
  spu_context* c = make_ctx();
  std::memset(guest_host_ptr(kBuf), 1, kSize);
  uint32_t k = 0;
  for (auto _ : st) {
    cmd(c, 0x40, (k++ & 1) ? 0x10000 : 0x20000, kBuf, kSize);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kSize);
  drop_ctx(c);
}
BENCHMARK(mfc_get_16k);

void mfc_put_16k(benchmark::State& st) {
  tw_test_guest_space();
  spu_context* c = make_ctx();
  uint32_t k = 0;
  for (auto _ : st) {
    cmd(c, 0x20, (k++ & 1) ? 0x10000 : 0x20000, kBuf, kSize);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kSize);
  drop_ctx(c);
}
BENCHMARK(mfc_put_16k);

// The same with the graphics front end's park reader installed (the drain parked
// elsewhere), as in a running title.
void mfc_put_16k_park_reader(benchmark::State& st) {
  spu_rsx_park_addr_hook = [] { return 0x30000000u; };
  mfc_put_16k(st);
  spu_rsx_park_addr_hook = nullptr;
}
BENCHMARK(mfc_put_16k_park_reader);

// A PUT whose 128 lines include every eighth marked by another SPU's GETLLAR.
void mfc_put_16k_marked(benchmark::State& st) {
  tw_test_guest_space();
  spu_context* c = make_ctx();
  spu_context* holder = make_ctx();
  for (uint32_t off = 0; off < kSize; off += 0x400) cmd(holder, 0xD0, 0x1000, kMarked + off, 128);
  uint32_t k = 0;
  for (auto _ : st) {
    cmd(c, 0x20, (k++ & 1) ? 0x10000 : 0x20000, kMarked, kSize);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kSize);
  drop_ctx(holder);
  drop_ctx(c);
}
BENCHMARK(mfc_put_16k_marked);

void host_cas_loop(benchmark::State& st) {
  std::atomic<uint32_t> w{0};
  for (auto _ : st) {
    uint32_t v = w.load(std::memory_order_relaxed);
    while (!w.compare_exchange_weak(v, v + 1)) {
    }
  }
  benchmark::DoNotOptimize(w.load());
}
BENCHMARK(host_cas_loop);

void getllar_putllc_increment(benchmark::State& st) {
  tw_test_guest_space();
  spu_context* c = make_ctx();
  for (auto _ : st) {
    do {
      cmd(c, 0xD0, 0x1000, kLine, 128);
      uint8_t* p = c->ls + 0x1003;
      *p = uint8_t(*p + 1);
      cmd(c, 0xB4, 0x1000, kLine, 128);
    } while (c->mfc_atomic_status != 0);
  }
  benchmark::DoNotOptimize(guest_read32(kLine));
  drop_ctx(c);
}
BENCHMARK(getllar_putllc_increment);
}  // namespace
