// The register file's write per method against a plain array store; bulk vertex fetch
// of 100,000 vertices with three attributes against per-vertex fetch; deduplication of
// 100,000 references through the direct table against the hash table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/env.h"
#include "gcm/rsx_machine.h"
#include "gcm/vertex_fetch.h"

namespace {

// A frame's worth of ordinary state methods (blend, depth, textures, arrays).
std::vector<uint32_t> method_stream() {
  // The fixed seed gives both write benchmarks the same 65,536 methods in the same order, so the
  // difference in time comes from the write itself.
  std::mt19937 rng(1);
  const uint32_t methods[] = {0x310, 0x314, 0x318, 0x31C, 0xA00, 0xA04, 0x1A00, 0x1A04, 0x1A08,
                              0x1740, 0x1680, 0x1D90, 0x208,  0x210,  0x1744, 0x1A18, 0x8E4,  0x1D60};
  std::vector<uint32_t> s(1 << 16);
  for (uint32_t& m : s) m = methods[rng() % (sizeof methods / 4)];
  return s;
}

void BM_MachineWrite(benchmark::State& st) {
  auto m = std::make_unique<RsxMachine>();
  rsx_machine_init(m.get(), nullptr);
  auto s = method_stream();
  uint32_t v = 0;
  for (auto _ : st) {
    for (uint32_t meth : s) rsx_machine_write(m.get(), meth, v++);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(s.size()));
}
BENCHMARK(BM_MachineWrite);

void BM_PlainArrayStore(benchmark::State& st) {
  std::vector<uint32_t> store(16384);
  uint32_t* regs = store.data();
  // Exposes the pointer to the optimizer barrier; together with ClobberMemory this keeps the
  // stores from being dropped as unread.
  benchmark::DoNotOptimize(regs);
  auto s = method_stream();
  uint32_t v = 0;
  for (auto _ : st) {
    // Methods are byte offsets, so 0x1740 becomes index 0x5D0. The mask keeps the index below
    // 16384, the size of the array.
    for (uint32_t meth : s) regs[(meth & 0xFFFC) >> 2] = v++;
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(s.size()));
}
BENCHMARK(BM_PlainArrayStore);

constexpr uint32_t kVertices = 100000;

// One prepared draw shared by the three fetch rows. The constructor order matters: the buffer gets
// its final size before the plan is packed, since resolve() hands out pointers into it, and the
// registers are written before the plan reads them. The output can be sized only once the header
// knows the bytes per vertex.
struct FetchSetup {
  std::unique_ptr<RsxMachine> m{new RsxMachine};
  std::vector<uint8_t> bytes;
  VertexFetchHeader header{};
  VertexFetchPlan plan{};
  std::vector<VertexRef> refs;
  std::vector<float> out;
  static void* resolve(void* ctx, uint32_t, uint32_t off, uint32_t size) {
    auto* b = static_cast<std::vector<uint8_t>*>(ctx);
    // The sum is taken in 64 bits so that a large offset plus size cannot wrap and pass the check.
    // A range past the end gives null.
    return uint64_t(off) + size <= b->size() ? b->data() + off : nullptr;
  }
  FetchSetup() {
    rsx_machine_init(m.get(), nullptr);
    // Position: 3 floats; normal: 3 halves; colour: 4 bytes; one interleaved buffer.
    const uint32_t stride = 12 + 6 + 4 + 2;
    // The stride is 24, so 100,000 vertices take 2,400,000 bytes, plus 64 spare.
    bytes.resize(size_t(kVertices) * stride + 64);
    std::mt19937 rng(2);
    // Keeping bytes at or below 0x3F means no float or half can have an all-ones exponent, in
    // either byte order, so the data holds no NaN or infinity.
    for (auto& b : bytes) b = uint8_t(rng() & 0x3F);
    // The format word packs type in bits 0 to 3, component count from bit 4 and stride from bit 8:
    // 2, 3 and 24 give 0x1832.
    rsx_machine_write(m.get(), 0x1740, 2 | 3 << 4 | stride << 8);
    rsx_machine_write(m.get(), 0x1680, 0);
    // Format registers are 4 bytes apart, so 0x1748 is attribute 2 and 0x174C is attribute 3;
    // their offsets 12 and 18 follow the position and the normal.
    rsx_machine_write(m.get(), 0x1748, 3 | 3 << 4 | stride << 8);
    rsx_machine_write(m.get(), 0x1688, 12);
    rsx_machine_write(m.get(), 0x174C, 4 | 4 << 4 | stride << 8);
    rsx_machine_write(m.get(), 0x168C, 18);
    // 0xD is binary 1101: attributes 0, 2 and 3, the ones set up above.
    rsx_fetch_plan_init(&header, 0xD);
    rsx_pack_draw_state(&plan, m.get(), &header, resolve, &bytes);
    refs.resize(kVertices);
    for (uint32_t i = 0; i < kVertices; i++) refs[i] = {i, 0};
    rsx_fetch_reset(&plan, refs.data(), kVertices);
    out.resize(size_t(kVertices) * header.vertex_bytes / 4);
  }
};

void BM_FetchBulk(benchmark::State& st) {
  unsetenv("LD_FETCH_SCALAR");
  // The cached environment is reset before FetchSetup is built, so setup and fetch both see the
  // chosen value.
  env_cache_reset();
  FetchSetup f;
  for (auto _ : st) {
    benchmark::DoNotOptimize(rsx_fetch_vertices(&f.plan, f.refs.data(), kVertices, f.out.data()));
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * kVertices);
}
BENCHMARK(BM_FetchBulk)->Unit(benchmark::kMicrosecond);

void BM_FetchBulkScalar(benchmark::State& st) {
  setenv("LD_FETCH_SCALAR", "1", 1);
  env_cache_reset();
  FetchSetup f;
  for (auto _ : st) {
    benchmark::DoNotOptimize(rsx_fetch_vertices(&f.plan, f.refs.data(), kVertices, f.out.data()));
    benchmark::ClobberMemory();
  }
  unsetenv("LD_FETCH_SCALAR");
  env_cache_reset();
  st.SetItemsProcessed(int64_t(st.iterations()) * kVertices);
}
BENCHMARK(BM_FetchBulkScalar)->Unit(benchmark::kMicrosecond);

void BM_FetchPerVertex(benchmark::State& st) {
  FetchSetup f;
  const uint32_t vb = f.header.vertex_bytes / 4;
  for (auto _ : st) {
    // vb is the vertex size in floats, so each vertex lands where the bulk fetch output has room
    // for it.
    for (uint32_t k = 0; k < kVertices; k++) rsx_fetch_vertex(&f.plan, &f.refs[k], &f.out[size_t(k) * vb]);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * kVertices);
}
BENCHMARK(BM_FetchPerVertex)->Unit(benchmark::kMicrosecond);

// A triangle list's references: each vertex used about six times, indices in a window.
// One far reference (a spread past the direct table's reach) sends the same list to
// the hash table.
std::vector<VertexRef> mesh_refs(bool far) {
  std::mt19937 rng(3);
  std::vector<VertexRef> r(kVertices);
  // Entry 600 draws an index from 100 to 163, and the largest possible is 16666 + 63 = 16729.
  // Adding 0x40000 to one entry stretches the spread past 262,000 while leaving the others
  // unchanged.
  for (uint32_t i = 0; i < kVertices; i++) r[i] = {uint32_t(i / 6 + rng() % 64), 0};
  if (far) r.back().index += 0x40000;
  return r;
}

void dedup(benchmark::State& st, bool far) {
  const auto refs = mesh_refs(far);
  std::vector<VertexRef> work;
  VertexDedup d{};
  uint32_t unique = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // The call gets a writable list, so each iteration starts from a fresh copy, made with the
    // timer paused. The dedup state d stays alive across iterations and is released once at the
    // end.
    work = refs;
    st.ResumeTiming();
    benchmark::DoNotOptimize(rsx_expand_ranges(&d, work.data(), kVertices, &unique));
  }
  rsx_dedup_release(&d);
  st.SetItemsProcessed(int64_t(st.iterations()) * kVertices);
}
void BM_DedupDirect(benchmark::State& st) { dedup(st, false); }
void BM_DedupHash(benchmark::State& st) { dedup(st, true); }
BENCHMARK(BM_DedupDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DedupHash)->Unit(benchmark::kMicrosecond);

}  // namespace
