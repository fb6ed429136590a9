// 60 Hz logic: the patch points that halve the tick and hold the match at 30 Hz,
// and the animation times moved half a step ahead on the ticks between two match
// updates. Inert unless VESK_LOGIC60 is "1".
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "core/guest_mem.h"
#include "game/game_services.h"
#include "game/logic60.h"
#include "game/patch_points.h"

// With the match held at 30 Hz, the parity of logicTickCount parts the ticks that update it from
// those between. On an even tick match_tick_begin changes the match object until
// match_tick_restore puts it back, and anim60_time only records the times it is given. On an odd
// tick match_tick_skip holds the match, and anim60_time moves a steadily advancing time half a
// step on. The two counters tell how many times were moved or left.
uint32_t logicTickCount = 0;
uint64_t anim60Ahead = 0, anim60Left = 0;

namespace {
const env_cached<uint32_t> g_logic_rate{[] {
  uint32_t on = env_begins("VESK_LOGIC60", '1') ? 1 : 0;
  std::fprintf(stderr, "[vesk] logic rate: %s\n", on ? "60 ticks/s (VESK_LOGIC60)" : "30 ticks/s");
  return on;
}};
const env_cached<uint32_t> g_match30{[] {
  if (!g_logic_rate.get()) return 0u;
  uint32_t on = env_begins("VESK_LOGIC60_MATCH30", '0') ? 0 : 1;
  std::fprintf(stderr, "[vesk] match simulation: %s\n",
               on ? "30 Hz, every other tick (VESK_LOGIC60_MATCH30=0 = every tick)" : "every tick");
  return on;
}};
// Off too when the match runs on every tick, since no tick then lies between two updates.
const env_cached<uint32_t> g_anim_mode{[] {
  if (!g_logic_rate.get()) return 0u;
  uint32_t on = env_begins("VESK_LOGIC60_MATCH30", '0') ? 0 : env_begins("VESK_ANIM60", '0') ? 0 : 1;
  std::fprintf(stderr, "[anim60] player animation time between match ticks: %s\n",
               on ? "half a step ahead (VESK_ANIM60=0 = as the match tick left it)"
                  : "as the match tick left it (VESK_ANIM60=0)");
  return on;
}};
const env_cached_flag g_odd_keys{"VESK_ANIM60_GK", 1};

// h holds the last three recorded times, oldest first; key 0 marks a free slot.
struct anim60_slot {
  uint32_t key, tick;
  float h[3], pending;
  uint8_t count, has_pending;
};
anim60_slot g_table[256];

constexpr uint32_t kMatchPtr = 0x00E93E70;
constexpr uint32_t kSavedOffsets[8] = {0x150, 0x154, 0x160, 0x16C, 0x164, 0x170, 0x168, 0x174};
struct match_tick_save {
  uint32_t object;
  uint32_t state;
  uint32_t words[8];
} g_save;

float fload(uint32_t ea) {
  uint32_t b = guest_read32(ea);
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
void fstore(uint32_t ea, float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  guest_write32(ea, b);
}
void shift(float* h, uint8_t* count, uint8_t* pending_flag, float pending) {
  h[0] = h[1];
  h[1] = h[2];
  h[2] = pending;
  if (*count <= 2) ++*count;
  *pending_flag = 0;
}
}  // namespace

uint32_t logic_rate() { return g_logic_rate.get(); }
uint32_t anim60_mode() { return g_anim_mode.get(); }

uint32_t match_tick_skip() { return g_match30.get() ? (logicTickCount & 1) : 0; }

// Takes effect only when the word at +0xC0 is 1. g_save.object is cleared first, so a restore
// after a begin that changed nothing does nothing.
void match_tick_begin() {
  g_save.object = 0;
  if (!logic_rate() || !guestRangeReadable(kMatchPtr, 4)) return;
  uint32_t obj = guest_read32(kMatchPtr);
  if (!obj || !guestRangeReadable(obj + 0xC0, 0x184 - 0xC0)) return;
  if (guest_read32(obj + 0xC0) != 1) return;
  g_save.object = obj;
  g_save.state = 1;
  for (int i = 0; i < 8; ++i) g_save.words[i] = guest_read32(obj + kSavedOffsets[i]);
  guest_write32(obj + 0xC0, 2);
  fstore(obj + 0x150, fload(obj + 0x150) * 2.0f);
  fstore(obj + 0x154, fload(obj + 0x154) * 2.0f);
  for (int i = 0; i < 3; ++i) {
    float v = fload(obj + 0x178 + 4 * i);
    fstore(obj + 0x160 + 4 * i, v);
    fstore(obj + 0x16C + 4 * i, v * v);
  }
}

void match_tick_restore() {
  uint32_t obj = g_save.object;
  g_save.object = 0;
  if (!obj || !guestRangeReadable(obj + 0xC0, 0x184 - 0xC0)) return;
  guest_write32(obj + 0xC0, g_save.state);
  for (int i = 0; i < 8; ++i) guest_write32(obj + kSavedOffsets[i], g_save.words[i]);
}

void anim60_time(uint32_t key, double* value) {
  if (!anim60_mode()) return;
  if ((key & 1) && !g_odd_keys.get()) return;
  float d = float(*value);
  anim60_slot* s = nullptr;
  // Linear probing from bits 4 to 11 of the key: 0x1230 starts at slot 0x23. Slots are never
  // freed, so once all 256 are taken a new key finds none and its time stays as it is.
  for (uint32_t n = 0, i = (key >> 4) & 0xFF; n < 256; ++n, i = (i + 1) & 0xFF) {
    anim60_slot& c = g_table[i];
    if (c.key == key) {
      s = &c;
      break;
    }
    if (c.key == 0) {
      c = anim60_slot{};
      c.key = key;
      s = &c;
      break;
    }
  }
  if (!s) return;
  uint32_t t = logicTickCount;
  // Even tick: the time stays pending until a later tick, so of several calls in one tick the last
  // one counts.
  if (!(t & 1)) {
    if (s->has_pending && s->tick != t) shift(s->h, &s->count, &s->has_pending, s->pending);
    s->pending = d;
    s->has_pending = 1;
    s->tick = t;
    return;
  }
  if (s->has_pending) shift(s->h, &s->count, &s->has_pending, s->pending);
  // NaN compares unequal: a time that is not a number is left alone here.
  if (s->count < 3 || !(d == s->h[2])) {
    anim60Left++;
    return;
  }
  float prev = s->h[1] - s->h[0], step = s->h[2] - s->h[1];
  // Only forward, fairly even motion is extended. Steps of 1 then 2 pass, as their difference 1 is
  // not above half of 2; steps of 1 then 3 do not, as 2 is above 1.5. Times 1, 2, 3 give 3.5.
  if (!(prev > 0) || !(step > 0) || std::fabs(step - prev) > 0.5f * std::fmax(step, prev)) {
    anim60Left++;
    return;
  }
  *value = double(s->h[2] + 0.5f * step);
  anim60Ahead++;
}

void anim60_time_ctx(ppu_context* ctx, uint32_t key) { anim60_time(key, &ctx->fpr[1]); }

void patch_nop(uint32_t) {}
