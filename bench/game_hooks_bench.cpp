// The game layer's text conversion through the firmware-call entry against iconv
// into a host buffer, and an indirect call of a hooked address against the same
// call of the address unhooked.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/nid.h"
#include "game/game_services.h"
#include "tests/support/guest_fixture.h"

namespace {
// The text benchmarks convert the same UTF-8 string to UTF-16, one through guest memory and a call
// by NID, the other with iconv on host buffers. The call benchmarks share icall_loop, which
// registers leaf at one guest address and, for the hooked case, installs hook over it.
constexpr uint32_t kSrc = 0x00B00000, kLens = 0x00B10000, kDst = 0x00B20000, kStack = 0x18000;

// 4 KiB of the kind of text the title converts: Japanese with ASCII between.
std::string text4k() {
  // A piece is 31 bytes and is added whole, so no multi-byte character is cut: 132 pieces make
  // 4,092 bytes.
  const std::string piece = "\xE8\xA9\xA6\xE5\x90\x88 Round 12: \xE3\x83\x9B\xE3\x83\xBC\xE3\x83\xA0 2-1 ";
  std::string s;
  while (s.size() + piece.size() <= 4096) s += piece;
  return s;
}

void BM_Utf8ToUtf16ThroughHleCall(benchmark::State& st) {
  tw_test_guest_space();
  hle_tables_reset();
  textOverridesInstall();
  std::string t = text4k();
  guest_write_bytes(kSrc, t.data(), t.size());
  uint32_t nid = nid_from_name("UTF8stoUTF16s");
  ppu_context c{};
  for (auto _ : st) {
    // Both lengths are passed by address, so they are written again each pass in case the call
    // changes them.
    guest_write32(kLens, uint32_t(t.size()));
    guest_write32(kLens + 4, 8192);
    c.gpr[1] = kStack, c.gpr[3] = kSrc, c.gpr[4] = kLens, c.gpr[5] = kDst, c.gpr[6] = kLens + 4;
    hle_call(nid, &c);
    benchmark::DoNotOptimize(c.gpr[3]);
  }
}
BENCHMARK(BM_Utf8ToUtf16ThroughHleCall);

void BM_Utf8ToUtf16IconvBaseline(benchmark::State& st) {
  std::string t = text4k();
  std::vector<char> out(16384);
  iconv_t cd = iconv_open("UTF-16BE", "UTF-8");
  for (auto _ : st) {
    // iconv advances both pointers and reduces both counts, so a pass without fresh copies would
    // have no input left.
    char* in = t.data();
    size_t left = t.size(), room = out.size();
    char* o = out.data();
    iconv(cd, &in, &left, &o, &room);
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
}
BENCHMARK(BM_Utf8ToUtf16IconvBaseline);

void leaf(ppu_context* c) { c->gpr[3] += 1; }
// The hook passes the call on, so leaf still does its work and the difference between the two
// benchmarks is the cost of hooking.
void hook(ppu_context* c) { game_hook_call(0x00400000, c); }

void icall_loop(benchmark::State& st, bool hooked) {
  tw_test_guest_space();
  // Clearing first lets each run start without the functions registered by the run before.
  ppu_func_hash_clear();
  ppu_func_register(0x00400000, leaf);
  if (hooked) game_hook_install(0x00400000, hook);
  ppu_context c{};
  c.gpr[1] = kStack;
  for (auto _ : st) {
    c.ctr = 0x00400000;
    ppu_icall(&c);
    ppu_drain_tail(&c);
  }
  benchmark::DoNotOptimize(c.gpr[3]);
}
void BM_IcallHooked(benchmark::State& st) { icall_loop(st, true); }
void BM_IcallUnhooked(benchmark::State& st) { icall_loop(st, false); }
BENCHMARK(BM_IcallHooked);
BENCHMARK(BM_IcallUnhooked);
}  // namespace
