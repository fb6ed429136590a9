// The drawn ball: moved half a step ahead on the ticks between match updates (with
// the 60 Hz logic) and a short hop of a resting ball spread over the next frames
// instead of drawn as a jump; a diagnostic dump around high balls.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/ppu_context.h"
#include "game/logic60.h"
#include "game/patch_points.h"

namespace {
struct vec3 {
  float x = 0, y = 0, z = 0;
};
vec3 operator-(vec3 a, vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
vec3 operator+(vec3 a, vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
vec3 operator*(vec3 a, float k) { return {a.x * k, a.y * k, a.z * k}; }
float length(vec3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }
bool same(vec3 a, vec3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

const env_cached_flag g_ball60{"VESK_BALL60", 2};
const env_cached<int> g_mode{[] {
  const char* v = env_str("VESK_BALL_SMOOTH");
  // Unset or unknown text means mode 1; a leading 0 means mode 0, and only the exact word long
  // gives mode 2.
  int mode = v && v[0] == '0' ? 0 : v && std::strcmp(v, "long") == 0 ? 2 : 1;
  static const char* const kText[3] = {
      "as the game draws them", "over one match tick (VESK_BALL_SMOOTH=long = the long glide, 0 = as the game draws them)",
      "long glide (VESK_BALL_SMOOTH=long)"};
  std::fprintf(stderr, "[ball] hops of the drawn ball: %s\n", kText[mode]);
  return mode;
}};
const env_cached_flag g_debug{"VESK_BALL_DEBUG", 1};
// gate names the file created when a dump window opens and removed when it closes; without it
// nothing is dumped. A ball above height opens a window.
struct dump_switches {
  const char* gate;
  float height;
  uint32_t slow;
};
const env_cached<dump_switches> g_dump{[] {
  dump_switches d{nullptr, 2.5f, 0};
  if (env_nonempty("VESK_BALL_DUMP_GATE")) d.gate = env_str("VESK_BALL_DUMP_GATE");
  if (const char* y = env_str("VESK_BALL_DUMP_Y")) d.height = float(std::atof(y));
  // A negative slow value would all but stop the vblank beat: it reads as 0.
  if (const char* s = env_str("VESK_BALL_DUMP_SLOW")) d.slow = uint32_t(std::max(0, std::atoi(s)));
  return d;
}};

// Even-tick positions of one object. h runs from oldest to newest, count stops at 3, and pending
// waits until shift moves it into h. Key 0 marks a free slot.
struct ball_slot {
  uint32_t key, tick;
  vec3 h[3], pending;
  uint8_t count, has_pending;
};
ball_slot g_table[8];

struct glide_state {
  uint32_t object = 0;
  vec3 last_raw, last_drawn, offset;
  float decay = 0;
  int frames_left = 0;
  uint32_t still = 0;
  bool active = false;
} g_glide;

ball_counters g_counters{};
uint32_t g_debug_lines = 0, g_debug_tick = 0xFFFFFFFFu;
struct dump_state {
  uint32_t frame = 0, window_end = 0, windows = 0;
} g_dump_state;
std::atomic<uint32_t> g_slow{0};

// Linear probing over all eight slots from bits 4 to 6 of the key, as s ^ 4 equals s + 4 modulo 8:
// key 0x50 tries 5, 6, 7, 0, 1, 2, 3, 4. Slots are not freed, so a ninth key gets null and skips
// stage 1.
ball_slot* slot_of(uint32_t key) {
  uint32_t s = (key >> 4) & 7, t = s ^ 4;
  const uint32_t order[8] = {s, s + 1, s + 2, s + 3, t, t + 1, t + 2, s + 7};
  for (uint32_t o : order) {
    ball_slot& c = g_table[o & 7];
    if (c.key == key) return &c;
    if (c.key == 0) {
      c = ball_slot{};
      c.key = key;
      return &c;
    }
  }
  return nullptr;
}
void shift(ball_slot* s) {
  s->h[0] = s->h[1];
  s->h[1] = s->h[2];
  s->h[2] = s->pending;
  if (s->count <= 2) s->count++;
  s->has_pending = 0;
}

// The guest register holds big-endian floats, so each word is swapped as an integer. The fourth
// word is not read, and put_v29 leaves it alone.
vec3 get_v29(const ppu_context* ctx) {
  vec3 v;
  float* f[3] = {&v.x, &v.y, &v.z};
  for (int i = 0; i < 3; ++i) {
    uint32_t b;
    std::memcpy(&b, &ctx->vr[29][4 * i], 4);
    b = __builtin_bswap32(b);
    std::memcpy(f[i], &b, 4);
  }
  return v;
}
void put_v29(ppu_context* ctx, vec3 v) {
  const float f[3] = {v.x, v.y, v.z};
  for (int i = 0; i < 3; ++i) {
    uint32_t b;
    std::memcpy(&b, &f[i], 4);
    b = __builtin_bswap32(b);
    std::memcpy(&ctx->vr[29][4 * i], &b, 4);
  }
}

enum class result { kept, ahead, glide };

// Stage 1: half a step ahead on an odd tick when the last three match updates moved
// the ball steadily.
result stage_ahead(uint32_t key, vec3 raw, vec3* drawn) {
  ball_slot* s = slot_of(key);
  if (!s) return result::kept;
  uint32_t t = logicTickCount;
  if (!(t & 1)) {
    // Commits a position left from an earlier tick when no odd-tick call did so. A repeated call
    // on the same tick only replaces pending, so it does not count as a step.
    if (s->has_pending && s->tick != t) shift(s);
    s->pending = raw;
    s->has_pending = 1;
    s->tick = t;
    return result::kept;
  }
  if (s->has_pending) shift(s);
  // An input that differs from the newest committed position has already moved, so it is drawn as
  // it is.
  if (s->count < 3 || !same(raw, s->h[2])) {
    g_counters.left++;
    return result::kept;
  }
  vec3 d2 = s->h[2] - s->h[1], d1 = s->h[1] - s->h[0];
  float step = length(d2), prev = length(d1), change = length(d2 - d1);
  // Rejects a still ball, steps over 20 and sharp changes. With x at 0, 1 and 2.2 the step is 1.2
  // and the change 0.2, under the limit of 0.65, so the ball is drawn at 2.8.
  bool steady = step > 0.0001f && step <= 20.0f && change <= 0.5f * std::max(step, prev) + 0.05f;
  if (g_debug.get() && matchTickCount >= 1200 && g_debug_lines < 80 && t != g_debug_tick) {
    g_debug_lines++;
    g_debug_tick = t;
    std::fprintf(stderr, "[ball-dbg] tick %u step %.3f prev step %.3f change %.3f%s\n", t, double(step), double(prev),
                 double(change), steady ? " -> ahead" : step > 0.0001f ? " (not steady)" : " (still)");
  }
  if (!steady) {
    g_counters.left++;
    return result::kept;
  }
  *drawn = s->h[2] + d2 * 0.5f;
  // Half a step down must not sink the ball through y 0: from 0.2 with a step of -0.8 it would
  // reach -0.2 and is drawn at 0. A ball already below 0 goes no lower than it is.
  drawn->y = std::max(drawn->y, std::min(s->h[2].y, 0.0f));
  g_counters.ahead++;
  return result::ahead;
}

// Stage 2: a hop of a resting ball glided over the next frames.
bool stage_glide(uint32_t key, vec3 raw, vec3* drawn, int mode) {
  // One state serves all objects, so a change of key drops the running glide and starts over from
  // the new position.
  glide_state& g = g_glide;
  bool anim = anim60_mode() != 0;
  uint32_t d = anim ? 4 : 2;
  bool glided = false;
  if (g.object != key) {
    g.offset = {};
    g.decay = 0;
    g.frames_left = 0;
    g.active = false;
    g.object = key;
    g.last_raw = raw;
  } else {
    float r = length(raw - g.last_raw);
    if (r == 0) {
      g.still = std::min<uint32_t>(g.still + 1, 100000);
    } else {
      // A move over 15 ends the glide and is drawn as a jump. A glide starts only on a move over 1
      // that lands at y 0 after at least d unchanged calls.
      if (r > 15) {
        g.active = false;
      } else if (r > 1 && raw.y == 0 && g.still >= d) {
        if (mode == 2) {
          // Leaves a tenth of the offset after n calls: with anim set, still at 5 gives n = 6 and
          // a decay of about 0.68.
          uint32_t n = std::min<uint32_t>(std::max(g.still + 1, d), anim ? 12 : 6);
          g.decay = std::pow(0.1f, 1.0f / float(n));
        } else {
          g.decay = 0.5f;
          g.frames_left = 1;
        }
        // Starts from where the ball was last drawn. In mode 1 a hop from x 0 to 4 gives an offset
        // of -4, halved at once to draw 2, and the next call draws 4.
        g.offset = g.last_drawn - *drawn;
        g.active = true;
      } else if (mode == 2 && g.active && g.decay > 0.7f) {
        // The ball moved again during a slow glide, so the rest of the offset fades faster.
        g.decay = 0.7f;
      }
      g.still = 0;
      g.last_raw = raw;
    }
    bool go = false;
    if (g.active) {
      if (mode == 1) {
        if (g.frames_left <= 0) {
          g.active = false;
        } else {
          g.frames_left--;
          g.offset = g.offset * g.decay;
          go = true;
        }
      } else {
        g.offset = g.offset * g.decay;
        float o = g.offset.x * g.offset.x + g.offset.y * g.offset.y + g.offset.z * g.offset.z;
        if (o < 0.0001f) g.active = false;
        else go = true;
      }
    }
    if (go) {
      drawn->x += g.offset.x;
      drawn->y = std::max(std::min(drawn->y, 0.0f), drawn->y + g.offset.y);
      drawn->z += g.offset.z;
      g_counters.glide_calls++;
      double behind = length(*drawn - raw);
      g_counters.behind_sum += behind;
      g_counters.behind_max = std::max(g_counters.behind_max, behind);
      glided = true;
    }
  }
  // Stored on every path, including a change of object, because the next hop measures its offset
  // from here.
  g.last_drawn = *drawn;
  return glided;
}

void dump(vec3 raw, vec3 drawn, result r) {
  const dump_switches& sw = g_dump.get();
  if (!sw.gate) return;
  dump_state& d = g_dump_state;
  d.frame++;
  // At most six windows open per run, each lasting until 120 calls after the one that opened it.
  if (!d.window_end && d.windows <= 5 && raw.y > sw.height) {
    if (FILE* f = std::fopen(sw.gate, "w")) std::fclose(f);
    d.window_end = d.frame + 120;
    d.windows++;
    g_slow.store(sw.slow, std::memory_order_relaxed);
    std::fprintf(stderr, "[ball-hi] window %d opens at tick %u\n", int(d.windows), logicTickCount);
  }
  if (!d.window_end) return;
  std::fprintf(stderr, "[ball-hi] tick %u par %u pos %.2f %.2f %.2f%s drawn %.2f %.2f %.2f\n", d.frame,
               logicTickCount & 1, double(raw.x), double(raw.y), double(raw.z),
               r == result::glide ? " glide" : r == result::ahead ? " ahead" : " kept ", double(drawn.x),
               double(drawn.y), double(drawn.z));
  if (d.frame >= d.window_end) {
    std::remove(sw.gate);
    d.window_end = 0;
    g_slow.store(0, std::memory_order_relaxed);
  }
}
}  // namespace

// The glide adds its offset to the position stage 1 chose, so it runs second. The register is
// written only when a stage moved the ball, and otherwise keeps the guest's own bits.
void ball_smooth(ppu_context* ctx) {
  uint32_t key = uint32_t(ctx->gpr[31]);
  vec3 raw = get_v29(ctx), drawn = raw;
  result r = result::kept;
  if (g_ball60.get() && anim60_mode()) r = stage_ahead(key, raw, &drawn);
  int mode = g_mode.get();
  if (mode != 0 && (anim60_mode() || mode == 2) && stage_glide(key, raw, &drawn, mode)) r = result::glide;
  dump(raw, drawn, r);
  if (r != result::kept) put_v29(ctx, drawn);
}

// Reading clears the counters, so each result covers the time since the last call.
ball_counters ball_counters_take() {
  ball_counters c = g_counters;
  g_counters = ball_counters{};
  return c;
}

uint32_t ball_dump_slow_factor_now() { return g_slow.load(std::memory_order_relaxed); }
