// Connects every subsystem to the seams of the layers below it, and the generated
// code set's tables to the core and the game layer.
#include "core/func_table.h"
#include "core/hle.h"
#include "core/prx.h"
#include "diag/diag.h"
#include "game/game_services.h"
#include "game/patch_points.h"
#include "gcm/gcm_services.h"
#include "kernel/kernel_services.h"
#include "media/media_services.h"
#include "net/net_services.h"
#include "overlay/overlay.h"
#include "render_legacy/legacy_backend.h"
#include "render_live/live_draw.h"
#include "runner/boot.h"
#include "spu/spu_services.h"
#include "system/system_services.h"

namespace {

void connect_generated_set() {
  ppu_func_rows = ppu_func_table;
  ppu_func_row_count = ppu_func_table_count;
  g_hle_register_all = ppu_hle_register_all;
  g_hle_group_rows = hle_group_rows;
  game_libsre_rows = {prx_libsre_funcs, prx_libsre_func_count, prx_libsre_exports, prx_libsre_export_count};
  game_libspurs_jq_rows = {prx_libspurs_jq_funcs, prx_libspurs_jq_func_count, prx_libspurs_jq_exports,
                           prx_libspurs_jq_export_count};
  game_title = &game_title_data;
}

}  // namespace

void runner_connect() {
  // Lowest layer first, so that a higher one may replace a lower one's hook.
  kernel_install();
  diag_install();
  system_install();
  spu_install();
  gcm_install();
  render_legacy_install();
  render_live_install();
  media_install();
  net_install();
  game_install();
  overlay_install();
  connect_generated_set();
}
