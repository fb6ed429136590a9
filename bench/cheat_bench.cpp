// One cheat pass with 512 enabled cheats of 8 codes each (4,096 stores of 1, 2 and
// 4 bytes) against the same stores as byte-swapped copies into the guest space.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/guest_mem.h"
#include "core/vm.h"
#include "game/cheat_list.h"
#include "tests/support/guest_fixture.h"

namespace {
// Both benchmarks replay one generated list of stores. The first turns it into a cheat list and a
// file of enabled names, loads them once and times the switch update together with the code pass.
// The second writes the values straight through vm_base.
constexpr uint32_t kArea = 0x00F00000;

struct store {
  uint32_t ea, value, width;
};
std::vector<store> stores() {
  std::vector<store> v;
  // Each store has its own 8-byte slot, so none overlap, and the last slot ends at kArea + 0x8000,
  // inside the cleared 0x10000 bytes. Widths cycle through 1, 2 and 4, and the product wraps to
  // vary the values.
  for (uint32_t i = 0; i < 4096; ++i) v.push_back({kArea + 8 * i, i * 2654435761u, 1u << (i % 3)});
  return v;
}

void BM_CheatPass4096Codes(benchmark::State& st) {
  namespace fs = std::filesystem;
  tw_test_guest_space();
  guest_fill(kArea, 0, 0x10000);
  fs::path dir = fs::temp_directory_path() / "tw_cheat_bench";
  fs::create_directories(dir);
  std::string list, enabled;
  std::vector<store> v = stores();
  for (uint32_t c = 0; c < 512; ++c) {
    list += "_V0 cheat " + std::to_string(c) + "\n";
    enabled += "cheat " + std::to_string(c) + "\n";
    for (uint32_t k = 0; k < 8; ++k) {
      const store& s = v[c * 8 + k];
      char line[64];
      // The digit after $0 is 0, 1 or 2 for widths 1, 2 and 4. Store 1 has width 2 and value
      // 0x9E3779B1, which gives "$0100 00F00008 79B1". Width 4 skips the mask, because shifting a
      // 32-bit value by 32 is undefined.
      std::snprintf(line, sizeof line, "$0%u00 %08X %X\n", s.width == 1 ? 0 : s.width == 2 ? 1 : 2, s.ea,
                    s.width == 4 ? s.value : s.value & ((1u << 8 * s.width) - 1));
      list += line;
    }
  }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // reload reads it.
  std::ofstream(dir / "list.txt") << list;
  std::ofstream(dir / "enabled.txt") << enabled;
  cheat_list_reset();
  cheatListReload((dir / "list.txt").c_str(), dir.string() + "/");
  for (auto _ : st) {
    cheatSwitchesUpdate();
    cheatCodesApply(nullptr);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CheatPass4096Codes);

void BM_ByteSwappedCopiesBaseline(benchmark::State& st) {
  tw_test_guest_space();
  guest_fill(kArea, 0, 0x10000);
  std::vector<store> v = stores();
  for (auto _ : st) {
    for (const store& s : v) {
      if (s.width == 1) {
        vm_base[s.ea] = uint8_t(s.value);
      } else if (s.width == 2) {
        uint16_t b = __builtin_bswap16(uint16_t(s.value));
        std::memcpy(vm_base + s.ea, &b, 2);
      } else {
        uint32_t b = __builtin_bswap32(s.value);
        std::memcpy(vm_base + s.ea, &b, 4);
      }
    }
    // Nothing reads the stores back, so this keeps the compiler from dropping them.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ByteSwappedCopiesBaseline);
}  // namespace
