// The game's text: the two text archives, the .txb tables and the user lists of
// "cheats", through the load of every table and the name look-ups after it.
// Input: a kind byte (which file, modulo the list below), then the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/env.h"
#include "game/game_text.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
// Relative to the disc tree's data folder, or to the working directory (the user lists).
const char* const kFiles[] = {"text/txt_static_data.arch",  "text/txt_practice_data.arch", "text2/playstyle_name.txb",
                              "text2/skill_type_name.txb",  "text2/skill_name.txb",        "text2/staff_sp_name.txb",
                              "text3/pledit_ability_name.txb", "cheats/legends.txt",       "cheats/staff_models.txt",
                              "cheats/playstyles.txt"};
constexpr size_t kKinds = sizeof kFiles / sizeof kFiles[0];
constexpr size_t kFirstUserList = 7;
std::string g_data;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  const std::string& dir = fuzz_temp_dir();
  setenv("PS3_HDD0_ROOT", (dir + "/hdd0").c_str(), 1);
  setenv("PS3_VFS_ROOT", (dir + "/bdvd").c_str(), 1);
  env_cache_reset();
  g_data = dir + "/bdvd/PS3_GAME/USRDIR/data/";
  for (const char* d : {"/bdvd", "/bdvd/PS3_GAME", "/bdvd/PS3_GAME/USRDIR", "/bdvd/PS3_GAME/USRDIR/data"})
    mkdir((dir + d).c_str(), 0700);
  for (const char* d : {"text", "text2", "text3"}) mkdir((g_data + d).c_str(), 0700);
  mkdir("cheats", 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  size_t kind = in.u8() % kKinds;
  std::string file = in.rest();
  std::string path = kind >= kFirstUserList ? std::string(kFiles[kind]) : g_data + kFiles[kind];
  fuzz_write_file(path, file.data(), file.size());
  game_text_reset();
  loadGameText();
  for (int32_t id : {0, 1, 2, 100, -1}) {
    gameTextName(playerNames, id);
    gameTextName(coachNames, id);
    gameTextName(playStyleNames, id);
  }
  unlink(path.c_str());
  return 0;
}
