// Loading the game text tables from a 20,000-record archive against glibc iconv's
// UTF-16LE to UTF-8 conversion of the same strings through one descriptor.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/env.h"
#include "game/game_text.h"

namespace {
constexpr uint32_t kRecords = 20000;

// Names of the kind the tables hold: Hangul with a Latin part, 5 to 12 units.
std::vector<std::u16string> names() {
  std::vector<std::u16string> v;
  for (uint32_t i = 0; i < kRecords; ++i) {
    std::u16string s;
    for (uint32_t k = 0; k < 3 + i % 6; ++k) s += char16_t(0xAC00 + (i * 31 + k * 7) % 11172);
    s += u" FC";
    s += char16_t(u'0' + i % 10);
    v.push_back(s);
  }
  return v;
}

void put16(std::string& b, uint32_t v) {
  b += char(v & 0xFF);
  b += char(v >> 8);
}
void put32(std::string& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// An archive of 11 tables: table 0 holds every name, the others none.
std::string archive(const std::vector<std::u16string>& v) {
  std::string t;
  put16(t, 0);
  put16(t, kRecords);
  std::string area;
  for (uint32_t i = 0; i < kRecords; ++i) {
    put32(t, i);
    put32(t, uint32_t(area.size()));
    put16(area, uint32_t(2 * v[i].size()));
    for (char16_t u : v[i]) put16(area, u);
  }
  t += area;
  std::string empty;
  put32(empty, 0);
  std::string b;
  put32(b, 11);
  b.append(12, '\0');
  put32(b, 0);
  for (uint32_t i = 1; i < 11; ++i) put32(b, uint32_t(t.size() + 4 * (i - 1)));
  b += t;
  for (uint32_t i = 1; i < 11; ++i) b += empty;
  return b;
}

void BM_LoadGameText20000Records(benchmark::State& st) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "tw_game_text_bench";
  fs::create_directories(dir / "PS3_GAME/USRDIR/data/text");
  std::ofstream(dir / "PS3_GAME/USRDIR/data/text/txt_static_data.arch", std::ios::binary) << archive(names());
  setenv("PS3_VFS_ROOT", dir.c_str(), 1);
  setenv("PS3_HDD0_ROOT", (dir / "none").c_str(), 1);
  env_cache_reset();
  for (auto _ : st) {
    st.PauseTiming();
    game_text_reset();  // the tables of the last round go outside the measure
    st.ResumeTiming();
    loadGameText();
    benchmark::DoNotOptimize(playerNames.size());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_LoadGameText20000Records)->Unit(benchmark::kMillisecond);

void BM_Iconv20000StringsBaseline(benchmark::State& st) {
  std::vector<std::u16string> v = names();
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  char out[256];
  for (auto _ : st) {
    size_t total = 0;
    for (std::u16string& s : v) {
      char* in = reinterpret_cast<char*>(s.data());
      size_t left = 2 * s.size(), room = sizeof out;
      char* o = out;
      iconv(cd, &in, &left, &o, &room);
      total += sizeof out - room;
    }
    benchmark::DoNotOptimize(total);
  }
  iconv_close(cd);
}
BENCHMARK(BM_Iconv20000StringsBaseline)->Unit(benchmark::kMillisecond);
}  // namespace
