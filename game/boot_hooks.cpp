#include "game/boot_hooks.h"

#include <cstdio>
#include <cstdlib>

#include "core/env.h"
#include "core/func_table.h"
#include "diag/diag.h"
#include "game/game_services.h"
#include "media/media_services.h"

void loader_callback_trace_install() {
  if (env_begins("VESK_LOADER_CB_TRACE", '1')) game_hook_install(0x002E1460, loader_cb_trace_hook);
}

void decode_trace_hooks_install() {
  if (!env_begins("VESK_DECODE_TRACE", '1')) return;
  game_hook_install(0x300121EC, decode_create_hook);
  game_hook_install(0x30011484, decode_join_hook);
}

void job_queue_trace_hooks_install() {
  if (!env_begins("VESK_JQ_TRACE", '1')) return;
  static const uint32_t kJqTraced[21] = {
      0x301003CC, 0x30100CA8, 0x301002F0, 0x30100CF0, 0x30102E60, 0x30102D80, 0x301033A0,
      0x301046F0, 0x30104814, 0x301045D8, 0x30104E0C, 0x30104E48, 0x30009F0C, 0x30009FC8,
      0x3000A158, 0x3000A304, 0x3000A50C, 0x3000A960, 0x3000AC24, 0x3000AAC4, 0x3000A750};
  for (uint32_t a : kJqTraced) game_hook_install(a, jq_trace_hook);
  std::fprintf(stderr, "[vesk] job-queue trace on\n");
}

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
