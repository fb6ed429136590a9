// cellAudio: up to eight ports, each a ring of big-endian float blocks in guest
// memory at a fixed window, consumed one block a tick (256 frames at 48 kHz) by the
// "audio mix" thread, mixed to stereo and played through the host endpoint; without
// a device the same thread keeps the rings moving on the clock.
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "core/tsan_racy.h"
#include "core/hle.h"
#include "host/audio.h"
#include "host/thread.h"
#include "host/time.h"
#include "kernel/event.h"
#include "media/cell_audio.h"
#include "media/media_services.h"

namespace {
constexpr uint32_t kAlreadyInit = 0x80310701, kCommitFailed = 0x80310702, kNotInit = 0x80310703,
                   kBadArg = 0x80310704, kNoPort = 0x80310705, kStarted = 0x80310706, kNotOpen = 0x80310707,
                   kNotStarted = 0x80310708, kNoQueue = 0x80310709, kTagAhead = 0x8031070A;
// Port n's window starts at 0x58000000 + n * 0x200000. The largest ring, 8 channels by 32 blocks,
// takes 0x40000 bytes, so it ends well before the read index at 0x100000.
constexpr uint32_t kWindowBase = 0x58000000, kWindowSize = 0x200000, kReadIndexOffset = 0x100000;
// With 4-byte floats, 256 frames make a block of channels * 1024 bytes, the size used throughout
// for ring offsets.
constexpr uint32_t kFrames = 256;
// The codes the device failures are reported with: the endpoint is not found, the
// device was invalidated (unplugged or stopped).
constexpr unsigned long kEndpointNotFound = 0x80070490, kDeviceInvalidated = 0x88890004;

// Guarded by g_lock. ring and ring_addr are the host and guest views of the same memory. counter
// is the number of blocks consumed since the port was opened; it is not wrapped, and counter %
// blocks gives the ring position.
struct AudioPort {
  uint32_t open = 0, started = 0;
  uint64_t channels = 0, blocks = 0;
  uint8_t* ring = nullptr;
  uint32_t ring_size = 0;
  uint64_t counter = 0;
  uint32_t ring_addr = 0, read_index_addr = 0;
  uint32_t holds = 0;
};
// Holds the key, not the queue: each tick looks the queue up again, so one that has gone is simply
// passed over.
struct AudioNotifySlot {
  uint32_t in_use = 0;
  uint64_t key = 0;
};

// The lock lives for the whole process: a handler racing Quit never takes a
// destroyed one.
std::mutex g_lock;
AudioPort g_ports[8];
AudioNotifySlot g_notify[8];
// Published at the end of Init (release), read with acquire; Init and Quit run one at
// a time under the lifecycle lock.
std::atomic<bool> g_init{false};
// Taken before g_lock where both are needed.
std::mutex g_life;
// Set before the mixing thread starts and cleared after it is joined, which is why that thread
// reads it without a lock.
host_audio_stream* g_stream = nullptr;
std::atomic<bool> g_running{false};
host_thread* g_thread = nullptr;
// Time zero for cellAudioGetPortTimestamp, taken in Init.
uint64_t g_origin_us = 0;
// Counts up and is not reset by Init, so a key from an earlier session is not handed out again.
uint64_t g_next_key = 0x8000000000000001ull;
bool g_data_reported[8];
// Interleaved left and right, summed over the ports and clamped once at the end.
float g_mix[kFrames * 2];
struct audio_counters {
  uint64_t ticks, silent, dropped, underruns, holds;
} g_counts{};
// One tick at a time: the mixing thread and a caller stepping the mixer by hand
// share the mix buffer, the counters and the dump file. Taken before g_lock.
std::mutex g_tick_lock;

uint64_t err(uint32_t code) { return lv2_err(code); }
bool port_open(uint64_t p) { return p <= 7 && g_ports[p].open; }
bool initialised() { return g_init.load(std::memory_order_acquire); }
// An out address: 0 when null or outside the guest space (the address-0 answer).
uint32_t record(uint64_t ea, uint64_t size) { return ea && guest_range_ok(uint32_t(ea), size) ? uint32_t(ea) : 0; }

// Four big-endian words to host order. SSE2 has no byte shuffle: the 16-bit halves
// trade places, then the bytes inside each half.
inline __m128i swap4(const void* p) {
  __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(p));
  // Guest bytes 3F 80 00 00 (1.0f) become 00 00 3F 80 after the halves trade places, then 00 00 80
  // 3F, which a little-endian host reads as 1.0f.
  v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// Consumes block i of a started port into the mix.
void mix_block(AudioPort& p) {
  // The ring and the read index are guest memory that the title writes and polls as
  // the console's would, with no order the race checker can see.
  racy_scope guest_shared;
  // With 32 blocks, counter 35 selects block 3. The division relies on cellAudioPortOpen accepting
  // only 8, 16 or 32 blocks.
  uint32_t i = uint32_t(p.counter % p.blocks);
  uint8_t* block = p.ring + size_t(i) * p.channels * 1024;
  // cellAudioPortOpen lets only 2 or 8 channels through, so the other branch can assume eight.
  if (p.channels == 2) {
    // Interleaved stereo adds straight into the mix, four samples at a time.
    for (uint32_t k = 0; k < kFrames * 2; k += 4)
      _mm_storeu_ps(g_mix + k, _mm_add_ps(_mm_loadu_ps(g_mix + k), _mm_castsi128_ps(swap4(block + 4 * k))));
  } else {
    alignas(16) float f[kFrames * 8];
    for (uint32_t k = 0; k < kFrames * 8; k += 4)
      _mm_store_si128(reinterpret_cast<__m128i*>(f + k), swap4(block + 4 * k));
    // Folds eight channels to two: channels 2 and 3 go to both sides, 4 and 6 to the left, 5 and 7
    // to the right. Eight samples of 1.0 add 3.007 to a side, which the clamp in audio_mix_tick
    // cuts to 1.
    for (uint32_t k = 0; k < kFrames; ++k) {
      const float* s = f + 8 * k;
      float common = 0.707f * s[2] + 0.5f * s[3];
      g_mix[2 * k] += s[0] + common + 0.5f * s[4] + 0.3f * s[6];
      g_mix[2 * k + 1] += s[1] + common + 0.5f * s[5] + 0.3f * s[7];
    }
  }
  // Wiped once consumed, so a title that stops writing is heard as silence instead of the ring
  // repeating.
  std::memset(block, 0, p.channels * 1024);
  p.counter++;
  // Written after the counter moves, so the guest sees the block that will be consumed next. With
  // 32 blocks, counter 32 publishes 0.
  if (p.read_index_addr) guest_write64(p.read_index_addr, p.counter % p.blocks);
}

bool ring_has_data(const AudioPort& p) {
  racy_scope guest_shared;
  // Looks at one word in every 256 bytes, so this is a cheap hint for the log and can miss very
  // short sounds.
  for (uint32_t off = 0; off + 4 <= p.ring_size; off += 256) {
    uint32_t w;
    std::memcpy(&w, p.ring + off, 4);
    if (w & 0x7FFFFFFFu) return true;  // non-zero or NaN
  }
  return false;
}

// The diagnostics' switches, read once.
struct audio_switches {
  bool peak, rate, mute;
  const char* wav;
};
const env_cached<audio_switches> g_sw{[] {
  return audio_switches{env_set("AUDIO_PEAK"), env_set("AUDIO_RATE"), env_set("PS3_MUTE"),
                        env_nonempty("AUDIO_WAV") ? env_str("AUDIO_WAV") : nullptr};
}};
FILE* g_wav = nullptr;
// Keeps a path that cannot be opened from being tried again on every tick.
bool g_wav_tried = false;
uint32_t g_peak_ticks = 0, g_ring_mixes = 0;
uint64_t g_rate_start_ms = 0, g_rate_ticks = 0, g_rate_silent = 0, g_rate_dropped = 0;

// Runs under g_tick_lock on the clamped mix, before it goes to the device, so its output does not
// depend on how much the device accepts.
void diagnostics_after_mix() {
  const audio_switches& sw = g_sw.get();
  if (sw.peak) {
    float peak = 0;
    for (float v : g_mix) peak = std::max(peak, std::fabs(v));
    g_peak_ticks++;
    // Prints every 200th tick, about once a second, and also the audible ones among the first 39,
    // to show when sound begins.
    if (g_peak_ticks % 200 == 0 || (g_peak_ticks < 40 && peak > 0.001f))
      std::fprintf(stderr, "[audio-peak] block#%u peak=%.4f\n", g_peak_ticks, double(peak));
  }
  if (sw.wav) {
    if (!g_wav_tried) {
      g_wav_tried = true;
      g_wav = std::fopen(sw.wav, "wb");
    }
    // Raw host-order floats without a header, 2048 bytes a tick. The flush keeps the file complete
    // up to the last tick if the process dies.
    if (g_wav) std::fwrite(g_mix, sizeof g_mix, 1, g_wav), std::fflush(g_wav);
  }
}
}  // namespace

audio_clock_fn audio_clock_us = host_clock_us;

// Tells whether tick k is due. The time is worked out from k itself, so rounding does not build
// up: tick 3 is due at 16000 us, where adding 5333 three times would give 15999. A lag of up to 50
// ms is made up by ticks in quick succession; a longer one moves the base.
bool audio_clock_pace(uint64_t now_us, uint64_t* base_us, uint64_t k) {
  uint64_t due = *base_us + k * kFrames * 1000000 / 48000;
  if (now_us < due) return false;
  // Far behind (a stall): this tick is due now, with no burst of catch-up ticks.
  if (now_us - due > 50000) *base_us += now_us - due;
  return true;
}

// Mixes the started ports under g_lock, then releases it before touching the device or sending
// events, so port calls do not wait for either. g_tick_lock stays held to the end.
void audio_mix_tick() {
  std::lock_guard<std::mutex> tick(g_tick_lock);
  std::memset(g_mix, 0, sizeof g_mix);
  // One load per tick: the check may be replaced or removed meanwhile.
  const audio_hold_check_fn hold = audio_mixer_hold_check.load(std::memory_order_acquire);
  // Copied out under g_lock so that the events can be sent after its release; eight places match
  // the eight slots of g_notify.
  uint64_t keys[8];
  int nkeys = 0;
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (int n = 0; n < 8; ++n) {
      AudioPort& p = g_ports[n];
      if (!p.open) continue;
      if (!p.started) {
        // Points out, once a port, a title that fills a ring it has not started. The port is still
        // not mixed.
        if (p.ring && !g_data_reported[n] && ring_has_data(p)) {
          g_data_reported[n] = true;
          std::fprintf(stderr, "[cellAudio] port %d HAS DATA but never started -- game withheld PortStart\n", n);
        }
        continue;
      }
      if (!p.ring) continue;
      // The check can hold back a block for up to 16 ticks in a row, about 85 ms. The next tick
      // mixes it regardless and starts the count afresh, so a hold cannot stall the port for good.
      if (hold && p.blocks && p.holds <= 15 && hold(uint32_t(n), uint32_t(p.counter % p.blocks))) {
        p.holds++;
        g_counts.holds++;
        if (p.read_index_addr) {
          racy_scope guest_shared;
          // Shows the guest the block before the one held. Adding blocks first keeps the unsigned
          // sum from going below zero: counter 0 of 8 blocks gives 7.
          guest_write64(p.read_index_addr, (p.counter + p.blocks - 1) % p.blocks);
        }
        continue;
      }
      p.holds = 0;
      mix_block(p);
      // Counts mixes over all ports together. The map is drawn after mix_block, so the block just
      // consumed has already been wiped.
      if (g_sw.get().peak && ++g_ring_mixes % 400 == 0) {
        racy_scope guest_shared;
        char map[33] = {};
        uint32_t shown = uint32_t(std::min<uint64_t>(p.blocks, 32));
        for (uint32_t b = 0; b < shown; ++b) {
          const uint8_t* blk = p.ring + size_t(b) * p.channels * 1024;
          bool any = false;
          for (uint32_t off = 0; off < p.channels * 1024 && !any; off += 64) {
            uint32_t w;
            std::memcpy(&w, blk + off, 4);
            any = (w & 0x7FFFFFFFu) != 0;
          }
          map[b] = any ? '#' : '.';
        }
        std::fprintf(stderr, "[audio-ring] port %d ridx=%llu blk=%u ring=[%s]\n", n, (unsigned long long)p.counter,
                     uint32_t(p.counter % p.blocks), map);
      }
    }
    for (const AudioNotifySlot& s : g_notify)
      if (s.in_use) keys[nkeys++] = s.key;
  }
  // Only the finished sum is clamped; clamping port by port would change the result when loud
  // ports partly cancel out.
  for (float& v : g_mix) v = std::clamp(v, -1.0f, 1.0f);
  diagnostics_after_mix();
  if (g_stream) {
    // A lost stream takes nothing: the tick's frames are dropped.
    int64_t pad = host_audio_padding(g_stream);
    // With a 2880-frame buffer and 2700 frames queued, 180 fit and the other 76 of this tick are
    // dropped. The rings have moved on all the same.
    int64_t free = pad < 0 ? 0 : int64_t(host_audio_buffer_frames(g_stream)) - pad;
    uint32_t n = uint32_t(std::clamp<int64_t>(free, 0, kFrames));
    g_counts.dropped += kFrames - n;
    g_rate_dropped += kFrames - n;
    if (n) host_audio_write(g_stream, g_mix, n, g_sw.get().mute);
  }
  g_counts.ticks++;
  if (g_sw.get().rate) {
    bool silent = std::all_of(std::begin(g_mix), std::end(g_mix), [](float v) { return v == 0.0f; });
    g_rate_ticks++;
    g_rate_silent += silent;
    uint64_t now = host_tick_ms();
    if (!g_rate_start_ms) g_rate_start_ms = now;
    // Reports over windows of at least 5 seconds and then restarts the window's own sums.
    // Underruns and holds are running totals. 48000 / 256 gives the 187.5 blocks a second of real
    // time.
    if (now - g_rate_start_ms >= 5000) {
      double secs = double(now - g_rate_start_ms) / 1000.0;
      std::fprintf(stderr,
                   "[audio-rate] %.1f blocks/s (real time 187.5), silent %.1f%%, dropped %.0f frames/s, underruns "
                   "%llu, holds %llu, device buf %u\n",
                   double(g_rate_ticks) / secs, 100.0 * double(g_rate_silent) / double(g_rate_ticks),
                   double(g_rate_dropped) / secs, (unsigned long long)g_counts.underruns,
                   (unsigned long long)g_counts.holds, g_stream ? host_audio_buffer_frames(g_stream) : 0);
      g_rate_start_ms = now;
      g_rate_ticks = g_rate_silent = g_rate_dropped = 0;
    }
  }
  // Sent after the read indices are updated, so a guest thread woken by the event reads the new
  // position.
  for (int i = 0; i < nkeys; ++i)
    if (uint32_t q = lv2_event_queue_find(keys[i])) lv2_event_queue_send(q, keys[i], 0, 0, 0);
}

namespace {
// Paces the ticks by the room in the device buffer while a stream answers, and by the clock when
// there is none or its padding query fails.
void mix_thread(void*) {
  std::printf("[cellAudio] Mixing thread started\n");
  host_thread_set_priority_time_critical();
  uint64_t base = audio_clock_us(), k = 0;
  while (g_running.load(std::memory_order_acquire)) {
    bool due = false;
    if (g_stream) {
      int64_t pad = host_audio_padding(g_stream);
      int64_t free = int64_t(host_audio_buffer_frames(g_stream)) - pad;
      if (pad < 0) {
        static report_cap cap{4};
        if (cap.take())
          std::printf("[cellAudio] GetCurrentPadding failed 0x%08lX -- clock pacing\n", kDeviceInvalidated);
      } else if (free >= int64_t(kFrames)) {
        due = true;
        // The first 65 ticks, about a third of a second, are left out because the buffer is still
        // filling. After that, a buffer within 128 frames of empty counts as an underrun.
        if (k >= 65 && free + 128 >= int64_t(host_audio_buffer_frames(g_stream))) {
          std::lock_guard<std::mutex> tick(g_tick_lock);
          g_counts.underruns++;
        }
      } else if (free >= 0) {
        host_sleep_us(1000);  // no stream event: poll every 1 ms
        continue;
      }
    }
    if (!due) {
      // k also counts the ticks paced by the device, so the clock schedule carries on from the
      // same count if the stream is lost.
      if (!audio_clock_pace(audio_clock_us(), &base, k)) {
        host_sleep_us(1000);
        continue;
      }
    }
    audio_mix_tick();
    k++;
  }
  std::printf("[cellAudio] Mixing thread stopped\n");
}

// Game controllers can appear as audio outputs; they are recognised by these lower-case fragments
// anywhere in the name.
int device_choice_is_controller(const std::string& name) {
  std::string l = audio_lower(name);
  for (const char* c : {"wireless controller", "dualsense", "dualshock"})
    if (l.find(c) != std::string::npos) return 1;
  return 0;
}
}  // namespace

std::string audio_lower(const std::string& s) {
  std::string l = s;
  // The cast matters: passing a negative char to tolower is undefined, and bytes above 0x7F are
  // negative where char is signed.
  for (char& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
  return l;
}

bool audio_endpoint_is_controller(const std::string& name) { return device_choice_is_controller(name) != 0; }

// Takes the default if it fits, else the first listed name that fits, else the default after all.
// With a wish, fitting means containing it in any case; without one, not being a controller.
// Wishing for "usb" with default "Speakers" and a listed "USB Headset" picks the headset and marks
// it as chosen over the default.
audio_device_choice audio_choose_device(const std::string& default_name, const std::vector<std::string>& names,
                                        const char* wanted) {
  std::string want = wanted && *wanted ? audio_lower(wanted) : std::string();
  bool have_default = true;
  if (!want.empty() ? !default_name.empty() && audio_lower(default_name).find(want) != std::string::npos
                    : !audio_endpoint_is_controller(default_name))
    return {default_name, false, have_default};
  for (const std::string& n : names)
    if (!want.empty() ? audio_lower(n).find(want) != std::string::npos : !audio_endpoint_is_controller(n))
      return {n, n != default_name, true};
  return {default_name, false, have_default};
}

uint32_t audio_buffer_ms() {
  uint64_t ms = env_decimal("PS3_AUDIO_BUF_MS", 60);
  // A value outside 10 to 500 falls back to 60 and is not moved to the nearest limit: 5 gives 60,
  // not 10.
  return ms < 10 || ms > 500 ? 60 : uint32_t(ms);
}

// A missing device is not an error for the guest: Init still answers 0 and the thread runs on the
// clock.
uint64_t cellAudioInit(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // g_init stays false here, so the port and notify calls that check it answer kNotInit too.
  if (env_set("PS3_NO_AUDIO")) {
    std::printf("[cellAudio] PS3_NO_AUDIO -- reporting audio unavailable\n");
    return err(kNotInit);
  }
  std::printf("[cellAudio] Init()\n");
  std::lock_guard<std::mutex> life(g_life);
  if (initialised()) return err(kAlreadyInit);
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto& p : g_ports) p = AudioPort{};
    for (auto& s : g_notify) s = AudioNotifySlot{};
  }
  std::string why;
  if (!host_audio_start(&why)) {
    // No audio driver at all: no endpoint to name or open.
    std::fprintf(stderr, "[cellAudio] Failed to get default audio endpoint: 0x%08lX\n", kEndpointNotFound);
  } else {
    audio_device_choice c = audio_choose_device(host_audio_default_name(), host_audio_device_names(),
                                                env_str("PS3_AUDIO_DEVICE"));
    std::fprintf(stderr, "[cellAudio] output device: %s%s\n", c.name.empty() ? "(default)" : c.name.c_str(),
                 c.chosen_over_default ? " (chosen over the Windows default)" : "");
    // The length is passed in frames: 60 ms * 48 gives 2880. A null name stands for the default
    // endpoint.
    g_stream = host_audio_open(c.chosen_over_default ? c.name.c_str() : nullptr, audio_buffer_ms() * 48, &why);
    if (!g_stream) std::printf("[cellAudio] Failed to activate audio client: %s\n", why.c_str());
  }
  if (!g_stream) std::printf("[cellAudio] WARNING: Audio backend init failed, continuing silently\n");
  g_origin_us = audio_clock_us();
  // Must be set before the thread starts, or its loop could see false and end at once.
  g_running.store(true, std::memory_order_release);
  g_thread = host_thread_start(mix_thread, nullptr, 0, "audio mix");
  // Init still succeeds without the thread, but then the rings move only when something else calls
  // audio_mix_tick.
  if (!g_thread) {
    g_running.store(false);
    std::printf("[cellAudio] WARNING: Could not start mixing thread\n");
  }
  g_init.store(true, std::memory_order_release);
  return 0;
}
TW_HLE_MAIN(cellAudioInit, cellAudioInit);

uint64_t cellAudioQuit(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellAudio] Quit()\n");
  std::lock_guard<std::mutex> life(g_life);
  if (!initialised()) return err(kNotInit);
  // The thread polls this flag between ticks and sleeps, so it has to be cleared before the join.
  g_running.store(false, std::memory_order_release);
  // The device goes only after the thread has ended, however long that takes.
  if (g_thread) host_thread_join(g_thread);
  g_thread = nullptr;
  host_audio_close(g_stream);
  g_stream = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // The notify slots keep their keys here; the next Init clears them.
    for (auto& p : g_ports) p.open = p.started = 0, p.ring = nullptr;
  }
  // Resetting the flag lets the next session open the dump again, which replaces the earlier
  // contents.
  if (g_wav) std::fclose(g_wav), g_wav = nullptr, g_wav_tried = false;
  g_init.store(false, std::memory_order_release);
  return 0;
}
TW_HLE_MAIN(cellAudioQuit, cellAudioQuit);

uint64_t cellAudioPortOpen(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!initialised()) return err(kNotInit);
  uint32_t param = record(r3, 16), out = record(r4, 4);
  if (!param || !out) return err(kBadArg);
  uint64_t ch = guest_read64(param), blocks = guest_read64(param + 8);
  std::printf("[cellAudio] PortOpen(nChannel=%llu, nBlock=%llu)\n", (unsigned long long)ch,
              (unsigned long long)blocks);
  // mix_block relies on these limits: it knows two layouts, divides by the block count and needs
  // the ring to fit below the read index.
  if ((ch != 2 && ch != 8) || (blocks != 8 && blocks != 16 && blocks != 32)) return err(kBadArg);
  std::lock_guard<std::mutex> g(g_lock);
  int n = -1;
  for (int i = 0; i < 8 && n < 0; ++i)
    if (!g_ports[i].open) n = i;
  if (n < 0) return err(kNoPort);
  AudioPort& p = g_ports[n];
  // Resets the counter, so block tags and timestamps for a reopened port start from 0.
  p = AudioPort{};
  p.open = 1;
  p.channels = ch;
  p.blocks = blocks;
  p.ring_size = uint32_t(ch * blocks * 1024);
  uint32_t window = kWindowBase + uint32_t(n) * kWindowSize;
  // On failure the port is given back, so the next open can take the same number.
  if (!guest_commit_range(window, kWindowSize)) {
    p.open = 0;
    return err(kCommitFailed);
  }
  p.ring = guest_host_ptr(window);
  // A reopened port gets the same window, which may still hold sound from its last use.
  std::memset(p.ring, 0, p.ring_size);
  p.ring_addr = window;
  p.read_index_addr = window + kReadIndexOffset;
  guest_write64(p.read_index_addr, 0);
  guest_write32(out, uint32_t(n));
  return 0;
}
TW_HLE_MAIN(cellAudioPortOpen, cellAudioPortOpen);

namespace {
// Close, start and stop: logged first, then the state checks.
uint64_t port_change(const char* what, uint64_t port, int op) {
  std::printf("[cellAudio] %s(port=%u)\n", what, uint32_t(port));
  if (!initialised()) return err(kNotInit);
  std::lock_guard<std::mutex> g(g_lock);
  if (!port_open(port)) return err(kNotOpen);
  AudioPort& p = g_ports[port];
  if (op == 0) {
    p.ring = nullptr;  // the ring window stays committed
    p.open = p.started = 0;
  } else if (op == 1) {
    if (p.started) return err(kStarted);
    p.started = 1;
  } else {
    if (!p.started) return err(kNotStarted);
    p.started = 0;
  }
  return 0;
}
}  // namespace

uint64_t cellAudioPortClose(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return port_change("PortClose", r3, 0);
}
TW_HLE_MAIN(cellAudioPortClose, cellAudioPortClose);
uint64_t cellAudioPortStart(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return port_change("PortStart", r3, 1);
}
TW_HLE_MAIN(cellAudioPortStart, cellAudioPortStart);
uint64_t cellAudioPortStop(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return port_change("PortStop", r3, 2);
}
TW_HLE_MAIN(cellAudioPortStop, cellAudioPortStop);

uint64_t cellAudioGetPortConfig(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  if (!initialised()) return err(kNotInit);
  std::lock_guard<std::mutex> g(g_lock);
  if (!port_open(r3)) return err(kNotOpen);
  uint32_t rec = record(r4, 32);
  if (!rec) return err(kBadArg);
  const AudioPort& p = g_ports[r3];
  guest_write32(rec, p.read_index_addr);
  // 1 means open but stopped and 2 means running. A closed port was already refused above, whereas
  // cellAudioPortGetStatus reports it as 0.
  guest_write32(rec + 4, p.started ? 2 : 1);
  guest_write64(rec + 8, p.channels);
  guest_write64(rec + 16, p.blocks);
  guest_write32(rec + 24, p.ring_size);
  guest_write32(rec + 28, p.ring_addr);
  static std::atomic<int> logged{0};
  if (logged.fetch_add(1) < 24)
    std::fprintf(stderr, "[cellAudio] GetPortConfig(port=%u) status=%s bufEA=0x%08X ridxEA=0x%08X\n", uint32_t(r3),
                 p.started ? "RUN" : "READY", p.ring_addr, p.read_index_addr);
  return 0;
}
TW_HLE_MAIN(cellAudioGetPortConfig, cellAudioGetPortConfig);

uint64_t cellAudioPortGetStatus(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  if (!initialised()) return err(kNotInit);
  uint32_t out = record(r4, 4);
  // Only a number out of range is an error here; a closed port is a valid question.
  if (r3 > 7 || !out) return err(kBadArg);
  std::lock_guard<std::mutex> g(g_lock);
  const AudioPort& p = g_ports[r3];
  guest_write32(out, p.open ? (p.started ? 2 : 1) : 0);
  return 0;
}
TW_HLE_MAIN(cellAudioPortGetStatus, cellAudioPortGetStatus);

uint64_t cellAudioGetPortBlockTag(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  if (!initialised()) return err(kNotInit);
  if (r3 > 7) return err(kBadArg);
  std::lock_guard<std::mutex> g(g_lock);
  const AudioPort& p = g_ports[r3];
  if (!p.open) return err(kNotOpen);
  uint32_t out = record(r5, 8);
  if (!out || r4 >= p.blocks) return err(kBadArg);
  uint64_t c = p.counter, b = p.blocks, i = c % b, n = r4;
  // The tag is the counter value at which ring block n is next consumed. With counter 35 and 8
  // blocks, the current block is 3: block 3 gives 35, block 5 gives 37, and block 1, already
  // passed, gives 41 in the next turn.
  guest_write64(out, n >= i ? c - i + n : c - i + n + b);
  return 0;
}
TW_HLE_MAIN(cellAudioGetPortBlockTag, cellAudioGetPortBlockTag);

uint64_t cellAudioGetPortTimestamp(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  if (!initialised()) return err(kNotInit);
  if (r3 > 7) return err(kBadArg);
  std::lock_guard<std::mutex> g(g_lock);
  const AudioPort& p = g_ports[r3];
  if (!p.open) return err(kNotOpen);
  uint32_t out = record(r5, 8);
  if (!out) return err(kBadArg);
  // The tag may equal the counter, the block about to be consumed, but not lie beyond it.
  if (r4 > p.counter) return err(kTagAhead);
  // 256000000 is 256 frames times a million microseconds, so tag 3 lies 16000 us after the origin.
  guest_write64(out, g_origin_us + r4 * 256000000ull / 48000);
  return 0;
}
TW_HLE_MAIN(cellAudioGetPortTimestamp, cellAudioGetPortTimestamp);

uint64_t cellAudioCreateNotifyEventQueue(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
  std::printf("[cellAudio] CreateNotifyEventQueue(id_ea=0x%08X key_ea=0x%08X)\n", uint32_t(r3), uint32_t(r4));
  if (!initialised()) return err(kNotInit);
  uint32_t id_out = record(r3, 4), key_out = record(r4, 8);
  // Both addresses are checked before a key is used up or a queue created.
  if (!id_out || !key_out) return err(kBadArg);
  uint64_t key = g_next_key++;
  uint32_t q = lv2_event_queue_create_direct(key, 8);
  if (!q) return err(kNoQueue);
  {
    // Taken only for the slot table; the queue is created before it and the guest words are
    // written after it.
    std::lock_guard<std::mutex> g(g_lock);
    AudioNotifySlot* s = std::find_if(std::begin(g_notify), std::end(g_notify), [](auto& n) { return !n.in_use; });
    if (s == std::end(g_notify)) return err(kBadArg);  // the queue stays created
    *s = {1, key};
  }
  guest_write32(id_out, q);
  guest_write64(key_out, key);
  std::printf("[cellAudio] CreateNotifyEventQueue -> id=%u key=0x%llX\n", q, (unsigned long long)key);
  return 0;
}
TW_HLE_MAIN(cellAudioCreateNotifyEventQueue, cellAudioCreateNotifyEventQueue);

uint64_t cellAudioSetNotifyEventQueue(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  std::printf("[cellAudio] SetNotifyEventQueue(key=0x%llX)\n", (unsigned long long)r3);
  if (!initialised()) return err(kNotInit);
  std::lock_guard<std::mutex> g(g_lock);
  // The key is stored without looking for its queue. Registering one key twice fills two slots,
  // and its queue then gets two events a tick.
  for (auto& s : g_notify)
    if (!s.in_use) {
      s = {1, r3};
      return 0;
    }
  return err(kBadArg);
}
TW_HLE_MAIN(cellAudioSetNotifyEventQueue, cellAudioSetNotifyEventQueue);

uint64_t cellAudioRemoveNotifyEventQueue(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
  std::printf("[cellAudio] RemoveNotifyEventQueue(key=0x%llX)\n", (unsigned long long)r3);
  if (!initialised()) return err(kNotInit);
  std::lock_guard<std::mutex> g(g_lock);
  // Frees the first slot with this key and leaves the queue itself in place. A key registered
  // twice needs two calls.
  for (auto& s : g_notify)
    if (s.in_use && s.key == r3) {
      s = AudioNotifySlot{};
      return 0;
    }
  return err(kBadArg);
}
TW_HLE_MAIN(cellAudioRemoveNotifyEventQueue, cellAudioRemoveNotifyEventQueue);

uint64_t cellAudioSetPersonalDevice(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  std::printf("[cellAudio] SetPersonalDevice(stream=%d, device=%d) - stub\n", int32_t(r3), int32_t(r4));
  return 0;
}
TW_HLE_MAIN(cellAudioSetPersonalDevice, cellAudioSetPersonalDevice);
uint64_t cellAudioUnsetPersonalDevice(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  std::printf("[cellAudio] UnsetPersonalDevice(stream=%d) - stub\n", int32_t(r3));
  return 0;
}
TW_HLE_MAIN(cellAudioUnsetPersonalDevice, cellAudioUnsetPersonalDevice);

// As a guest row it would install a guest value as host code: it answers and installs nothing.
uint64_t cellAudio_set_starve_check_row(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
  return 0;
}
TW_HLE_MAIN(cellAudio_set_starve_check, cellAudio_set_starve_check_row);

void audio_reset_for_tests() {
  // Same lock order as audio_mix_tick; the reverse could deadlock with a running tick. Ports and
  // notify slots are left as they are.
  std::lock_guard<std::mutex> tick(g_tick_lock);
  std::lock_guard<std::mutex> g(g_lock);
  std::memset(g_data_reported, 0, sizeof g_data_reported);
  g_counts = {};
}

uint64_t audio_ticks() {
  // Waits for a tick in progress, so the number covers whole ticks with their events sent.
  std::lock_guard<std::mutex> tick(g_tick_lock);
  return g_counts.ticks;
}
