// The two patch points around every tick: pose_track at the start of each 60 Hz
// logic tick, pose_stats at the end of each match update. They count ticks, drive
// the match diagnostics, report the smoothing counters, restore the match object,
// serve the dump gates, and with VESK_POSE_INTERP=1 move the players' pose matrices
// half a step ahead on the ticks between match updates.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "diag/diag.h"
#include "game/game_services.h"
#include "game/logic60.h"
#include "game/patch_points.h"
#include "host/time.h"
#include "render_live/live_draw.h"

// Shifts pose matrices found in guest memory half a step ahead on odd logic ticks and writes the
// game's own values back on even ones. pose_stats advances matchTickCount and notes the logic tick
// of the match update; pose_track moves matrices only while that note is under four ticks old.
// Finding matrices takes two ticks: an even tick notes a write-watch generation, and the next odd
// tick scans the pages written since. Both functions share g_pose and g_gates, which are plain
// variables with no locking. Counters gather between reports and are cleared after each one.
uint32_t matchTickCount = 0;

// A poll that answers 0 means there is no generation to work with: no rescan is requested, and a
// pending one gives up.
uint32_t (*game_write_watch_poll)() = ld_write_watch_poll;
uint32_t (*game_write_watch_list)(uint32_t, uint32_t, uint32_t*, uint32_t) = ld_write_watch_list;
// Whole seconds, so the "> 4" tests in pose_stats first hold at a difference of 5.
int64_t (*game_report_seconds)() = [] { return host_wall_time_ms() / 1000; };

namespace {
// Capacity in entries: 131,072 pages of 4 KiB cover 512 MiB, and the list itself takes 512 KiB.
constexpr uint32_t kPageList = 0x20000;

// One matrix address with its last two readings. The flag written means that the extrapolated
// matrix is in guest memory and a put_back is due; foreign keeps the record out of extrapolate
// until a rescan finds the address again; moved and jumped describe the latest extrapolate only.
struct pose_record {
  uint32_t addr, tick;
  uint8_t has_current, has_previous, written, foreign, moved, jumped;
  float previous[16], current[16], extrapolated[16];
};

struct pose_state {
  // The merge in rescan and the grouping in the debug report each walk this list once, so both
  // need the addresses in ascending order.
  std::vector<pose_record> records;
  // Set on an even tick once generation is noted, and cleared by the odd tick that rescans or by a
  // pause in match updates.
  bool requested = false;
  uint32_t generation = 0, last_rescan_match = 0;
  uint32_t* pages = nullptr;
  uint32_t last_match_logic = 0;  // 0: none yet
  struct counters {
    uint64_t match_ticks, moved, jumped, put_back, overwritten, rescans, pages;
    double rescan_ms;
  } c{};
  // The 64 KiB regions (address >> 16) that already have a write watch requested. They outlive the
  // counters, so a region is requested once and at most four are.
  uint32_t regions[4] = {};
  int region_count = 0;
} g_pose;

const env_cached<uint32_t> g_interp{[] {
  // Any value that begins with '1' switches it on, but only with a nonzero logic_rate(); at rate 0
  // the mode is 0 and nothing is printed.
  uint32_t on = env_begins("VESK_POSE_INTERP", '1') && logic_rate() ? 1 : 0;
  if (logic_rate())
    std::fprintf(stderr, "[pose] 60-tick pose extrapolation: %s\n", on ? "on (VESK_POSE_INTERP=1)" : "off (VESK_POSE_INTERP=1 = on)");
  return on;
}};
const env_cached_flag g_pose_debug{"VESK_POSE_DEBUG", 1};

// The gates: the pose dump gate and the simulation-tick shots.
struct gate_state {
  bool read = false;
  const char* pose_gate = nullptr;
  // pose_opened holds the logic tick at which the gate file was written; 0 means closed.
  uint32_t pose_shot = 0, pose_opened = 0;
  const char* sim_gate = nullptr;
  uint32_t shots[16] = {};
  int shot_count = 0;
  uint32_t shot_start = 0;  // 0: no shot running
} g_gates;

int64_t g_anim_report = 0, g_pose_report = 0;
unsigned g_pose_debug_reports = 0;

void read_matrix(uint32_t ea, float* m) {
  for (int i = 0; i < 16; ++i) {
    uint32_t b = guest_read32(ea + 4 * i);
    // Copies the bits without converting the number, so a later memcmp can tell whether the
    // guest's bytes have changed.
    std::memcpy(&m[i], &b, 4);
  }
}
void write_matrix(uint32_t ea, const float* m) {
  uint32_t be[16];
  for (int i = 0; i < 16; ++i) {
    std::memcpy(&be[i], &m[i], 4);
    // guest_write_bytes stores the bytes as given and guest floats are big-endian, so 1.0 has to
    // go out as 3F 80 00 00.
    be[i] = __builtin_bswap32(be[i]);
  }
  guest_write_bytes(ea, be, sizeof be);
}
bool matrix_readable(uint32_t ea) { return guestRangeReadable(ea, 64); }

void gate_write(const char* path, const char* text) {
  if (FILE* f = std::fopen(path, "w")) {
    std::fputs(text, f);
    std::fclose(f);
  }
}

void read_gates() {
  gate_state& g = g_gates;
  if (g.read) return;
  g.read = true;
  // The frame gate wins over the surface gate for pose dumps, while the simulation-tick shots use
  // the surface gate alone. With only the latter set, both work on the same file.
  if (env_nonempty("LD_FRAME_DUMP_GATE")) g.pose_gate = env_str("LD_FRAME_DUMP_GATE");
  else if (env_nonempty("LD_SURF_DUMP_GATE")) g.pose_gate = env_str("LD_SURF_DUMP_GATE");
  g.pose_shot = uint32_t(env_u64("VESK_POSE_SHOT", 0));
  if (env_nonempty("LD_SURF_DUMP_GATE")) g.sim_gate = env_str("LD_SURF_DUMP_GATE");
  if (const char* list = env_str("VESK_SIMTICK_SHOT")) {
    const char* p = list;
    // "300,900" gives shots 300 and 900. Reading ends at the first piece that is not a number, at
    // a separator other than a comma, or after 16 entries.
    while (*p && g.shot_count < 16) {
      char* end;
      unsigned long v = std::strtoul(p, &end, 10);
      if (end == p) break;
      g.shots[g.shot_count++] = uint32_t(v);
      p = *end == ',' ? end + 1 : end;
      if (*end != ',') break;
    }
  }
}

// Rescans the pages written since the request for pose matrices, keeping the
// history of records whose address is found again.
void rescan() {
  pose_state& s = g_pose;
  uint32_t now = game_write_watch_poll();
  // The early returns leave last_rescan_match alone, so a later even tick may ask again without
  // waiting out the interval.
  if (!now) return;
  // Allocated at the first rescan and kept for the later ones.
  if (!s.pages) s.pages = static_cast<uint32_t*>(std::malloc(kPageList * sizeof(uint32_t)));
  if (!s.pages) return;
  uint64_t t0 = host_clock_us();
  // The clamp keeps the loop inside the buffer even if the answer is larger than the capacity
  // passed in.
  uint32_t n = std::min(game_write_watch_list(s.generation, now, s.pages, kPageList), kPageList);
  std::vector<pose_record> found;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t page = s.pages[k];
    if (page >= 0x0FD00000 && page <= 0x0FFFFFFF) continue;
    // A page that is not committed holds no matrix (reading it would commit it).
    if (!guestRangeReadable(page, 0x1000)) continue;
    const uint8_t* p = guest_host_ptr(page);
    // 4033 is 4096 - 64 + 1, so the last start, 4032, still has its 64 bytes inside the page. A
    // matrix that crosses a page boundary is not found.
    for (uint32_t j = 0; j < 4033;) {
      // The cheap tests first: m[15] is 1.0, m[3], m[7] and m[11] are zero.
      uint32_t w15, w3, w7, w11;
      std::memcpy(&w15, p + j + 60, 4);
      std::memcpy(&w3, p + j + 12, 4);
      std::memcpy(&w7, p + j + 28, 4);
      std::memcpy(&w11, p + j + 44, 4);
      // The words are compared as raw big-endian bytes. The sign bit of such a float lands at 0x80
      // in a little-endian load, so masking it lets -0.0 count as zero.
      if (w15 == __builtin_bswap32(0x3F800000u) && ((w3 | w7 | w11) & ~0x80u) == 0) {
        float m[16];
        read_matrix(page + j, m);
        if (is_pose_matrix(m)) {
          pose_record r{};
          r.addr = page + j;
          try {
            found.push_back(r);
          } catch (const std::bad_alloc&) {
            // Out of memory ends both loops, and the matrices found so far still go through the
            // merge below.
            k = n;
            break;
          }
          j += 64;
          continue;
        }
      }
      j += 16;
    }
  }
  // Records found again keep their history; the game owns none of them now.
  size_t o = 0;
  // Walks the old and new lists together. With old addresses 0x100 and 0x200 and new ones 0x200
  // and 0x300, 0x200 takes over its old record, 0x300 starts blank and 0x100 is dropped.
  for (pose_record& r : found) {
    while (o < s.records.size() && s.records[o].addr < r.addr) o++;
    if (o < s.records.size() && s.records[o].addr == r.addr) {
      r = s.records[o];
      r.foreign = 0;
    }
  }
  s.records.swap(found);
  s.c.rescans++;
  s.c.pages += n;
  s.c.rescan_ms += double(host_clock_us() - t0) / 1000.0;
  s.last_rescan_match = matchTickCount;
}

// Takes a new reading and, if it differs plausibly from the last one, writes current + half the
// difference. A coordinate that went from 10.0 to 10.4 is written as 10.6. A record needs two
// readings before it can move.
void extrapolate(pose_record& r) {
  r.moved = r.jumped = 0;
  if (!matrix_readable(r.addr)) return;
  float m[16];
  read_matrix(r.addr, m);
  if (r.has_current) {
    std::memcpy(r.previous, r.current, sizeof m);
    r.has_previous = 1;
  }
  std::memcpy(r.current, m, sizeof m);
  r.has_current = 1;
  // A matrix at rest is not written at all, so it needs no put_back either.
  if (!r.has_previous || std::memcmp(r.previous, r.current, sizeof m) == 0) return;
  if (!is_pose_matrix(r.previous) || !is_pose_matrix(r.current)) return;
  float out[16];
  for (int i = 0; i < 16; ++i) {
    float d = r.current[i] - r.previous[i];
    // A step above 1.0 in the axis rows or 2.0 in the translation row counts as a jump, not motion
    // to continue. Returning here leaves guest memory untouched, as out is written only when all
    // 16 elements pass; the new reading stays as history for the next comparison.
    if (std::fabs(d) > (i < 12 ? 1.0f : 2.0f)) {
      r.jumped = 1;
      g_pose.c.jumped++;
      return;
    }
    out[i] = r.current[i] + 0.5f * d;
  }
  write_matrix(r.addr, out);
  std::memcpy(r.extrapolated, out, sizeof out);
  r.moved = r.written = 1;
  r.tick = logicTickCount;
  g_pose.c.moved++;
}

// Restores the reading that extrapolate replaced. Without this the next odd tick would read the
// shifted matrix as the game's pose, and the half steps would pile up.
void put_back(pose_record& r) {
  r.written = 0;
  // The unsigned difference stays right when the tick counter wraps. A write five or more ticks
  // old is given up, not restored over whatever the guest holds by then.
  if (logicTickCount - r.tick >= 5 || !matrix_readable(r.addr)) return;
  float m[16];
  read_matrix(r.addr, m);
  if (std::memcmp(m, r.extrapolated, sizeof m) != 0) {
    // The game wrote the matrix itself: it is the game's from now on.
    r.foreign = 1;
    g_pose.c.overwritten++;
    uint32_t region = r.addr >> 16;
    pose_state& s = g_pose;
    if (write_watch_auto_enabled() && s.region_count < 4 &&
        std::find(s.regions, s.regions + s.region_count, region) == s.regions + s.region_count) {
      s.regions[s.region_count++] = region;
      // Offset 48 is m[12], the first element of the translation row.
      write_watch_request(r.addr + 48);
    }
    return;
  }
  write_matrix(r.addr, r.current);
  g_pose.c.put_back++;
}
}  // namespace

bool is_pose_matrix(const float* m) {
  // Must come first: every comparison with NaN is false, so a NaN in an axis row would slip past
  // the length and angle tests below.
  for (int i = 0; i < 16; ++i)
    if (!std::isfinite(m[i])) return false;
  if (m[3] != 0 || m[7] != 0 || m[11] != 0 || m[15] != 1) return false;
  float len[3];
  for (int r = 0; r < 3; ++r) {
    const float* v = m + 4 * r;
    len[r] = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // The three axis rows may be scaled, but only between half and double length.
    if (len[r] < 0.5f || len[r] > 2.0f) return false;
  }
  for (int a = 0; a < 3; ++a)
    for (int b = a + 1; b < 3; ++b) {
      const float *u = m + 4 * a, *v = m + 4 * b;
      // Dividing by both lengths would give the cosine, so 0.05 allows axes to be about 3 degrees
      // off a right angle.
      if (std::fabs(u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) > 0.05f * len[a] * len[b]) return false;
    }
  return std::fabs(m[12]) <= 500 && std::fabs(m[13]) <= 500 && std::fabs(m[14]) <= 500;
}

uint32_t pose_interp_mode() { return g_interp.get(); }

uint32_t pose_track() {
  logicTickCount++;
  mem_dump_gate(matchTickCount, logicTickCount & 1);
  write_watch_tick(matchTickCount);
  gate_state& g = g_gates;
  if (g.pose_opened && logicTickCount - g.pose_opened >= 10) {
    std::remove(g.pose_gate);
    g.pose_opened = 0;
    std::fprintf(stderr, "[pose] dump gate closed\n");
  }
  pose_state& s = g_pose;
  if (pose_interp_mode()) {
    // Four logic ticks without a match update stop the extrapolation. The pending request goes
    // too, as its generation would be out of date on resuming.
    if (!s.last_match_logic || logicTickCount - s.last_match_logic >= 4) {
      s.requested = false;
    } else if (logicTickCount & 1) {
      // The rescan runs before the loop, so matrices it has just found get their first reading on
      // this same tick.
      if (s.requested) {
        rescan();
        s.requested = false;
      }
      for (pose_record& r : s.records)
        if (!r.foreign) extrapolate(r);
    } else {
      for (pose_record& r : s.records)
        if (r.written) put_back(r);
      // Counted in match ticks: search often while nothing is tracked, rarely once there are
      // records.
      uint32_t every = s.records.empty() ? 16 : 128;
      if (!s.requested && matchTickCount - s.last_rescan_match >= every) {
        s.generation = game_write_watch_poll();
        if (s.generation) s.requested = true;
      }
    }
  }
  return pos_scan(logicTickCount, matchTickCount);
}

void pose_stats() {
  matchTickCount++;
  read_gates();
  gate_state& g = g_gates;
  if (g.pose_gate && g.pose_shot && matchTickCount == g.pose_shot) {
    gate_write(g.pose_gate, "1\n");
    // A tick count of 0 is stored as 1, because 0 would read as a closed gate and pose_track would
    // then not remove the file.
    g.pose_opened = logicTickCount ? logicTickCount : 1;
    std::fprintf(stderr, "[pose] dump gate opened at match tick %u\n", matchTickCount);
  }
  int64_t now = game_report_seconds();
  if (anim60_mode()) {
    if (!g_anim_report) {
      // The first call only starts the time window; a report needs an earlier start to measure
      // from.
      g_anim_report = now;
    } else if (now - g_anim_report > 4) {
      ball_counters b = ball_counters_take();
      std::fprintf(stderr,
                   "[anim60] last 5 s: animation times half a step ahead %llu, left %llu; ball %llu ahead, %llu left "
                   "(not steady); ball glide %llu calls, behind the game's ball mean %.2f max %.2f\n",
                   (unsigned long long)anim60Ahead, (unsigned long long)anim60Left, (unsigned long long)b.ahead,
                   (unsigned long long)b.left, (unsigned long long)b.glide_calls,
                   b.glide_calls ? b.behind_sum / double(b.glide_calls) : 0.0, b.behind_max);
      anim60Ahead = anim60Left = 0;
      g_anim_report = now;
    }
  }
  pose_state& s = g_pose;
  if (pose_interp_mode()) {
    s.last_match_logic = logicTickCount;
    s.c.match_ticks++;
    if (!g_pose_report) {
      g_pose_report = now;
    } else if (now - g_pose_report > 4) {
      uint32_t foreign = 0;
      for (const pose_record& r : s.records) foreign += r.foreign;
      std::fprintf(stderr,
                   "[pose] last 5 s: %u matrices tracked (%u not the skeleton's), match ticks %llu, moved %.0f/tick, "
                   "jumped %llu, put back %llu, overwritten %llu | rescans %llu (%llu pages, %.1f ms each)\n",
                   uint32_t(s.records.size()), foreign, (unsigned long long)s.c.match_ticks,
                   s.c.match_ticks ? double(s.c.moved) / double(s.c.match_ticks) : 0.0,
                   (unsigned long long)s.c.jumped, (unsigned long long)s.c.put_back,
                   (unsigned long long)s.c.overwritten, (unsigned long long)s.c.rescans,
                   (unsigned long long)s.c.pages, s.c.rescans ? s.c.rescan_ms / double(s.c.rescans) : 0.0);
      if (g_pose_debug.get() && g_pose_debug_reports < 3) {
        g_pose_debug_reports++;
        for (size_t i = 0; i < s.records.size();) {
          uint32_t region = s.records[i].addr >> 16, count = 0, over = 0, moved = 0, jumped = 0;
          // Takes neighbouring records that share the upper 16 address bits as one group and
          // leaves i at the next group's first record.
          for (; i < s.records.size() && s.records[i].addr >> 16 == region; ++i, ++count) {
            over += s.records[i].foreign;
            moved += s.records[i].moved;
            jumped += s.records[i].jumped;
          }
          std::fprintf(stderr, "[pose-dbg] %04X0000: %u matrices, %u overwritten, %u moved, %u jumped (last tick)\n",
                       region, count, over, moved, jumped);
        }
      }
      s.c = {};
      g_pose_report = now;
    }
  }
  if (g.sim_gate && g.shot_count) {
    // New shots are looked for only while none is running. A run from tick 300 writes the file at
    // 300, 302 and 304 and removes it at 301, 303 and 305, so a listed tick from 301 to 305 starts
    // nothing.
    if (!g.shot_start)
      for (int i = 0; i < g.shot_count; ++i)
        if (matchTickCount == g.shots[i]) g.shot_start = matchTickCount;
    if (g.shot_start) {
      uint32_t d = matchTickCount - g.shot_start;
      if (d <= 4) {
        if (d & 1) {
          std::remove(g.sim_gate);
        } else {
          char text[16];
          std::snprintf(text, sizeof text, "%u\n", matchTickCount);
          gate_write(g.sim_gate, text);
          std::fprintf(stderr, "[simtick] shot at match tick %u\n", matchTickCount);
        }
      } else {
        std::remove(g.sim_gate);
        g.shot_start = 0;
      }
    }
  }
  match_tick_restore();
}
