// The title's boot configuration: its parameters from the installed update's
// PARAM.SFO, the four cellGame rows that boot it as a disc game with that update,
// and its two lifted firmware libraries.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/prx.h"
#include "game/game_services.h"
#include "system/cell_game.h"

namespace {
// Replaces four cellGame calls with versions that report a patched disc game, and loads two
// firmware modules into guest memory. The calls are linked by g_patch_boot: the patch check sets
// it, and the next successful content permit uses it up and answers with the installed title's
// directories. Each handler takes its arguments from the guest registers at gpr[3] onward and
// leaves its result in gpr[3]. boot_config ties it together, reading the parameters first, then
// registering the handlers, then loading the modules.
constexpr const char* kTitleId = "TRUV58310";
// Set by the patch check, taken by the next content permit; the boot and data
// checks clear it.
std::atomic<uint8_t> g_patch_boot{0};

// Fills three consecutive 32-bit words; a null or invalid address is skipped, so the guest may
// leave out the size result.
void put_size(uint32_t ea, int32_t free_kb, int32_t size_kb, int32_t sys_kb) {
  if (!ea || !guest_range_ok(ea, 12)) return;
  guest_write32(ea, uint32_t(free_kb));
  guest_write32(ea + 4, uint32_t(size_kb));
  guest_write32(ea + 8, uint32_t(sys_kb));
}
void put32(uint32_t ea, uint32_t v) {
  if (ea && guest_range_ok(ea, 4)) guest_write32(ea, v);
}
void put_text(uint32_t ea, const std::string& s) {
  if (!ea) return;
  // At most 127 bytes of text and a terminator, 128 in all. Shorter text writes only its own
  // length, without padding.
  std::string t = s.substr(0, 127);
  t.push_back('\0');
  guest_write_bytes(ea, t.data(), t.size());
}
// Widens a 32-bit result to the 64-bit register with its sign, so 0x80010002 becomes
// 0xFFFFFFFF80010002 and still tests as negative.
uint64_t sext(uint64_t r) { return uint64_t(int64_t(int32_t(uint32_t(r)))); }
constexpr int32_t kPatchFreeKb = 41942784;  // 0x027FFF00
}  // namespace

void gameBootCheckOverride(ppu_context* c) {
  // The regular handler runs first, and its outputs are replaced only when it succeeds. gpr[3] is
  // both first argument and result, so it must not be overwritten before its last use as an
  // address.
  uint64_t r = hle_cellGameBootCheck(c->gpr[3], c->gpr[4], c->gpr[5], c->gpr[6], 0, 0, 0, 0);
  if (uint32_t(r) == 0) {
    put32(uint32_t(c->gpr[3]), 1);  // a disc game
    put32(uint32_t(c->gpr[4]), 1);  // with a patch
    put_size(uint32_t(c->gpr[5]), kPatchFreeKb, -1, 4);
    g_patch_boot = 0;
    std::printf("[vesk] cellGameBootCheck -> DISC + PATCH (1.03 patch boot)\n");
  }
  c->gpr[3] = sext(r);
}
TW_HLE_RAW(boot_config, cellGameBootCheck, gameBootCheckOverride);

void cellGamePatchCheck(ppu_context* c) {
  put_size(uint32_t(c->gpr[3]), kPatchFreeKb, -1, 0);
  g_patch_boot = 1;
  std::printf("[vesk] cellGamePatchCheck -> CELL_OK (/dev_hdd0/game/%s)\n", kTitleId);
  c->gpr[3] = 0;
}
TW_HLE_RAW(boot_config, cellGamePatchCheck, cellGamePatchCheck);

void gameContentPermitOverride(ppu_context* c) {
  uint64_t r = hle_cellGameContentPermit(c->gpr[3], c->gpr[4], 0, 0, 0, 0, 0, 0);
  if (uint32_t(r) == 0) {
    // The exchange uses up the flag even when an output address is null, so only the first
    // successful permit after a patch check can be redirected.
    uint8_t was = g_patch_boot.exchange(0);
    uint32_t content = uint32_t(c->gpr[3]), usrdir = uint32_t(c->gpr[4]);
    if (content && usrdir && was) {
      std::string dir = std::string("/dev_hdd0/game/") + kTitleId;
      put_text(content, dir);
      put_text(usrdir, dir + "/USRDIR");
      std::printf("[vesk] cellGameContentPermit -> %s (patch)\n", dir.c_str());
    }
  }
  c->gpr[3] = sext(r);
}
TW_HLE_RAW(boot_config, cellGameContentPermit, gameContentPermitOverride);

void gameDataCheckOverride(ppu_context* c) {
  g_patch_boot = 0;
  c->gpr[3] = sext(hle_cellGameDataCheck(c->gpr[3], c->gpr[4], c->gpr[5], 0, 0, 0, 0, 0));
}
TW_HLE_RAW(boot_config, cellGameDataCheck, gameDataCheckOverride);

namespace {
const ppu_func_row kNoFuncs[] = {{0, nullptr, nullptr}};
// C++ has no zero-length arrays, so each holds one zero row while the counts in the tables below
// stay 0.
const prx_export_row kNoExports[] = {{0, 0}};
}  // namespace

game_prx_rows game_libsre_rows{kNoFuncs, 0, kNoExports, 0};
game_prx_rows game_libspurs_jq_rows{kNoFuncs, 0, kNoExports, 0};

void register_prx_export(uint32_t addr, ppu_fn fn) { ppu_func_register(uint32_t(addr), fn); }

void load_prx_image(const char* dir, const char* module, uint32_t guest_base, const ppu_func_row* funcs,
                    uint64_t func_count, const prx_export_row* exports, uint32_t export_count) {
  std::string path = std::string(dir ? dir : "") + "/" + (module ? module : "") + "_image.bin";
  uint32_t size = 0;
  uint8_t* image = prx_read_image(path.c_str(), &size);
  // A missing image is not fatal: the module is skipped and boot goes on.
  if (!image) {
    std::fprintf(stderr, "[prx] %s: image not found at %s -- its imports stay on HLE\n", module, path.c_str());
    return;
  }
  prx_module_desc desc{module, guest_base, image, size, funcs, func_count, exports, export_count};
  prx_load_result res;
  prx_load_module(&res, &desc, register_prx_export);
  std::fprintf(stderr, "[prx] %s: ok=%d base=0x%08X size=0x%X funcs=%u exports=%u\n", module, int(res.loaded),
              res.guest_base, res.image_size, res.funcs_registered, export_count);
  // The buffer belongs to this function and is gone after the load, so nothing may keep a pointer
  // into it.
  std::free(image);
}

void boot_config() {
  // An empty setting would name the host's root folder.
  const char* hdd0 = env_nonempty("PS3_HDD0_ROOT") ? env_str("PS3_HDD0_ROOT") : "game/dev_hdd0";
  char sfo[1024];
  std::snprintf(sfo, sizeof sfo, "%s/game/%s/PARAM.SFO", hdd0, kTitleId);
  cellGame_init_from_paramsfo(sfo);
  // Ahead of every runtime raw row, so these answer.
  hle_register_group("boot_config");
  call_counters_install();

  const char* dir = env_nonempty("VESK_PRX_DIR") ? env_str("VESK_PRX_DIR") : "game/firmware";
  const game_prx_rows& sre = game_libsre_rows;
  const game_prx_rows& jq = game_libspurs_jq_rows;
  load_prx_image(dir, "libsre", 0x30000000, sre.funcs, sre.func_count, sre.exports, sre.export_count);
  // The two bases are 1 MiB apart, so libsre's image has to fit in 0x100000 bytes to stay clear of
  // this one.
  load_prx_image(dir, "libspurs_jq", 0x30100000, jq.funcs, jq.func_count, jq.exports, jq.export_count);
}
