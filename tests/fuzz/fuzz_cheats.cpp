// The cheat list with a save set's enabled.txt and values.txt: the reload, the
// switches and one pass of the enabled codes into guest memory, and the overlay's
// readers of the same files.
// Input: the three files in that order, each ended by a zero byte.
#include <sys/stat.h>

#include "game/cheat_list.h"
#include "game/settings_files.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
std::string g_list, g_set;
bool club() { return true; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  g_list = fuzz_temp_dir() + "/list.txt";
  g_set = fuzz_temp_dir() + "/set/";
  mkdir(g_set.c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string parts[3];
  for (size_t i = 0, k = 0; i < size; ++i) {
    if (data[i] == 0 && k < 2)
      ++k;
    else
      parts[k] += char(data[i]);
  }
  fuzz_write_file(g_list, parts[0].data(), parts[0].size());
  fuzz_write_file(g_set + "enabled.txt", parts[1].data(), parts[1].size());
  fuzz_write_file(g_set + "values.txt", parts[2].data(), parts[2].size());
  cheat_list_reset();
  cheatListReload(g_list.c_str(), g_set);
  cheatSwitchesUpdate();
  cheatCodesApply(club);
  readEnabledNames(g_set + "enabled.txt");
  readCheatValues(g_set + "values.txt");
  // What the cheat engine stored goes with the input.
  fuzz_guest_drop(0, 0xC0000000ull);
  return 0;
}
