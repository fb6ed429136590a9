// The replay's diagnostic steps; the switches they serve are not built yet, so every
// step is empty.
#include "render_legacy/legacy_replay_diag.h"

void legacy_diag_filter_records(DrawRecord*, uint32_t*) {}
void legacy_diag_fixed_pass_lines(const float*, bool, const DrawRecord*, uint32_t, const uint8_t*, uint32_t) {}
void legacy_diag_frame_end(double, double) {}
void legacy_diag_rtt_savert_copy(GpuCommandList*) {}
void legacy_diag_info_queue() {}
void legacy_dump_frame_bmp(GpuResource*, uint32_t, uint32_t, uint32_t, const char*) {}
void legacy_diag_rtt_savert_write(bool) {}
void legacy_diag_f12_capture(uint32_t*, uint32_t, uint32_t) {}
void legacy_diag_rsx_cap(uint32_t, uint32_t) {}
