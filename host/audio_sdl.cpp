// The audio endpoint on SDL2 in queue mode: no callback, a device buffer of 256 frames
// or what the driver grants, the padding read from the queued size. SDL only says a
// device is gone through its status or an event, and a device that stops pulling
// leaves the queue as it is: both count as a lost stream, so that the mixer can go on
// by the clock.
#include <SDL2/SDL.h>

#include <algorithm>
#include <array>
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
  bool pulled = false;    // moved_ms is a pull, so the next pull ends a gap between pulls
  uint64_t period_ms = 0;  // the device buffer SDL granted, at the granted rate
  // The last gaps between two pulls of queued frames: a device may pull far less often
  // than its buffer says (a network or file sink), and one long stall, a suspended
  // machine, leaves the window after a few pulls.
  std::array<uint64_t, 16> gaps_ms{};
  size_t gaps = 0;  // gaps seen since the open
  host_audio_test_state applied = host_audio_test_state::playing;
};

namespace {
std::atomic<host_audio_test_state> g_test_state{host_audio_test_state::playing};
// A queue that has not shrunk for several of the device's pull periods, and never
// less than 100 ms: lost. Until two pulls have shown the period, a device slow to start
// or one that pulls seldom gets a second.
constexpr uint64_t kStallMinMs = 100, kStallPeriods = 4, kStallUnknownMs = 1000;
uint64_t stall_ms(const host_audio_stream& s) {
  uint64_t pull = std::max(s.period_ms, *std::max_element(s.gaps_ms.begin(), s.gaps_ms.end()));
  return std::max(s.gaps ? kStallMinMs : kStallUnknownMs, kStallPeriods * pull);
}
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
  // The granted buffer tells how long the device may go between pulls.
  SDL_AudioDeviceID dev = SDL_OpenAudioDevice(device, 0, &want, &got, SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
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
  const uint64_t rate = uint64_t(std::max(got.freq, 1));
  s->period_ms = (uint64_t(got.samples) * 1000 + rate - 1) / rate;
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
  if (taken != s->taken) {
    if (s->pulled) s->gaps_ms[s->gaps++ % s->gaps_ms.size()] = now - s->moved_ms;
    s->pulled = queued != 0;
    s->taken = taken;
    s->moved_ms = now;
  } else if (queued == 0) {
    s->pulled = false;  // pulls of an empty queue leave no trace
    s->moved_ms = now;
  } else if (now - s->moved_ms >= stall_ms(*s)) {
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
