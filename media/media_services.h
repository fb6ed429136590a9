// The audio library: what the layers above call.
#pragma once

using audio_hold_check_fn = int (*)();
void cellAudio_set_starve_check(audio_hold_check_fn fn);
extern audio_hold_check_fn audio_mixer_hold_check;
// Nothing below the audio library reaches it yet: no seam to fill.
void media_install();
