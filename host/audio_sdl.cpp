// The audio endpoint on SDL2 in queue mode: no callback, a 256-frame device buffer,
// the padding read from the queued size.
#include <SDL2/SDL.h>

#include <cstring>
#include <vector>

#include "host/audio.h"
#include "host/sdl.h"

struct host_audio_stream {
  SDL_AudioDeviceID dev = 0;
  uint32_t buffer_frames = 0;
  std::vector<float> zeros;
};

std::vector<std::string> host_audio_device_names() {
  std::vector<std::string> names;
  if (host_sdl_init(host_sdl_audio) != 0) return names;
  int n = SDL_GetNumAudioDevices(0);
  for (int i = 0; i < n; ++i)
    if (const char* name = SDL_GetAudioDeviceName(i, 0)) names.emplace_back(name);
  return names;
}

std::string host_audio_default_name() {
  if (host_sdl_init(host_sdl_audio) != 0) return {};
  char* name = nullptr;
  SDL_AudioSpec spec;
  std::string out;
  if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0 && name) out = name;
  SDL_free(name);
  return out;
}

host_audio_stream* host_audio_open(const char* device, uint32_t buffer_frames, std::string* why) {
  if (host_sdl_init(host_sdl_audio) != 0) {
    if (why) *why = host_sdl_error();
    return nullptr;
  }
  SDL_AudioSpec want{}, got{};
  want.freq = 48000;
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = 256;
  SDL_AudioDeviceID dev = SDL_OpenAudioDevice(device, 0, &want, &got, 0);
  if (!dev) {
    if (why) *why = SDL_GetError();
    return nullptr;
  }
  SDL_PauseAudioDevice(dev, 0);
  auto* s = new host_audio_stream;
  s->dev = dev;
  s->buffer_frames = buffer_frames;
  s->zeros.assign(size_t(buffer_frames) * 2, 0.0f);
  return s;
}

void host_audio_close(host_audio_stream* s) {
  if (!s) return;
  SDL_CloseAudioDevice(s->dev);
  delete s;
}

uint32_t host_audio_buffer_frames(const host_audio_stream* s) { return s ? s->buffer_frames : 0; }

int64_t host_audio_padding(const host_audio_stream* s) {
  return s ? int64_t(SDL_GetQueuedAudioSize(s->dev) / 8) : -1;
}

bool host_audio_write(host_audio_stream* s, const float* frames, uint32_t count, bool silent) {
  if (!s || !count) return false;
  if (silent && s->zeros.size() < size_t(count) * 2) s->zeros.assign(size_t(count) * 2, 0.0f);
  return SDL_QueueAudio(s->dev, silent ? s->zeros.data() : frames, count * 8) == 0;
}
