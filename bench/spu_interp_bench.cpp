// Interpreted SPU instructions per second on an integer and a single-precision loop,
// next to the same loops written as lifted code writes them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "spu/spu_interp.h"
#include "spu/spu_runtime.h"

namespace {

// Must fit the signed 16-bit immediate of il, so 32767 is the largest count the encoded loop can
// take. The interpreter and the lifted loops both use it, which makes their rates comparable.
constexpr uint32_t kIters = 20000;

// Zeroing leaves every register and the local store at 0 but ls_ptr null, so it has to be pointed
// at the context's own ls before anything runs. The caller frees the result with std::free.
spu_context* make_ctx() {
  void* p = std::aligned_alloc(64, sizeof(spu_context));
  std::memset(p, 0, sizeof(spu_context));
  auto* c = static_cast<spu_context*>(p);
  c->ls_ptr = c->ls;
  c->image_id = -1;
  return c;
}
// Stores the word big-endian, as the SPU fetches it: 0x102 becomes the bytes 00 00 01 02.
void put(spu_context* c, uint32_t lsa, uint32_t w) {
  for (int i = 0; i < 4; i++) c->ls[lsa + i] = uint8_t(w >> (24 - 8 * i));
}

// il $4,N; loop: op1; op2; ai $4,$4,-1; brnz $4,loop; stop 0x102
void load_loop(spu_context* c, uint32_t op1, uint32_t op2) {
  put(c, 0x1000, 0x081u << 23 | kIters << 7 | 4);
  put(c, 0x1004, op1);
  put(c, 0x1008, op2);
  put(c, 0x100C, 0x1Cu << 24 | 0x3FFu << 14 | 4 << 7 | 4);
  // The branch offset counts words from the branch itself: 0x1010 - 3 * 4 = 0x1004, the address of
  // op1. The il at 0x1000 therefore runs once per call.
  put(c, 0x1010, 0x042u << 23 | (uint32_t(-3) & 0xFFFF) << 7 | 4);
  put(c, 0x1014, 0x102);
}
// Packs an RR-form instruction, with rb above ra: rr(0x0C0, 4, 3, 3) gives 0x18010183.
uint32_t rr(uint32_t op11, uint32_t rb, uint32_t ra, uint32_t rt) { return op11 << 21 | rb << 14 | ra << 7 | rt; }

void BM_InterpIntegerLoop(benchmark::State& st) {
  spu_context* c = make_ctx();
  load_loop(c, rr(0x0C0, 4, 3, 3), rr(0x241, 4, 5, 5));  // a $3,$3,$4; xor $5,$5,$4
  // The context is reused without a reset: il reloads $4 on entry, while $3 and $5 carry on from
  // the last pass.
  for (auto _ : st) benchmark::DoNotOptimize(spu_interp_run(c, 0x1000, 0));
  // One il and one stop plus four instructions per turn: 2 + 4 * 20000 = 80002 per pass.
  st.counters["insn/s"] = benchmark::Counter(double(st.iterations()) * (2 + 4.0 * kIters), benchmark::Counter::kIsRate);
  std::free(c);
}
BENCHMARK(BM_InterpIntegerLoop);

void BM_InterpSingleLoop(benchmark::State& st) {
  spu_context* c = make_ctx();
  // $5 is the float just above 1.0 and $6 is 1.0. Left at zero, the loop would only add and
  // multiply zeros.
  for (int i = 0; i < 4; i++) c->gpr[5][i] = 0x3F800001, c->gpr[6][i] = 0x3F800000;
  load_loop(c, rr(0x2C4, 5, 3, 3), rr(0x2C6, 5, 6, 6));  // fa $3,$3,$5; fm $6,$6,$5
  for (auto _ : st) benchmark::DoNotOptimize(spu_interp_run(c, 0x1000, 0));
  st.counters["insn/s"] = benchmark::Counter(double(st.iterations()) * (2 + 4.0 * kIters), benchmark::Counter::kIsRate);
  std::free(c);
}
BENCHMARK(BM_InterpSingleLoop);

// The same loops as lifted code: the registers live in the context, one block per
// iteration.
[[gnu::noinline]] void lifted_integer(spu_context* c) {
  for (int i = 0; i < 4; i++) c->gpr[4][i] = kIters;
  do {
    for (int i = 0; i < 4; i++) c->gpr[3][i] += c->gpr[4][i];
    for (int i = 0; i < 4; i++) c->gpr[5][i] ^= c->gpr[4][i];
    for (int i = 0; i < 4; i++) c->gpr[4][i] -= 1;
    // Makes the compiler write the registers back to the context on each turn. Without it the
    // values could stay in host registers across turns, or the loop could be folded.
    benchmark::ClobberMemory();
  } while (c->gpr[4][0] != 0);
}
[[gnu::noinline]] void lifted_single(spu_context* c) {
  for (int i = 0; i < 4; i++) c->gpr[4][i] = kIters;
  do {
    for (int i = 0; i < 4; i++) c->gpr[3][i] = spu_fa(c->gpr[3][i], c->gpr[5][i]);
    for (int i = 0; i < 4; i++) c->gpr[6][i] = spu_fm(c->gpr[6][i], c->gpr[5][i]);
    for (int i = 0; i < 4; i++) c->gpr[4][i] -= 1;
    benchmark::ClobberMemory();
  } while (c->gpr[4][0] != 0);
}
void BM_LiftedIntegerLoop(benchmark::State& st) {
  spu_context* c = make_ctx();
  for (auto _ : st) lifted_integer(c);
  // Uses the interpreter's instruction count, although no stop is executed here, so that the two
  // rates divide directly.
  st.counters["insn/s"] = benchmark::Counter(double(st.iterations()) * (2 + 4.0 * kIters), benchmark::Counter::kIsRate);
  std::free(c);
}
BENCHMARK(BM_LiftedIntegerLoop);
void BM_LiftedSingleLoop(benchmark::State& st) {
  spu_context* c = make_ctx();
  for (int i = 0; i < 4; i++) c->gpr[5][i] = 0x3F800001, c->gpr[6][i] = 0x3F800000;
  for (auto _ : st) lifted_single(c);
  st.counters["insn/s"] = benchmark::Counter(double(st.iterations()) * (2 + 4.0 * kIters), benchmark::Counter::kIsRate);
  std::free(c);
}
BENCHMARK(BM_LiftedSingleLoop);

}  // namespace
