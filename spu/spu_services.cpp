// The SPU runtime's installer into the seams of the layers below.
#include "spu/spu_services.h"

#include "core/hle.h"
#include "core/service_hooks.h"
#include "kernel/process.h"
#include "spu/raw_spu.h"
#include "spu/spu_image_calls.h"
#include "spu/spu_import.h"

void (*spu_dma_write_hook)(uint32_t, uint32_t) = nullptr;

// Registered under the NID of sys_spu_image_import: that name's callers reach it.
TW_HLE_RAW_AS(spu_image_import, _sys_spu_image_import, sys_spu_image_import, sysprx_spu_image_import);

namespace {
void image_import_row() { hle_register_group("spu_image_import"); }
}  // namespace

void spu_install() {
  g_spu_intr_thread_is_bound = intr_thread_is_bound;
  g_spu_intr_thread_wait = intr_thread_wait;
  g_spu_image_import = sys_spu_image_import;
  g_spu_image_open = sys_spu_image_open;
  raw_spu_install();
  // The SPU family is not built yet: its slots stay empty.
  g_sysprx_hooks.spu_image_import_row = image_import_row;
}
