// The colour fit's auto search on its worst case (all 70 colours candidates, every
// single, pair and triple achievable) against a plain walk over the same colour
// triples that reads each candidate's score inputs once; and the training factor
// patch point with 128 factor rows against an unordered_map lookup and a multiply.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/guest_mem.h"
#include "core/ppu_context.h"
#include "game/cheat_list.h"
#include "game/extra_masters.h"
#include "game/patch_points.h"
#include "game/settings_files.h"
#include "game/team_color_fit.h"
#include "tests/game/colour_fit_club.h"
#include "tests/support/guest_fixture.h"

namespace {
// Two pairs of benchmarks share this file, each pair working on the same guest tables.
// colour_rules builds the records, lists and styles that the fit searches and that the plain walk
// reads directly. factor_rows writes the player ids and publishes the factor rows used by the
// patch point, while the map baseline holds equal factors for the same ids. Each setup clears its
// guest ranges before writing, so values from an earlier benchmark in those ranges do not leak in.
constexpr uint32_t kRecords = 0x008D60A4, kLists = 0x008D5164, kGroups = 0x00EE1E90, kStyles = 0x00E12B08;

void colour_rules() {
  tw_test_guest_space();
  for (uint32_t a = 0x00EE0000; a < 0x00F00000; a += 0x10000) guest_fill(a, 0, 0x10000);
  guest_fill(0x008D4000, 0, 0x4000);
  guest_fill(0x00E12000, 0, 0x2000);
  guest_fill(0x00E54000, 0, 0x2000);
  guest_fill(0x00100000, 0, 0x1000);
  for (uint32_t c = 1; c <= 70; ++c) {
    const uint32_t r = kRecords + 76 * c;
    for (uint32_t i = 1; i < 5; ++i) guest_write32(r + 4 + 8 * i, 0x3D);
    // The list number stays within 1 to 60, the lists written below: colour 59 gets list 60,
    // colour 60 wraps to list 1 and colour 70 gets list 11.
    guest_write32(r + 4, c % 60 + 1);  // requirement list c % 60 + 1, anywhere
    guest_write32(r + 8, 26);
    for (uint32_t i = 0; i < 5; ++i) guest_write8(r + 45 + 2 * i, 255);
    guest_write32(0x00E54E70 + 4 * (c - 1), c);
  }
  // The first word of list n names style n + 1, so styles 2 to 61 are used, all within the 66
  // filled below.
  for (uint32_t n = 1; n <= 60; ++n) guest_write32(kLists + 64 * n, n + 1);
  guest_write16(kGroups + 4 * 26 + 2, 0x7FF);
  for (uint32_t w = 1; w <= 66; ++w) {
    guest_write32(kStyles + 60 * w + 4, w % 15);
    guest_write32(kStyles + 60 * w + 8, w % 4);
  }
  colour_fit_club();
}

void BM_ColourFitAutoSearchAll70(benchmark::State& st) {
  colour_rules();
  settings_files_reset();
  cheatSettings.color.on = 1;
  std::vector<uint8_t> work(1028);
  std::FILE* keep = stderr;
  stderr = std::fopen("/dev/null", "w");  // the fit's report line
  const std::filesystem::path old = std::filesystem::current_path();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tw_colour_fit_bench";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);  // the backup file goes here
  for (auto _ : st) {
    // The reset, the backup count and the word at 0x10C of the first 11 slots are put back before
    // each run, so that each iteration starts from the same state. This work is inside the timing.
    team_color_fit_reset();
    cheatSettings.backupCount = 0;
    for (uint32_t j = 0; j < 11; ++j) guest_write32(kClubSlotsAddr + kPlayerRecordSize * j + 0x10C, 1);
    teamColorFitRun(work.data());
    benchmark::DoNotOptimize(work.data());
  }
  std::fclose(stderr);
  stderr = keep;
  // The working directory goes back before the temporary one is deleted; otherwise later relative
  // paths would resolve in a removed directory.
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ColourFitAutoSearchAll70)->Unit(benchmark::kMillisecond);

void BM_ColourFitPlainTripleWalk(benchmark::State& st) {
  colour_rules();
  for (auto _ : st) {
    // Colours count from 1, so index 0 stays unused.
    uint32_t grade[71], type[71];
    for (uint32_t c = 1; c <= 70; ++c) {  // each candidate's inputs read once
      // The lookup goes from record to list to style: colour 70 leads to list 11, then style 12,
      // with type 12 and grade 0.
      const uint32_t w = guest_read32(kLists + 64 * guest_read32(kRecords + 76 * c + 4));
      grade[c] = guest_read32(kStyles + 60 * w + 8);
      type[c] = guest_read32(kStyles + 60 * w + 4);
    }
    uint64_t sum = 0;
    for (uint32_t a = 1; a <= 70; ++a)
      for (uint32_t b = a; b <= 70; ++b) {
        // Starting b at a covers the singles as the case a == b. That makes 2,485 pairs and 57,155
        // triples per iteration.
        sum += grade[a] + grade[b] + (type[a] == type[b]);
        for (uint32_t c = b + 1; c <= 70; ++c) sum += grade[a] + grade[b] + grade[c] + (type[c] == type[a]);
      }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ColourFitPlainTripleWalk)->Unit(benchmark::kMillisecond);

void factor_rows() {
  tw_test_guest_space();
  guest_fill(0x00EE0000, 0, 0x10000);
  // The 23 ids run from 1000 to 1110 in steps of 5, so with 128 rows numbered from 1000 each
  // lookup finds a match, at varying depths.
  for (uint32_t j = 0; j < 23; ++j) guest_write32(kClubSlotsAddr + kPlayerRecordSize * j, 1000 + 5 * j);
  // The rows go into the table not in use, then the count is stored, and inUse switches last, so a
  // reader that follows inUse does not meet a half-filled table.
  const int32_t t = 1 - playerFactors.inUse.load();
  for (int32_t i = 0; i < kMaxFactorRows; ++i) playerFactors.rows[t][i] = {uint32_t(1000 + i), 3, 0, 0, 0, 0};
  playerFactors.count[t].store(kMaxFactorRows);
  playerFactors.inUse.store(t);
}

void BM_TrainingFactor128Rows(benchmark::State& st) {
  factor_rows();
  ppu_context c{};
  uint32_t k = 0;
  for (auto _ : st) {
    // The address points 40 bytes into a record, not at its start. Register 5 is set again each
    // pass because it carries both the input and the result.
    c.gpr[3] = kClubSlotsAddr + kPlayerRecordSize * (k++ % 23) + 40;
    c.gpr[5] = 100;
    patchTrainingFactor(&c, 0x005161F0);
    benchmark::DoNotOptimize(c.gpr[5]);
  }
}
BENCHMARK(BM_TrainingFactor128Rows);

void BM_TrainingFactorMapBaseline(benchmark::State& st) {
  factor_rows();
  std::unordered_map<uint32_t, uint32_t> m;
  for (uint32_t i = 0; i < 128; ++i) m[1000 + i] = 3;
  uint64_t r5 = 0;
  uint32_t k = 0;
  for (auto _ : st) {
    const uint32_t addr = kClubSlotsAddr + kPlayerRecordSize * (k++ % 23) + 40;
    // The remainder here is 40, so subtracting it gives the start of the record, where the id is
    // stored.
    const uint32_t rec = addr - (addr - kClubSlotsAddr) % kPlayerRecordSize;
    auto it = m.find(guest_read32(rec));
    // An id without a row leaves 100 unchanged; a match gives 100 * 3 = 300. The 64-bit product
    // cannot wrap before the cap at 0xFFFF.
    r5 = it == m.end() ? 100 : std::min<uint64_t>(100ull * it->second, 0xFFFF);
    benchmark::DoNotOptimize(r5);
  }
}
BENCHMARK(BM_TrainingFactorMapBaseline);
}  // namespace
