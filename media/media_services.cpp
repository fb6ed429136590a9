// The audio library's hook for the layers above: the hold check the mixer asks.
#include "media/media_services.h"

std::atomic<audio_hold_check_fn> audio_mixer_hold_check{nullptr};
void cellAudio_set_starve_check(audio_hold_check_fn fn) { audio_mixer_hold_check.store(fn, std::memory_order_release); }
void media_install() {}
