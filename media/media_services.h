// What the core calls in the audio library.
#pragma once

using audio_hold_check_fn = int (*)();
void cellAudio_set_starve_check(audio_hold_check_fn fn);
extern audio_hold_check_fn audio_mixer_hold_check;
