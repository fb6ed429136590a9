// The audio endpoint the audio library's mixer plays through: float stereo at
// 48 kHz on a named output device, written a tick at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
// Frames queued and not yet played (-1 when the host cannot tell).
int64_t host_audio_padding(const host_audio_stream* s);
// Queues frames (stereo floats); silent: zeros of the same length.
bool host_audio_write(host_audio_stream* s, const float* frames, uint32_t count, bool silent);
