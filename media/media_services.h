// The audio library: what the layers above call.
#pragma once
#include <atomic>
#include <cstdint>

// The mixer asks it before it reads a port's next block: 1 leaves the block unread
// in this pass (port 0..7, block index in the port's ring).
using audio_hold_check_fn = uint32_t (*)(uint32_t port, uint32_t block);
void cellAudio_set_starve_check(audio_hold_check_fn fn);
// Installed from any thread while the mixer runs; the mixer loads it once a tick.
extern std::atomic<audio_hold_check_fn> audio_mixer_hold_check;
// Nothing below the audio library reaches it yet: no seam to fill.
void media_install();
