// The cheat menu model's reload over a 3,000-cheat list (categories, notes, marks,
// value lines, codes with continuations) with 1,000 enabled names and 1,000 value
// lines, against readLines of the same three files alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "game/save_sets.h"
#include "game/text_files.h"
#include "overlay/cheat_menu.h"

namespace {
namespace fs = std::filesystem;

// Makes the files once in a folder of their own and works there.
const fs::path& cheat_files() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "tw_overlay_cheats_bench";
    fs::remove_all(d);
    fs::create_directories(d / "cheats");
    std::string list, enabled, values;
    for (int c = 0; c < 3000; ++c) {
      const std::string name = "치트 " + std::to_string(c) + (c % 3 ? " (PS3)" : " (Vita 1.0)");
      if (c % 50 == 0) list += "#@cat 분류 " + std::to_string(c / 50) + "\n";
      list += "_V0 " + name + "\n#@note 설명 " + std::to_string(c) + "\n";
      if (c % 7 == 0) list += "#@once\n";
      list += "$4200 00EE" + std::to_string(1000 + c % 9000) + " 00000001\n$0004 00000001 00000002\n";
      list += "$0200 00EE2000 000003E7\n#@value 1|값|0|999|num\n";
      if (c % 3 == 0) {
        enabled += name + "\n";
        values += name + "\t1\t" + std::to_string(c) + "\n";
      }
    }
    std::ofstream(d / "cheats" / "TRUV58310.txt") << list;
    std::ofstream(d / "cheats" / "enabled.txt") << enabled;
    std::ofstream(d / "cheats" / "values.txt") << values;
    return d;
  }();
  fs::current_path(dir);
  save_sets_reset();
  return dir;
}

void BM_ReloadCheatMenu3000(benchmark::State& st) {
  cheat_files();
  for (auto _ : st) {
    reloadCheatMenu();
    benchmark::DoNotOptimize(cheatMenu.entries.data());
  }
  st.counters["entries"] = double(cheatMenu.entries.size());
}
BENCHMARK(BM_ReloadCheatMenu3000);

void BM_ReadLinesOfTheCheatFilesBaseline(benchmark::State& st) {
  cheat_files();
  for (auto _ : st)
    for (const char* p : {"cheats/TRUV58310.txt", "cheats/enabled.txt", "cheats/values.txt"}) {
      std::vector<std::string> lines = readLines(p);
      benchmark::DoNotOptimize(lines.data());
    }
}
BENCHMARK(BM_ReadLinesOfTheCheatFilesBaseline);
}  // namespace
