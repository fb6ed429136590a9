// The audio library's pieces that tests and the benchmark drive directly: one mixing
// tick, the clock pacing rule, the device choice and its injectable clock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One tick of the mixer: every started port's next block mixed, the endpoint fed,
// the notify queues signalled.
void audio_mix_tick();
// The clock (microseconds) the mixer paces by without a device; tests replace it.
using audio_clock_fn = uint64_t (*)();
extern audio_clock_fn audio_clock_us;
// Whether tick k is due at now (base + k x 256/48000 s); a stall of more than 50 ms
// moves the base so that the tick is due now, with no burst of catch-up ticks.
bool audio_clock_pace(uint64_t now_us, uint64_t* base_us, uint64_t k);

// The device buffer in milliseconds: PS3_AUDIO_BUF_MS when it lies in 10-500, else 60.
uint32_t audio_buffer_ms();

std::string audio_lower(const std::string& s);
bool audio_endpoint_is_controller(const std::string& name);
struct audio_device_choice {
  std::string name;
  bool chosen_over_default;
  bool any;
};
// The device rules: the default unless PS3_AUDIO_DEVICE names another (a substring,
// any case) or the default is a game pad's speaker; then the first that fits.
audio_device_choice audio_choose_device(const std::string& default_name, const std::vector<std::string>& names,
                                        const char* wanted);
void audio_reset_for_tests();
// Ticks mixed since the process started.
uint64_t audio_ticks();
