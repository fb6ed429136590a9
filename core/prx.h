// Firmware-image exports: the export registry and the loader of lifted modules.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/func_table.h"

struct prx_export_row {
  uint32_t nid;
  uint32_t opd_offset;  // from the guest base
};

struct prx_module_desc {
  const char* name;
  uint32_t guest_base;
  const uint8_t* image;
  uint32_t image_len;
  const ppu_func_row* funcs;
  uint64_t func_count;
  const prx_export_row* exports;
  uint32_t export_count;
};

struct prx_load_result {
  uint32_t loaded;
  uint32_t funcs_registered;
  uint32_t guest_base;
  uint32_t image_size;
};

constexpr uint32_t kPrxExportMax = 2048;

uint32_t prx_lookup_export(uint32_t nid);
prx_load_result* prx_load_module(prx_load_result* out, const prx_module_desc* desc,
                                 void (*fn_cb)(uint32_t addr, ppu_fn fn));
uint8_t* prx_read_image(const char* path, uint32_t* size_out);  // free() the result
uint32_t prx_export_count();
void prx_registry_reset();  // tests
void prx_for_each_export(void (*fn)(uint32_t nid, uint32_t opd));

// The generated code set's lifted firmware libraries (empty tables when it has
// none). Only the runner names them; it registers them with the game layer.
extern const ppu_func_row prx_libsre_funcs[];
extern const uint64_t prx_libsre_func_count;
extern const prx_export_row prx_libsre_exports[];
extern const uint32_t prx_libsre_export_count;
extern const ppu_func_row prx_libspurs_jq_funcs[];
extern const uint64_t prx_libspurs_jq_func_count;
extern const prx_export_row prx_libspurs_jq_exports[];
extern const uint32_t prx_libspurs_jq_export_count;
