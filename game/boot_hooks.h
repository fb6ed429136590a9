// The boot steps that set the title's own switches and hook its code at fixed
// guest addresses. Hooks replace rows of the function hash, so the runner calls
// these after the table fill, in the order of its boot sequence.
#pragma once

// VESK_LOADER_PUMP / VESK_LOADER_PUMP_MS: whether and how long the loaders step per frame.
void loader_pump_configure();
// VESK_LOADER_CB_TRACE: traces the loader's callback.
void loader_callback_trace_install();
// The three loader-pump hooks, when the pump is on.
void loader_pump_hooks_install();
// VESK_DECODE_TRACE: traces decoder thread creation and join.
void decode_trace_hooks_install();
// VESK_JQ_TRACE: traces the job-queue library's entry points.
void job_queue_trace_hooks_install();
// VESK_AUDIO_LEAD: the sound ring's lead.
void sound_ring_lead_configure();
// VESK_AUDIO_HOLD: the mixer's starve check.
void audio_hold_check_install();
// The sound-update hook, or the audio probe under VESK_AUDIO_PROBE.
void sound_update_hook_install();
// The replaced system-call slots 92 and 94 (and 141 under VESK_USLEEP_KICK); after
// lv2_init, since each wrapper ends in the handler it replaces.
void game_syscall_slots_install();
