// Module loading: every firmware library is always present in the runtime, so a
// load only sets a mark that IsLoaded reports back.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core/error_codes.h"
#include "core/hle.h"

namespace {
// Answers the guest's module calls by keeping one flag per module id. Load sets the flag, unload
// clears it and the query reads it; nothing is loaded or freed behind them. The plain calls accept
// any id that has a flag, while the Ex calls first narrow the ids by a list or a range and then
// use the same helpers.
constexpr uint64_t kInvalidId = lv2_err(0x80012002), kNotLoaded = lv2_err(0x80012003);
// Two blocks of 256: indexes 0 to 255 for ids up to 0xFF, and 256 to 511 for 0xF000 to 0xF0FF.
// They start false, so a module counts as not loaded until the guest loads it.
std::atomic<bool> g_marks[512];

// The mark of an id, or -1 for an invalid one.
int mark_of(uint32_t id) {
  if (id <= 0xFF) return int(id);
  // The low byte selects the place in the second block: 0xF035 gives 256 + 0x35 = 309.
  if (id >= 0xF000 && id <= 0xF0FF) return 256 + int(id & 0xFF);
  return -1;
}

// The name serves the log lines only. An id without one gives UNKNOWN and can still be loaded.
const char* name_of(uint32_t id) {
  static const char* const kLow[0x20] = {
      "CELL_SYSMODULE_NET",      "CELL_SYSMODULE_HTTP",       "CELL_SYSMODULE_HTTP_UTIL", "CELL_SYSMODULE_SSL",
      "CELL_SYSMODULE_HTTPS",    "CELL_SYSMODULE_VDEC",       "CELL_SYSMODULE_ADEC",      "CELL_SYSMODULE_DMUX",
      "CELL_SYSMODULE_VPOST",    "CELL_SYSMODULE_RTC",        "CELL_SYSMODULE_SPURS",     "CELL_SYSMODULE_OVIS",
      "CELL_SYSMODULE_SHEAP",    "CELL_SYSMODULE_SYNC",       "CELL_SYSMODULE_FS",        "CELL_SYSMODULE_JPGDEC",
      "CELL_SYSMODULE_GCM_SYS",  "CELL_SYSMODULE_AUDIO",      "CELL_SYSMODULE_PAMF",      "CELL_SYSMODULE_ATRAC3PLUS",
      "CELL_SYSMODULE_NETCTL",   "CELL_SYSMODULE_SYSUTIL",    "CELL_SYSMODULE_SYSUTIL_NP", "CELL_SYSMODULE_IO",
      "CELL_SYSMODULE_PNGDEC",   "CELL_SYSMODULE_FONT",       "CELL_SYSMODULE_FONTFT",    "CELL_SYSMODULE_FREETYPE",
      "CELL_SYSMODULE_USBD",     "CELL_SYSMODULE_SAIL",       "CELL_SYSMODULE_L10N",      "CELL_SYSMODULE_RESC"};
  static const struct {
    uint32_t id;
    const char* name;
  } kOther[] = {{0x22, "CELL_SYSMODULE_MIC"},
                {0x23, "CELL_SYSMODULE_CAMERA"},
                {0x2E, "CELL_SYSMODULE_LV2DBG"},
                {0x30, "CELL_SYSMODULE_USBPSPCM"},
                {0x31, "CELL_SYSMODULE_AVCONF_EXT"},
                {0x32, "CELL_SYSMODULE_SYSUTIL_USERINFO"},
                {0x33, "CELL_SYSMODULE_SYSUTIL_SAVEDATA"},
                {0x37, "CELL_SYSMODULE_SYSUTIL_GAME_EXEC"},
                {0x38, "CELL_SYSMODULE_SYSUTIL_NP2"},
                {0x3E, "CELL_SYSMODULE_SYSUTIL_GAME"},
                {0x43, "CELL_SYSMODULE_FIBER"},
                {0x55, "CELL_SYSMODULE_SYNC2"},
                {0x5A, "CELL_SYSMODULE_GEM"},
                {0xF035, "CELL_SYSMODULE_SYSUTIL_NP_TROPHY"}};
  if (id < 0x20) return kLow[id];
  for (const auto& o : kOther)
    if (o.id == id) return o.name;
  return "UNKNOWN";
}

// Decides which ids the Ex load and unload accept. The list has gaps: 0xF005 is in it, 0xF006 is
// not.
bool in_extended_list(uint32_t id) {
  static const uint16_t kExt[] = {0xF005, 0xF00A, 0xF010, 0xF013, 0xF019, 0xF01B, 0xF01D, 0xF01E, 0xF020, 0xF021,
                                  0xF022, 0xF023, 0xF024, 0xF026, 0xF028, 0xF029, 0xF02A, 0xF02B, 0xF02C, 0xF02E,
                                  0xF02F, 0xF030, 0xF032, 0xF033, 0xF034, 0xF035, 0xF036, 0xF039, 0xF03A, 0xF03D,
                                  0xF03E, 0xF03F, 0xF040, 0xF041, 0xF043, 0xF044, 0xF045, 0xF046, 0xF047, 0xF048,
                                  0xF049, 0xF04A, 0xF04D, 0xF04E, 0xF04F, 0xF050, 0xF051, 0xF052, 0xF054, 0xF055,
                                  0xF056};
  for (uint16_t e : kExt)
    if (e == id) return true;
  return false;
}

// Loading twice is no error and is not counted, so a single unload undoes any number of loads.
uint64_t load(uint32_t id) {
  std::printf("[cellSysmodule] LoadModule(id=0x%04X '%s')\n", id, name_of(id));
  int m = mark_of(id);
  if (m < 0) return kInvalidId;
  g_marks[m] = true;
  return 0;
}
uint64_t unload(uint32_t id) {
  std::printf("[cellSysmodule] UnloadModule(id=0x%04X '%s')\n", id, name_of(id));
  int m = mark_of(id);
  if (m < 0) return kInvalidId;
  // The flag is read and cleared in one atomic step, so of two threads unloading the same module
  // one gets 0 and the other kNotLoaded.
  if (!g_marks[m].exchange(false)) return kNotLoaded;
  return 0;
}
uint64_t is_loaded(uint32_t id) {
  std::printf("[cellSysmodule] IsLoaded(id=0x%04X '%s')\n", id, name_of(id));
  int m = mark_of(id);
  if (m < 0) return kInvalidId;
  return g_marks[m] ? 0 : kNotLoaded;
}
}  // namespace

uint64_t cellSysmoduleInitialize(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return 0;
}
TW_HLE_MAIN(cellSysmoduleInitialize, cellSysmoduleInitialize);

// Leaves the flags as they are, so modules still report as loaded after this call.
uint64_t cellSysmoduleFinalize(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return 0;
}
TW_HLE_MAIN(cellSysmoduleFinalize, cellSysmoduleFinalize);

uint64_t cellSysmoduleLoadModule(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // Only the low 16 bits of the argument count as the id: 0x10005 is taken as 0x0005.
  return load(uint16_t(r3));
}
TW_HLE_MAIN(cellSysmoduleLoadModule, cellSysmoduleLoadModule);

uint64_t cellSysmoduleUnloadModule(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  return unload(uint16_t(r3));
}
TW_HLE_MAIN(cellSysmoduleUnloadModule, cellSysmoduleUnloadModule);

uint64_t cellSysmoduleIsLoaded(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return is_loaded(uint16_t(r3));
}
TW_HLE_MAIN(cellSysmoduleIsLoaded, cellSysmoduleIsLoaded);

uint64_t cellSysmoduleIsLoadedEx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  uint32_t id = uint16_t(r3);
  // Tests a range and not the extended list, so 0xF006 can answer kNotLoaded here while the Ex
  // load refuses it with kInvalidId.
  if (id < 0xF000 || id > 0xF056) return kInvalidId;
  return is_loaded(id);
}
TW_HLE_MAIN(cellSysmoduleIsLoadedEx, cellSysmoduleIsLoadedEx);

uint64_t cellSysmoduleLoadModuleEx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  uint32_t id = uint16_t(r3);
  // Three ids of the list are refused for loading only. The Ex unload accepts them and answers
  // kNotLoaded unless the plain load has set their flag.
  if (!in_extended_list(id) || id == 0xF020 || id == 0xF024 || id == 0xF03E) return kInvalidId;
  return load(id);
}
TW_HLE_MAIN(cellSysmoduleLoadModuleEx, cellSysmoduleLoadModuleEx);

uint64_t cellSysmoduleUnloadModuleEx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  uint32_t id = uint16_t(r3);
  if (!in_extended_list(id)) return kInvalidId;
  return unload(id);
}
TW_HLE_MAIN(cellSysmoduleUnloadModuleEx, cellSysmoduleUnloadModuleEx);
