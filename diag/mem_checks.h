// Guest memory checks and watches: what the slow-path loads and stores hand to the
// diagnostics (reads past the bound, stores into the null page, the read, value and
// window watches, the step census). Installed into g_core_diag by diag_install.
#pragma once
#include <cstdint>

void vm_read_watch_impl(uint32_t ea, uint32_t width, const void* host_ra);
void vm_write_hook_impl(uint32_t ea, uint32_t value, uint32_t width, const void* host_ra);
int vm_null_write_impl(uint32_t ea, uint32_t value, uint32_t width, const void* host_ra);
int vm_null_sweep_end_impl(uint32_t ea);

// The step census (PPU_STEP_CENSUS): guest functions that change a word by the same
// amount from one frame to the next.
void step_census_tick(uint32_t ea, uint32_t value, uint32_t width, const void* host_ra);
void step_census_chain(uint32_t guest_fn);
void step_census_report(uint32_t frame);
