// An empty generated code set: tests register their own fixture functions.
#include "core/func_table.h"
#include "core/prx.h"
#include "game/patch_points.h"

const ppu_func_row ppu_func_table[] = {{0, nullptr, nullptr}};
const size_t ppu_func_table_count = 0;
const ppu_func_row prx_libsre_funcs[] = {{0, nullptr, nullptr}};
const uint64_t prx_libsre_func_count = 0;
const prx_export_row prx_libsre_exports[] = {{0, 0}};
const uint32_t prx_libsre_export_count = 0;
const ppu_func_row prx_libspurs_jq_funcs[] = {{0, nullptr, nullptr}};
const uint64_t prx_libspurs_jq_func_count = 0;
const prx_export_row prx_libspurs_jq_exports[] = {{0, 0}};
const uint32_t prx_libspurs_jq_export_count = 0;

// No title data: nothing matches a recorded fingerprint, no club name is known.
const game_title_data_rows game_title_data{};
