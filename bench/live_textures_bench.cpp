// The live-draw texture paths against their baselines in the same run:
//   the source hash of 16 MiB of guest bytes against XXH3_64bits on the same bytes;
//   the cache's per-frame check of an unchanged 1024 x 1024 texture under the write
//   watch against hashing the texture, which is the check without the watch.
#include <benchmark/benchmark.h>

#include <xxhash.h>

#include <cstdlib>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "core/write_watch.h"
#include "gcm/frame_clock.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_texture_formats.h"
#include "render_live/ld_textures.h"
#include "render_live/live_draw.h"
#include "tests/support/guest_fixture.h"

namespace {

constexpr uint32_t kGuest = 0x08000000;  // the textures' guest bytes
// 2048 x 2048 texels of 4 bytes, the whole of the larger texture.
constexpr uint32_t kHashBytes = 16u << 20;

void* guest_resolve(void*, uint32_t, uint32_t offset, uint32_t size) {
  // The sum is taken in 64 bits so that it cannot wrap: offset 0xFFFFFFF0 with size 0x20 gives
  // 0x100000010 and is refused, where 32 bits would give 0x10 and pass. The limit is 32 MiB from
  // kGuest, while prepare_guest fills only the first 16.
  if (uint64_t(offset) + size > 0x02000000) return nullptr;
  return vm_base + kGuest + offset;
}

bool prepare_guest() {
  // Runs once for the process and keeps its result, a failure included, so each benchmark can call
  // it first at no further cost.
  static bool ok = [] {
    tw_test_guest_space();
    if (!vm_write_watch_on()) vm_write_watch_arm();
    if (!guest_fill(kGuest, 0, kHashBytes)) return false;
    // The multiplier is odd, so modulo 2^32 no two words of the range are equal: i = 0 gives 0, i
    // = 4 gives 2027808452.
    for (uint32_t i = 0; i < kHashBytes; i += 4) guest_write32(kGuest + i, i * 2654435761u);
    return true;
  }();
  return ok;
}

RsxTextureInfo linear_texture(uint32_t side) {
  // Fields not set below stay zero.
  RsxTextureInfo d{};
  d.enabled = 1, d.in_main = 1, d.format = 0xA5, d.dimension = 2, d.width = side, d.height = side;
  d.mip_levels = 1, d.control1 = 0xAAE4;
  return d;
}

void BM_live_texture_source_hash_16MiB(benchmark::State& st) {
  if (!prepare_guest()) return st.SkipWithError("no guest space");
  auto saved = ld.resolver;
  ld.resolver = guest_resolve;
  const RsxTextureInfo d = linear_texture(2048);  // 16 MiB
  uint32_t readable = 0;
  for (auto _ : st) benchmark::DoNotOptimize(texture_source_hash(&d, &readable));
  ld.resolver = saved;
  if (!readable) st.SkipWithError("the bytes did not resolve");
  st.SetBytesProcessed(int64_t(st.iterations()) * kHashBytes);
}
BENCHMARK(BM_live_texture_source_hash_16MiB)->UseRealTime();

void BM_live_texture_xxh3_16MiB_baseline(benchmark::State& st) {
  if (!prepare_guest()) return st.SkipWithError("no guest space");
  // The same bytes the resolver hands out at offset 0, read here without it.
  const uint8_t* p = vm_base + kGuest;
  for (auto _ : st) benchmark::DoNotOptimize(XXH3_64bits(p, kHashBytes));
  st.SetBytesProcessed(int64_t(st.iterations()) * kHashBytes);
}
BENCHMARK(BM_live_texture_xxh3_16MiB_baseline)->UseRealTime();

bool start_engine() {
  // The variable is set and the cached environment dropped before init runs. Init is given
  // guest_addr_resolver, so a benchmark puts in its own resolver only after this call.
  static bool up = [] {
    setenv("RSX_LIVE_DRAW", "1", 1);
    env_cache_reset();
    return live_draw_init(nullptr, 1280, 720, guest_addr_resolver, 0) == 0;
  }();
  return up;
}

void BM_live_texture_bind_check_unchanged_1024_watched(benchmark::State& st) {
  if (!prepare_guest() || !start_engine()) return st.SkipWithError("no guest space or engine");
  auto saved = ld.resolver;
  ld.resolver = guest_resolve;
  const RsxTextureInfo d = linear_texture(1024);
  // This first bind makes the cached texture outside the timing, leaving the loop only checks of
  // an unchanged one. Without the watch the loop would time something else, so the run is skipped,
  // with the resolver put back first.
  if (!texture_cache_bind(&d) || !ld_tex_write_watch_enabled()) {
    ld.resolver = saved;
    return st.SkipWithError("no cached texture or no write watch");
  }
  live_draw_flush(kFlushRetire);
  for (auto _ : st) {
    ld_frame_counter++;  // one check a frame
    benchmark::DoNotOptimize(texture_cache_bind(&d));
  }
  ld.resolver = saved;
  st.counters["skipped"] = double(ld_texture_stats.skipped_hash);
}
BENCHMARK(BM_live_texture_bind_check_unchanged_1024_watched)->UseRealTime();

void BM_live_texture_bind_check_1024_hash_baseline(benchmark::State& st) {
  if (!prepare_guest()) return st.SkipWithError("no guest space");
  auto saved = ld.resolver;
  ld.resolver = guest_resolve;
  const RsxTextureInfo d = linear_texture(1024);
  uint32_t readable = 0;
  // Hashes all 1024 x 1024 x 4 bytes, 4 MiB, at every pass. It needs the resolver but not the
  // engine.
  for (auto _ : st) benchmark::DoNotOptimize(texture_source_hash(&d, &readable));
  ld.resolver = saved;
}
BENCHMARK(BM_live_texture_bind_check_1024_hash_baseline)->UseRealTime();

}  // namespace
