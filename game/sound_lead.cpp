// The sound ring's lead and the mixer's hold: the hook on the game's sound update
// raises the game's lead once per sound object it sees, and the hold check lets the
// mixer wait while the block it would read is the one the game writes next. The
// probe variant of the hook measures the sound update.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/guest_mem.h"
#include "core/tsan_racy.h"
#include "game/game_services.h"
#include "host/time.h"

uint32_t sound_ring_lead_blocks = 7;

namespace {
constexpr uint32_t kSoundUpdate = 0x0071EB88;
constexpr uint32_t kLead = 0x2008, kNextWrite = 0x200C, kPort = 0x2010;
// Written by the game thread, read by the mixing thread: a stale value only makes
// one decision against the previous object.
std::atomic<uint32_t> g_sound_object{0};

bool object_readable(uint32_t obj) { return guest_range_ok(obj, kPort + 4) && guest_is_committed(obj + kLead, 12); }
uint32_t word(uint32_t obj, uint32_t off) { return guest_read32(obj + off); }
}  // namespace

void sound_ring_lead(uint32_t object) {
  if (!object || object == g_sound_object.load(std::memory_order_relaxed)) return;
  g_sound_object.store(object, std::memory_order_relaxed);
  if (!object_readable(object)) return;
  uint32_t lead = word(object, kLead), target = sound_ring_lead_blocks;
  // Only targets 3..7 can take effect.
  if (target == 0 || lead < 2 || lead >= target || target >= 8) return;
  guest_write32(object + kLead, target);
  std::fprintf(stderr, "[vesk] sound ring lead %u -> %u blocks (obj 0x%08X)\n", lead, target, object);
}

uint32_t audio_hold_check(uint32_t port, uint32_t block) {
  uint32_t obj = g_sound_object.load(std::memory_order_relaxed);
  if (!obj || !object_readable(obj)) return 0;
  // The game writes these words while the mixer reads them: a torn read costs or
  // saves one mixing pass.
  racy_scope racy;
  if (word(obj, kPort) != port || word(obj, kLead) < 2) return 0;
  return word(obj, kNextWrite) == block ? 1 : 0;
}

void sound_update_hook(ppu_context* ctx) {
  sound_ring_lead(uint32_t(ctx->gpr[3]));
  game_hook_call(kSoundUpdate, ctx);
}

namespace {
struct probe_stats {
  uint32_t calls = 0, samples = 0, ring_writes = 0, cycles = 0;
  float peak = 0;
  uint64_t cycle_sum = 0, cycle_max = 0, last_call = 0, cycle_start = 0, report = 0;
} g_probe;

float peak_of(uint32_t channels, uint32_t samples, uint32_t array) {
  float peak = 0;
  uint32_t n = std::max<uint32_t>(1, std::min<uint32_t>(samples, 4096));
  for (uint32_t c = 0; c < std::min<uint32_t>(channels, 8); ++c) {
    uint32_t entry = array + 4 * c;
    if (!guest_range_ok(entry, 4) || !guest_is_committed(entry, 4)) break;
    uint32_t buf = guest_read32(entry);
    if (!buf || !guest_range_ok(buf, uint64_t(n) * 4) || !guest_is_committed(buf, uint64_t(n) * 4)) continue;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t bits = guest_read32(buf + 4 * i);
      float v;
      std::memcpy(&v, &bits, 4);
      float m = std::fabs(v);
      if (m < 1000000.0f && m > peak) peak = m;
    }
  }
  return peak;
}
}  // namespace

void audio_probe_hook(ppu_context* ctx) {
  uint32_t obj = uint32_t(ctx->gpr[3]), channels = uint32_t(ctx->gpr[4]), samples = uint32_t(ctx->gpr[5]);
  uint32_t array = uint32_t(ctx->gpr[6]), lr = uint32_t(ctx->lr), tid = uint32_t(ctx->tid);
  float peak = peak_of(channels, samples, array);
  sound_ring_lead(obj);
  bool readable = object_readable(obj);
  uint32_t before = readable ? word(obj, kNextWrite) : 0;
  game_hook_call(kSoundUpdate, ctx);
  uint32_t after = readable ? word(obj, kNextWrite) : 0;
  probe_stats& p = g_probe;
  p.calls++;
  p.samples += samples;
  if (after != before) p.ring_writes++;
  p.peak = std::max(p.peak, peak);
  uint64_t now = host_clock_us();
  if (now - p.last_call > 3000) {
    if (p.cycle_start) {
      uint64_t len = now - p.cycle_start;
      p.cycle_sum += len;
      p.cycle_max = std::max(p.cycle_max, len);
      p.cycles++;
    }
    p.cycle_start = now;
  }
  p.last_call = now;
  if (!p.report) p.report = now;
  if (now - p.report < 1000000) return;
  std::fprintf(stderr,
               "[audio-probe] calls=%u samples=%u nch=%u peak_in=%.4f ring_writes=%u w=%u lead=%u cycles=%u "
               "avg=%.1fms max=%.1fms lr=0x%08X tid=%u\n",
               p.calls, p.samples, channels, double(p.peak), p.ring_writes, after, readable ? word(obj, kLead) : 0,
               p.cycles, p.cycles ? double(p.cycle_sum) / 1000.0 / p.cycles : 0.0, double(p.cycle_max) / 1000.0, lr,
               tid);
  p.calls = p.samples = p.ring_writes = p.cycles = 0;
  p.peak = 0;
  p.cycle_sum = p.cycle_max = 0;
  p.report = now;
}
