// Record filters and the record listing of the replay.
#include "render_legacy/replay_filters.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "render_legacy/draw_record.h"
#include "render_legacy/draw_tracking.h"
#include "render_legacy/legacy_backend.h"

namespace {

// Cuts, regroups and optionally prints one frame's record array in place, driven by environment
// switches gathered into one struct. legacy_filter_records lists the records as they arrive, then
// runs the enabled stages in a fixed order, each working on what the previous one left and
// answering a new length. The stages that regroup records split them into the shared scratch
// arrays g_first and g_second and copy them back, so two calls must not overlap.
struct FilterSwitches {
  uint32_t dump_frames;  // RTT_DUMP, 0 off
  bool pass_set, view_rt;
  uint32_t pass;
  uint32_t limit;
  uint32_t skip_tex, keep_tex, last_tex;
  uint32_t keep_noclear;
  int64_t keep_blend;
};
const env_cached<FilterSwitches> kSwitches{[] {
  FilterSwitches f{};
  if (env_set("RTT_DUMP")) {
    uint32_t n = env_u32("RTT_DUMP", 0);
    // A value below 2 means plain "on": RTT_DUMP=1 lists 14 frames, RTT_DUMP=5 lists five.
    f.dump_frames = n < 2 ? 14 : n;
  }
  f.pass_set = env_set("RTT_PASS");
  f.pass = env_u32("RTT_PASS", 0);
  f.view_rt = env_set("RTT_VIEWRT");
  f.limit = env_u32("DRAW_LIMIT", 0);
  f.skip_tex = legacy_texture_switch("DRAW_SKIP_TEX");
  f.keep_tex = legacy_texture_switch("DRAW_KEEP_TEX");
  f.keep_noclear = env_u32("DRAW_KEEP_NOCLEAR", 0);
  // -1 accepts either blend state, since 0 is itself a value to filter on. Text that is not wholly
  // a decimal number leaves it at -1.
  f.keep_blend = -1;
  if (const char* b = env_str("DRAW_KEEP_BLEND")) {
    char* end = nullptr;
    long long v = std::strtoll(b, &end, 10);
    if (end != b && *end == 0) f.keep_blend = v;
  }
  f.last_tex = legacy_texture_switch("DRAW_LAST_TEX");
  return f;
}};

// The filters' scratch space: two arrays of the record array's size.
DrawRecord g_first[kLegacyRecords], g_second[kLegacyRecords];
uint32_t g_listed_frames = 0;

bool is_draw(const DrawRecord& r) { return !r.is_clear; }
bool vp_draw(const DrawRecord& r) { return r.is_vp && !r.is_clear; }
bool draw_with(const DrawRecord& r, uint32_t tex) { return is_draw(r) && r.tex[0].offset == tex; }

// Prints count as it was passed in, but only the n clamped records are walked. Raising
// g_listed_frames here is what ends the listing after dump_frames frames.
void list(const DrawRecord* records, uint32_t n, uint32_t count) {
  std::fprintf(stderr, "[RTT] frame %d: %u ops\n", int(++g_listed_frames), count);
  for (uint32_t i = 0; i < n; i++) {
    const DrawRecord& r = records[i];
    std::fprintf(stderr,
                 "[RTT]  op%02u %s rt=0x%X mrt=0x%X/0x%X/0x%X t0=0x%X fp=0x%X n=%u cmask=%X vp=%u,%u %ux%u "
                 "blend=%d\n",
                 i, r.is_clear ? "CLR " : r.is_vp ? "draw" : "leg ", r.rt, r.mrt[0], r.mrt[1], r.mrt[2],
                 r.tex[0].offset, r.fp, r.cnt, r.cmask, r.viewport[0], r.viewport[1], r.viewport[2], r.viewport[3],
                 int(r.blend_enable));
  }
}

// Cuts the frame after the pass-th vertex-program draw, counted from 0; clears and other draws do
// not advance the count. Everything before that draw stays, because it may depend on it.
uint32_t render_pass(DrawRecord* records, uint32_t n, const FilterSwitches& f) {
  uint32_t seen = 0, at = n;
  for (uint32_t i = 0; i < n; i++)
    if (vp_draw(records[i]) && seen++ == f.pass) {
      at = i;
      break;
    }
  if (at == n) return n;  // no such draw: the frame stays as it is
  if (!f.view_rt) {
    // Sends the chosen draw to target 0 with no further targets, so its output replaces what it
    // would have written elsewhere.
    records[at].rt = 0;
    std::memset(records[at].mrt, 0, sizeof records[at].mrt);
    return at + 1;
  }
  for (uint32_t j = at + 1; j < n; j++)
    if (vp_draw(records[j]) && records[j].rt == 0) {
      // The chosen draw keeps its own target here, and the next vertex-program draw to target 0 is
      // pulled up directly behind it. With the chosen draw at 4 and that one at 9, records 5 to 8
      // drop out and 6 remain.
      if (j != at + 1) records[at + 1] = records[j];
      return at + 2;
    }
  return at + 1;
}

// Clears go ahead of the kept draws, whatever their order was, and each group keeps its inner
// order.
uint32_t keep_only(DrawRecord* records, uint32_t n, const FilterSwitches& f) {
  uint32_t clears = 0, kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    const DrawRecord& r = records[i];
    if (r.is_clear) {
      if (!f.keep_noclear) g_first[clears++] = r;
    } else if (r.tex[0].offset == f.keep_tex && (f.keep_blend < 0 || int64_t(r.blend_enable) == f.keep_blend)) {
      g_second[kept++] = r;
    }
  }
  std::memcpy(records, g_first, sizeof(DrawRecord) * clears);
  std::memcpy(records + clears, g_second, sizeof(DrawRecord) * kept);
  return clears + kept;
}

// A stable partition: draws with this texture go to the end, so they land on top of the others;
// clears count as others.
uint32_t move_last(DrawRecord* records, uint32_t n, uint32_t tex) {
  uint32_t others = 0, moved = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (draw_with(records[i], tex))
      g_second[moved++] = records[i];
    else
      g_first[others++] = records[i];
  }
  std::memcpy(records, g_first, sizeof(DrawRecord) * others);
  std::memcpy(records + others, g_second, sizeof(DrawRecord) * moved);
  return n;
}

}  // namespace

uint32_t legacy_texture_switch(const char* name) {
  const char* v = env_str(name);
  if (!v) return 0;
  // No hexadecimal number is lost to this prefix, as "u" is not a hexadecimal digit.
  if (v[0] == 'd' && v[1] == 'u') return legacy_dbg_vtx_offset();
  return uint32_t(env_hex(name, 0));
}

uint32_t legacy_filter_records(DrawRecord* records, uint32_t count) {
  const FilterSwitches& f = kSwitches.get();
  uint32_t n = count < kLegacyRecords ? count : kLegacyRecords;
  if (f.dump_frames && count && g_listed_frames < f.dump_frames) list(records, n, count);
  if (f.pass_set) n = render_pass(records, n, f);
  // Clears count towards the limit too, and the later stages see only what is left of it.
  if (f.limit && n > f.limit) n = f.limit;
  if (f.skip_tex) {
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; i++)
      if (!draw_with(records[i], f.skip_tex)) {
        if (k != i) records[k] = records[i];
        k++;
      }
    n = k;
  }
  if (f.keep_tex) n = keep_only(records, n, f);
  if (f.last_tex && n >= 2) n = move_last(records, n, f.last_tex);
  return n;
}

void legacy_filters_reset() { g_listed_frames = 0; }
