// The audio endpoint on SDL2 in queue mode: no callback, a 256-frame device buffer,
// the padding read from the queued size. SDL only says a device is gone through its
// status or an event, and a device that stops pulling leaves the queue as it is: both
// count as a lost stream, so that the mixer can go on by the clock.
#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/audio.h"
#include "host/sdl.h"
#include "host/time.h"

struct host_audio_stream {
  SDL_AudioDeviceID dev = 0;
  uint32_t buffer_frames = 0;
  std::vector<float> zeros;
  // The mixing thread and a caller stepping the mixer by hand both query and write.
  std::mutex lock;
  uint64_t written = 0;  // bytes queued since the open
  uint64_t taken = 0;    // bytes the device had pulled at the last query
  uint64_t moved_ms = 0;  // when it last pulled (or the queue was empty)
  host_audio_test_state applied = host_audio_test_state::playing;
};

namespace {
std::atomic<host_audio_test_state> g_test_state{host_audio_test_state::playing};
constexpr uint64_t kStallMs = 100;  // a queue that has not shrunk for this long: lost
}  // namespace

bool host_audio_start(std::string* why) {
  if (host_sdl_init(host_sdl_audio) == 0) return true;
  if (why) *why = host_sdl_error();
  return false;
}

void host_audio_test_set(host_audio_test_state state) { g_test_state.store(state, std::memory_order_release); }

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
  s->moved_ms = host_tick_ms();
  return s;
}

void host_audio_close(host_audio_stream* s) {
  if (!s) return;
  SDL_CloseAudioDevice(s->dev);
  delete s;
}

uint32_t host_audio_buffer_frames(const host_audio_stream* s) { return s ? s->buffer_frames : 0; }

int64_t host_audio_padding(host_audio_stream* s) {
  if (!s) return -1;
  std::lock_guard<std::mutex> g(s->lock);
  host_audio_test_state t = g_test_state.load(std::memory_order_acquire);
  if (t != s->applied) {
    SDL_PauseAudioDevice(s->dev, t != host_audio_test_state::playing);
    s->applied = t;
  }
  if (t == host_audio_test_state::stopped || SDL_GetAudioDeviceStatus(s->dev) == SDL_AUDIO_STOPPED) return -1;
  uint64_t queued = SDL_GetQueuedAudioSize(s->dev), now = host_tick_ms();
  uint64_t taken = s->written - std::min<uint64_t>(queued, s->written);
  if (taken != s->taken || queued == 0) {
    s->taken = taken;
    s->moved_ms = now;
  } else if (now - s->moved_ms >= kStallMs) {
    return -1;
  }
  return int64_t(queued / 8);
}

bool host_audio_write(host_audio_stream* s, const float* frames, uint32_t count, bool silent) {
  if (!s || !count) return false;
  std::lock_guard<std::mutex> g(s->lock);
  if (silent && s->zeros.size() < size_t(count) * 2) s->zeros.assign(size_t(count) * 2, 0.0f);
  if (SDL_QueueAudio(s->dev, silent ? s->zeros.data() : frames, count * 8) != 0) return false;
  s->written += uint64_t(count) * 8;
  return true;
}
