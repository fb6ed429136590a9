// The 2D engine: a 1:1 blit of a 1280 x 720 x 4 surface against memcpy of the same
// bytes, and a 1024 x 1024 swizzled upload.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/guest_mem.h"
#include "gcm/gcm2d.h"
#include "gcm/gcm_state.h"
#include "tests/support/guest_fixture.h"

namespace {

// Each benchmark calls setup to reset the 2D engine, then times rounds that either send blit's
// register writes to the engine or copy as many bytes with memcpy through vm_base. Both ways use
// the same source and destination offsets from kLocal, so their byte rates can be compared
// directly. The swizzle run writes its subchannel 4 state once, after the reset in setup, and its
// blits rely on that state lasting.
constexpr uint32_t kLocal = 0xC0000000, kSrc = 0x00100000, kDst = 0x00600000;

void setup() {
  tw_test_guest_space();
  gcm_state.config.local_address = kLocal;
  gcm2d_reset();
  std::vector<uint8_t> fill(8u << 20, 0x5A);
  guest_write_bytes(kLocal, fill.data(), fill.size());  // commits both surfaces
}

// Pitches and sizes travel as the two 16-bit halves of a word, so each must stay below 65536: 720
// rows of 1280 pixels become 0x02D00500.
void blit(uint32_t w, uint32_t h, uint32_t in_pitch, uint32_t dst_pitch) {
  gcm2d_subchannel_method(3, 0x304, dst_pitch << 16 | in_pitch);
  gcm2d_subchannel_method(3, 0x30C, kDst);
  gcm2d_subchannel_method(6, 0x300, 3);
  gcm2d_subchannel_method(6, 0x314, h << 16 | w);
  gcm2d_subchannel_method(6, 0x318, 0x100000);
  gcm2d_subchannel_method(6, 0x31C, 0x100000);
  gcm2d_subchannel_method(6, 0x404, in_pitch);
  gcm2d_subchannel_method(6, 0x408, kSrc);
  gcm2d_subchannel_method(6, 0x40C, 0);
}

void BM_Blit1280x720(benchmark::State& st) {
  setup();
  for (auto _ : st) {
    blit(1280, 720, 5120, 5120);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 1280 * 720 * 4);
}
BENCHMARK(BM_Blit1280x720)->Unit(benchmark::kMicrosecond);

void BM_Memcpy1280x720(benchmark::State& st) {
  setup();
  for (auto _ : st) {
    std::memcpy(vm_base + kLocal + kDst, vm_base + kLocal + kSrc, 1280 * 720 * 4);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 1280 * 720 * 4);
}
BENCHMARK(BM_Memcpy1280x720)->Unit(benchmark::kMicrosecond);

void BM_Swizzle1024(benchmark::State& st) {
  setup();
  // Each 10 is the base-two logarithm of 1024, so both must change with the size passed to blit.
  gcm2d_subchannel_method(4, 0x300, 10u << 24 | 10u << 16 | 0x85);
  gcm2d_subchannel_method(4, 0x304, kDst);
  for (auto _ : st) {
    blit(1024, 1024, 4096, 64);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 1024 * 1024 * 4);
}
BENCHMARK(BM_Swizzle1024)->Unit(benchmark::kMicrosecond);

void BM_Memcpy1024x1024(benchmark::State& st) {
  setup();
  for (auto _ : st) {
    std::memcpy(vm_base + kLocal + kDst, vm_base + kLocal + kSrc, 1024 * 1024 * 4);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 1024 * 1024 * 4);
}
BENCHMARK(BM_Memcpy1024x1024)->Unit(benchmark::kMicrosecond);

}  // namespace
