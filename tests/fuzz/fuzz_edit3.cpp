// The edit3 sidecar beside a save file: the save library's hook after a read (the
// sidecar checked and restored), the names the text tables make of the restored
// records, then the hook after a write and a read of what it wrote.
// Input: a flags byte (1: give the sidecar the hashes of its save file and payload,
// so that its records are taken), the file name's length and bytes, the save file's
// length (16 bits) and bytes, then the sidecar.
#include <sys/stat.h>

#include <cstring>

#include "game/extra_masters.h"
#include "game/game_text.h"
#include "spu/spu_registry.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
constexpr uint64_t kFnvStart = 0xCBF29CE484222325ull;
std::string g_dir;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  g_dir = fuzz_temp_dir();
  mkdir((g_dir + "/.veskarune-port").c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  uint8_t flags = in.u8();
  std::string name = in.take(in.u8() % 24);
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name.empty() ||
      name == "." || name == "..")
    name = "MAIN03.DAT";
  std::string save = in.take(in.u16());
  std::string side = in.rest();
  if ((flags & 1) && side.size() == kSidecarSize && !save.empty()) {
    uint64_t save_hash = spu_fnv1a64(save.data(), save.size(), kFnvStart);
    uint64_t payload_hash = spu_fnv1a64(side.data() + 24, kExtraMastersSize, kFnvStart);
    std::memcpy(side.data() + 8, &save_hash, 8);
    std::memcpy(side.data() + 16, &payload_hash, 8);
  }
  std::string save_path = g_dir + "/" + name, side_path = g_dir + "/.veskarune-port/" + name + ".edit3";
  fuzz_write_file(save_path, save.data(), save.size());
  fuzz_write_file(side_path, side.data(), side.size());
  extra_masters_reset();
  edit3SaveHook(g_dir.c_str(), name.c_str(), 0, int32_t(save.size()));
  gameTextName(playerNames, kExtraMasterIdA);
  gameTextName(playerNames, kExtraMasterIdB);
  edit3SaveHook(g_dir.c_str(), name.c_str(), 1, int32_t(save.size()));
  edit3SaveHook(g_dir.c_str(), name.c_str(), 0, int32_t(save.size()));
  unlink(save_path.c_str());
  unlink(side_path.c_str());
  return 0;
}
