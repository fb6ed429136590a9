#include "game/boot_hooks.h"

#include <cstdio>
#include <cstdlib>

#include "core/env.h"
#include "core/func_table.h"
#include "diag/diag.h"
#include "diag/trace_hooks.h"
#include "game/game_services.h"
#include "media/media_services.h"

// The traces are the diagnostics' own: each installer reads its switch.
void loader_callback_trace_install() { loader_cb_trace_install(); }
void decode_trace_hooks_install() { decode_trace_install(); }
void job_queue_trace_hooks_install() { jq_trace_install(); }

void sound_ring_lead_configure() {
  // atoi, as the title's setting always read: a non-number is 0, which raises nothing.
  if (const char* v = env_str("VESK_AUDIO_LEAD")) sound_ring_lead_blocks = uint32_t(std::atoi(v));
}

void audio_hold_check_install() {
  if (env_on_unless_0("VESK_AUDIO_HOLD")) cellAudio_set_starve_check(audio_hold_check);
}

void sound_update_hook_install() {
  if (env_begins("VESK_AUDIO_PROBE", '1')) {
    game_hook_install(0x0071EB88, audio_probe_hook);
    std::fprintf(stderr, "[vesk] audio probe on (0x0071EB88)\n");
  } else {
    game_hook_install(0x0071EB88, sound_update_hook);
  }
}
