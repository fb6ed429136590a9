// The recording's tracked-draw switches.
#include "render_legacy/draw_tracking.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/report.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/replay_probes.h"

namespace {

LegacyState& S = g_legacy;

const env_cached<uint32_t> kDuckTex{[] { return uint32_t(env_hex("RSX_DBG_VTX", 0)); }};
const env_cached<uint32_t> kMvpBase{[] { return env_u32("MVP_BASE", 256); }};
const env_cached<uint32_t> kTrack{[] { return env_u32("RSX_DBG_TRACK", 0); }};
// RSX_DBG_PICK: a draw's first index, or -2 for any draw.
const env_cached<long long> kPick{[] {
  const char* v = env_str("RSX_DBG_PICK");
  // The whole string must be a decimal number: "12" picks 12, while "12x" or an empty value falls
  // back to -2, any draw.
  if (!v || !*v) return -2LL;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return *end ? -2LL : n;
}};

// A scale of 0 turns the move off, and the shift then has no effect either.
struct Reshape {
  double scale = 0;
  bool recenter = false;
  double shift_x = 0, shift_y = 0;
};
const env_cached<Reshape> kReshape{[] {
  Reshape r;
  if (const char* v = env_str("RSX_DBG_SCALE")) r.scale = std::strtod(v, nullptr);
  r.recenter = env_u32("RSX_DBG_RECENTER", 0) != 0;
  if (const char* v = env_str("RSX_DBG_SHIFT")) {
    double x = 0, y = 0;
    // Both numbers are required; "3" alone leaves the shift at zero, while "3,-2" sets both.
    if (std::sscanf(v, "%lf,%lf", &x, &y) == 2) r.shift_x = x, r.shift_y = y;
  }
  return r;
}};

// The centre of the first reshaped draw (each draw's own with RSX_DBG_RECENTER).
struct Centre {
  bool set;
  double x, y;
};
// Lives across draws and frames until legacy_draw_tracking_reset, so without recentring all moved
// draws share one origin and keep their positions relative to each other.
Centre g_centre{};

inline float* position_at(uint8_t* slot) { return reinterpret_cast<float*>(slot); }

// The mean of attribute 0 over the draw's vertices.
void mean_position(const LegacyDrawVertices& v, double out[4]) {
  // The zeros are also the result for an empty draw, which returns before the division by n.
  out[0] = out[1] = out[2] = out[3] = 0;
  if (v.n == 0) return;
  for (uint32_t i = 0; i < v.n; i++) {
    // With indices, a vertex used by several triangles counts once per use, so the mean is
    // weighted by use.
    const uint8_t* slot = v.slots + size_t(v.indices ? v.indices[i] : i) * kLegacyVpVertex;
    float p[4];
    std::memcpy(p, slot, sizeof p);
    for (int k = 0; k < 4; k++) out[k] += double(p[k]);
  }
  for (int k = 0; k < 4; k++) out[k] /= v.n;
}

// The position the four rows from transform constant MVP_BASE give; false (and the
// untransformed xy) when those rows lie past the 512 constants.
bool mvp_position(const RsxState* s, const double p[4], double ndc[2]) {
  uint32_t base = kMvpBase.get();
  ndc[0] = p[0], ndc[1] = p[1];
  // Four rows are needed, so 508 is the highest base accepted (rows 508 to 511). Comparing base
  // itself avoids an unsigned overflow in base + 3.
  if (!s || base > 512 - 4) return false;
  double clip[4];
  for (uint32_t r = 0; r < 4; r++) {
    // The constants are stored as raw 32-bit words, so each is reinterpreted as a float; every
    // clip component is one row's dot product with p.
    const uint32_t* row = s->transform_constants[base + r];
    clip[r] = 0;
    for (uint32_t c = 0; c < 4; c++) clip[r] += double(__builtin_bit_cast(float, row[c])) * p[c];
  }
  // A zero or non-finite w is replaced by 1, so the division gives the clip coordinates unchanged.
  double w = clip[3] != 0 && std::isfinite(clip[3]) ? clip[3] : 1.0;
  ndc[0] = clip[0] / w;
  ndc[1] = clip[1] / w;
  return true;
}

}  // namespace

uint32_t legacy_dbg_vtx_offset() { return kDuckTex.get(); }

bool legacy_dbg_track_on() { return kTrack.get() != 0; }

bool legacy_dbg_vtx_draw() {
  uint32_t offset = kDuckTex.get();
  return offset != 0 && S.tex_units[0].offset == offset;
}

// Rewrites x and y in place and leaves z and w alone. With scale 2, centre 10 and shift 5, an x of
// 13 becomes (13 - 10) x 2 + 5 = 11. The negated comparison also turns away a NaN scale.
void legacy_dbg_vtx_transform(uint8_t* slots, uint32_t n) {
  const Reshape& r = kReshape.get();
  if (!(r.scale > 0) || n == 0 || !legacy_dbg_vtx_draw()) return;
  // The centre has to be taken before the loop, since the loop overwrites the positions it is
  // averaged from.
  if (!g_centre.set || r.recenter) {
    double p[4];
    mean_position({slots, n, nullptr}, p);
    g_centre = {true, p[0], p[1]};
  }
  for (uint32_t i = 0; i < n; i++) {
    float* p = position_at(slots + size_t(i) * kLegacyVpVertex);
    p[0] = float((double(p[0]) - g_centre.x) * r.scale + r.shift_x);
    p[1] = float((double(p[1]) - g_centre.y) * r.scale + r.shift_y);
  }
}

// Averages the draw's positions, projects the mean and adds it to the tracker if picked. Without
// usable matrix rows the mean's own xy are summed and printed, marked "mvp=none".
void legacy_dbg_vtx_report(const RsxState* s, bool indexed, uint32_t primitive, uint32_t first, uint32_t count,
                           const LegacyDrawVertices& v) {
  if (v.n == 0 || !legacy_dbg_vtx_draw()) return;
  double p[4], ndc[2];
  mean_position(v, p);
  bool mvp = mvp_position(s, p, ndc);
  long long pick = kPick.get();
  // A position that is not finite would spoil the frame's average for every draw.
  bool tracked = kTrack.get() && (pick == -2 || pick == static_cast<long long>(first)) && std::isfinite(ndc[0]) &&
                 std::isfinite(ndc[1]);
  LegacyDrawTracker& t = legacy_draw_tracker;
  if (tracked) {
    t.sum_x += ndc[0];
    t.sum_y += ndc[1];
    t.count++;
  }
  // The cap limits the printed lines alone: the sums are already updated above, so tracking goes
  // on once the lines stop.
  static report_cap cap{64};
  if (!cap.take()) return;
  char where[24], average[80] = "";
  if (mvp)
    std::snprintf(where, sizeof where, "c[%u]", kMvpBase.get());
  else
    std::snprintf(where, sizeof where, "none");
  // The frame's average so far, as the replay will report it.
  if (tracked)
    std::snprintf(average, sizeof average, " tracked avg=(%.3f,%.3f) n=%u", t.sum_x / t.count, t.sum_y / t.count,
                  t.count);
  std::printf("[DUCKVTX] %s prim=%u first=%u count=%u verts=%u fp=0x%X batch=%u tex0=0x%X obj=(%.3f,%.3f,%.3f,%.3f) "
              "mvp=%s ndc=(%.3f,%.3f)%s%c",
              indexed ? "indexed" : "arrays", primitive, first, count, v.n, s ? s->shader_program : 0,
              s ? s->begin_count : 0, S.tex_units[0].offset, p[0], p[1], p[2], p[3], where, ndc[0], ndc[1],
              average, '\n');
}

void legacy_draw_tracking_reset() { g_centre = {}; }
