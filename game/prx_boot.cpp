// The title's boot configuration: its two lifted firmware libraries. The four
// cellGame boot rows belong to the storage services and join when those land.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/env.h"
#include "core/func_table.h"
#include "core/prx.h"
#include "game/game_services.h"

namespace {
const ppu_func_row kNoFuncs[] = {{0, nullptr, nullptr}};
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
  if (!image) {
    std::fprintf(stderr, "[prx] %s: image not found at %s -- its imports stay on HLE\n", module, path.c_str());
    return;
  }
  prx_module_desc desc{module, guest_base, image, size, funcs, func_count, exports, export_count};
  prx_load_result res;
  prx_load_module(&res, &desc, register_prx_export);
  std::fprintf(stderr, "[prx] %s: ok=%d base=0x%08X size=0x%X funcs=%u exports=%u\n", module, int(res.loaded),
              res.guest_base, res.image_size, res.funcs_registered, export_count);
  std::free(image);
}

void boot_config() {
  // An empty setting would name the host's root folder.
  const char* dir = env_nonempty("VESK_PRX_DIR") ? env_str("VESK_PRX_DIR") : "game/firmware";
  const game_prx_rows& sre = game_libsre_rows;
  const game_prx_rows& jq = game_libspurs_jq_rows;
  load_prx_image(dir, "libsre", 0x30000000, sre.funcs, sre.func_count, sre.exports, sre.export_count);
  load_prx_image(dir, "libspurs_jq", 0x30100000, jq.funcs, jq.func_count, jq.exports, jq.export_count);
}
