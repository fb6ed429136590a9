// A save set's settings files through the cheat thread's readers (and the edits
// they feed into the game's records) and through the overlay's readers, writers and
// readers again.
// Input: a kind byte (players, lists, training, staff, team colour, colour backup,
// modulo 6), then the file.
#include "core/guest_mem.h"
#include "game/game_edits.h"
#include "game/settings_files.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
std::string g_file, g_copy;

// The overlay's reading, its rewrite and a second reading of the rewrite.
template <typename Read, typename Write>
void round_trip(Read read, Write write) {
  auto lines = read(g_file, nullptr);
  write(g_copy, lines);
  read(g_copy, nullptr);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  g_file = fuzz_temp_dir() + "/settings.txt";
  g_copy = fuzz_temp_dir() + "/copy.txt";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  uint8_t kind = in.u8() % 6;
  std::string file = in.rest();
  fuzz_write_file(g_file, file.data(), file.size());
  settings_files_reset();
  switch (kind) {
    case 0:
      readPlayersFile(g_file.c_str());
      applyPlayerEdits();
      round_trip(readPlayerEdits, writePlayerEdits);
      break;
    case 1:
      readListsFile(g_file.c_str());
      applyListEdits();
      round_trip(readListEdits, writeListEdits);
      break;
    case 2:
      readTrainingFile(g_file.c_str());
      applyTrainingEdits();
      round_trip(readTrainingEdits, trainingEdits);
      break;
    case 3:
      readStaffFile(g_file.c_str());
      applyStaffEdits();
      round_trip(readStaffEdits, staffEdits);
      break;
    case 4:
      readTeamColorFile(g_file.c_str());
      round_trip(readTeamColorLines, writeTeamColorLines);
      break;
    default:
      readTeamColorBackupFile(g_file.c_str());
      break;
  }
  fuzz_guest_drop(0, 0xC0000000ull);
  return 0;
}
