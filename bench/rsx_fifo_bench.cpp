// The command-buffer drain over 16 MiB of simple state methods against memcpy of the
// same buffer; the same with per-method routing forced; a transform-constant upload
// through the batch entry against word-by-word.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "gcm/gcm_state.h"
#include "gcm/rsx_backend.h"
#include "gcm/rsx_fifo.h"
#include "tests/support/guest_fixture.h"

namespace {

// Feeds a 16 MiB command ring to the drain and compares it with copying the same bytes.
// fill_ring() builds the address mapping and the ring, then drain_all() rewinds and drains it once
// per iteration; the two drain rows differ only in the GCM_SUBCH7 setting. The constant rows skip
// the ring and hand one 33-word run straight to the state code.
constexpr uint32_t kRingEa = 0x30000000, kBytes = 16u << 20;

// Headers of 4 words each (SET_BLEND_FUNC_SFACTOR .. ), filling 16 MiB; put at the end.
void fill_ring() {
  tw_test_guest_space();
  // Clear both directions first, so no mapping from earlier use remains beside the sixteen pages
  // set below.
  for (uint32_t p = 0; p < kGcmPages; p++) {
    gcm_tables.io_to_ea[p].store(kGcmUnmapped);
    gcm_tables.ea_to_io[p].store(kGcmUnmapped);
  }
  for (uint32_t p = 0; p < 16; p++) {
    // Pages are 1 MiB: 0x30000000 >> 20 is 0x300, so IO pages 0 to 15 map to 0x300 to 0x30F,
    // covering the 16 MiB exactly.
    gcm_tables.io_to_ea[p].store(uint16_t((kRingEa >> 20) + p));
    gcm_tables.ea_to_io[(kRingEa >> 20) + p].store(uint16_t(p));
  }
  std::vector<uint32_t> words(kBytes / 4);
  for (size_t i = 0; i < words.size(); i += 5) {
    // The count sits at bit 18 and the method in the low bits: four data words starting at method
    // 0x314. Words are swapped because the ring is big-endian.
    words[i] = __builtin_bswap32((4u << 18) | 0x314);
    for (int k = 1; k <= 4 && i + k < words.size(); k++) words[i + k] = __builtin_bswap32(0x0302);
  }
  words.back() = 0;
  guest_write_bytes(kRingEa, words.data(), kBytes);
  gcm_state.syscall_bringup = true;
}

void drain_all(benchmark::State& st) {
  fill_ring();
  fifo_drain_reset();
  for (auto _ : st) {
    // Rewinding get makes each iteration drain the whole ring again; put is set to the offset of
    // the last word.
    gcm_state.get_offset = 0;
    guest_write32(gcm_control_base + kGcmPut, kBytes - 4);
    while (gcm_state.get_offset != kBytes - 4) cellGcm_rsx_process_fifo();
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * (kBytes / 4));
}

void BM_DrainStateMethods(benchmark::State& st) {
  unsetenv("GCM_SUBCH7");
  // The environment is cached, so a changed variable takes effect only after this reset.
  env_cache_reset();
  drain_all(st);
}
BENCHMARK(BM_DrainStateMethods)->Unit(benchmark::kMillisecond);

void BM_DrainPerMethodRouting(benchmark::State& st) {
  setenv("GCM_SUBCH7", "1", 1);
  env_cache_reset();
  drain_all(st);
  // Restore the default so that later rows do not inherit the forced routing.
  unsetenv("GCM_SUBCH7");
  env_cache_reset();
}
BENCHMARK(BM_DrainPerMethodRouting)->Unit(benchmark::kMillisecond);

void BM_MemcpyBaseline(benchmark::State& st) {
  fill_ring();
  std::vector<uint8_t> dst(kBytes);
  for (auto _ : st) {
    std::memcpy(dst.data(), guest_host_ptr(kRingEa), kBytes);
    benchmark::DoNotOptimize(dst.data());
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * (kBytes / 4));
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> constant_run() {
  std::vector<uint8_t> w(4 * 33);
  for (uint32_t i = 0; i < 33; i++) {
    // Word 0 is the load index, 8. The other 32 are float bit patterns just above 1.0, enough for
    // eight four-component constants.
    uint32_t v = __builtin_bswap32(i == 0 ? 8 : 0x3F800000 + i);
    std::memcpy(&w[4 * i], &v, 4);
  }
  return w;
}

void BM_ConstantsBatch(benchmark::State& st) {
  static RsxState s;
  // The state is static and survives between entries, so each one starts from a reset.
  rsx_state_reset(&s);
  auto w = constant_run();
  for (auto _ : st) benchmark::DoNotOptimize(rsx_transform_program_upload(&s, 0x1EFC, w.data(), 33));
  st.SetItemsProcessed(int64_t(st.iterations()) * 33);
}
BENCHMARK(BM_ConstantsBatch);

void BM_ConstantsWordByWord(benchmark::State& st) {
  static RsxState s;
  rsx_state_reset(&s);
  auto w = constant_run();
  for (auto _ : st) {
    for (uint32_t i = 0; i < 33; i++) {
      uint32_t v;
      std::memcpy(&v, &w[4 * i], 4);
      // The index goes to 0x1EFC and data words 1 to 32 go to 0x1F00 to 0x1F7C, the same
      // consecutive methods the batch call covers from 0x1EFC.
      rsx_method(&s, i == 0 ? 0x1EFC : 0x1F00 + 4 * (i - 1), __builtin_bswap32(v));
    }
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * 33);
}
BENCHMARK(BM_ConstantsWordByWord);

}  // namespace
