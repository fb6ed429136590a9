// The audio endpoint the audio library's mixer plays through: float stereo at
// 48 kHz on a named output device, written a tick at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Starts the host's audio; false (and *why) when no audio driver can run at all.
bool host_audio_start(std::string* why);
// The output devices by name, in the host's order (names stand for friendly names).
std::vector<std::string> host_audio_device_names();
// The default device's name ("" when the host names none).
std::string host_audio_default_name();

struct host_audio_stream;
// Opens float stereo 48 kHz on the named device (null: the default) with a buffer of
// buffer_frames frames; null and *why on failure.
host_audio_stream* host_audio_open(const char* device, uint32_t buffer_frames, std::string* why);
void host_audio_close(host_audio_stream* s);
uint32_t host_audio_buffer_frames(const host_audio_stream* s);
// Frames queued and not yet played; -1 when the stream is lost: the device reports
// itself stopped, or has not taken a queued frame for several times its pull period
// (its granted buffer, or the longest recent gap between its pulls; at least 100 ms).
int64_t host_audio_padding(host_audio_stream* s);
// Queues frames (stereo floats); silent: zeros of the same length.
bool host_audio_write(host_audio_stream* s, const float* frames, uint32_t count, bool silent);

// Test seam, for every open stream from its next padding query on: frozen, the device
// stops taking frames (the queue no longer shrinks); stopped, it also reports itself
// stopped, as an unplugged device does.
enum class host_audio_test_state { playing, frozen, stopped };
void host_audio_test_set(host_audio_test_state state);
