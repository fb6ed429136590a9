// The replay's debug probes.
#include "render_legacy/replay_probes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/tsan_racy.h"
#include "core/vm.h"
#include "host/gpu.h"
#include "host/time.h"
#include "render_legacy/draw_tracking.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/legacy_diag.h"
#include "render_legacy/legacy_replay_diag.h"
#include "render_legacy/state_keys.h"
#include "render_legacy/texture_cache.h"
#include "render_legacy/texture_layout.h"
#include "render_legacy/vp_draw.h"

// Debug probes for the replay: text reports on guest memory, vertex budget, timing and tracked
// draws, plus a one-time save of an offscreen target to a bitmap. The replay fills the global
// counters declared here; legacy_diag_frame_end prints and clears them. The target save takes two
// steps, with the copy recorded into a command list first and the file written after the GPU has
// run it, and g_save carries the state between them. Several reports stop after a fixed number of
// lines, counted in g_counts until legacy_probes_reset.
LegacyPerf legacy_perf{};
LegacyFrameBudget legacy_frame_budget{};
LegacyDrawTracker legacy_draw_tracker{};

namespace {

LegacyState& S = g_legacy;

const env_cached_flag kIq{"D3D12_IQ", 0};
const env_cached_flag kVramScan{"VRAMSCAN", 0};
const env_cached<uint32_t> kBudget{[] { return env_u32("FRAME_BUDGET", 0); }};

// MEMPEEK "%x:%d": address and word count (8 when absent, or not above 0).
struct Peek {
  uint32_t ea = 0;
  int count = 8;
};
// "C6000000:4" gives four words, "C6000000" alone gives eight. An address of 0 keeps the probe
// off.
const env_cached<Peek> kPeek{[] {
  Peek p;
  const char* v = env_str("MEMPEEK");
  unsigned ea = 0;
  int n = 0;
  int got = v ? std::sscanf(v, "%x:%d", &ea, &n) : 0;
  if (got >= 1) p.ea = ea;
  if (got == 2 && n > 0) p.count = n;
  return p;
}};

// skip is counted in frames and after in seconds; a nonzero after takes precedence over skip.
struct RttSave {
  bool on = false;
  uint32_t offset = 0;
  uint64_t skip = 0, after = 0;
};
const env_cached<RttSave> kRttSave{[] {
  RttSave r;
  r.on = env_set("RTT_SAVERT");
  r.offset = uint32_t(env_hex("RTT_SAVERT", 0));
  r.skip = env_c_number("RTT_SAVERT_SKIP", 0);
  r.after = env_c_number("RTT_SAVERT_AFTER", 0);
  return r;
}};

// The flags move one way: started sets the clock, announced limits the "due" line to one, queued
// and pending are set together once the copy is recorded. The write step clears pending but leaves
// queued, so there is one save until a reset.
struct RttSaveState {
  uint64_t start_ms;
  uint8_t started, announced, queued, pending;
  uint32_t width, height, pitch, format;
  GpuResource* readback;
};
RttSaveState g_save{};

struct ProbeCounts {
  uint32_t fixed_lines, peeks, vram_reports, budget_lines, iq_messages;
  uint8_t vram_scanned;
  uint32_t vram_hash[512];
};
ProbeCounts g_counts{};

constexpr uint32_t kVramBlocks = 512;
constexpr uint32_t kVramBlock = 0x10000;
// A step of 61 samples 1075 of a block's 65536 bytes, so a change that falls between samples goes
// unseen.
constexpr uint32_t kVramStep = 61;

// The sum is taken in 64 bits and tested before the address is narrowed: 0xFFFF0000 with 0x10000
// bytes ends exactly at 4 GiB and passes, one byte more fails instead of wrapping to 0.
bool readable(uint64_t ea, uint32_t n) { return ea + n <= 0x100000000ull && vm_peek_ok(uint32_t(ea), n); }

// FNV-1a 32 over every 61st byte of one 64 KiB block; bytes that cannot be read
// (outside the space, uncommitted, a guard page) are left out.
uint32_t block_hash(uint64_t base) {
  uint32_t h = 0x811C9DC5u;
  // One test for the whole block spares a test per byte in the usual case; only a partly
  // unreadable block pays for the single ones. A block with no readable byte keeps the start value
  // as its hash and so does not show up as changed.
  bool whole = readable(base, kVramBlock);
  racy_scope racy;  // guest and SPU threads write this memory meanwhile
  for (uint32_t off = 0; off < kVramBlock; off += kVramStep) {
    if (!whole && !readable(base + off, 1)) continue;
    h = (h ^ vm_base[base + off]) * 0x01000193u;
  }
  return h;
}

uint64_t vram_base() {
  const char* v = env_now("VRAMSCAN_BASE");
  if (!v || !*v) return 0xC6000000u;
  char* end = nullptr;
  unsigned long long b = std::strtoull(v, &end, 0);
  // The whole text must parse and fit 32 bits, otherwise the default base applies. Base 0 in
  // strtoull means hexadecimal needs its 0x prefix here, unlike in MEMPEEK.
  return end != v && *end == 0 && b <= 0xFFFFFFFFull ? b : 0xC6000000u;
}

void mempeek() {
  const Peek& p = kPeek.get();
  if (!p.ea || !vm_base || g_counts.peeks >= 6) return;
  g_counts.peeks++;
  uint32_t nonzero = 0;
  float lo = 1e30f, hi = -1e30f;
  racy_scope racy;
  for (int i = 0; i < p.count; i++) {
    uint64_t ea = uint64_t(p.ea) + 4ull * uint64_t(i);
    if (ea + 4 > 0x100000000ull) break;  // nothing further lies inside the space
    // An unreadable word is skipped and the walk goes on, yet the printed n remains the requested
    // count.
    if (!vm_peek_ok(uint32_t(ea), 4)) continue;
    uint32_t w = guest_read32(uint32_t(ea));
    if (w) nonzero++;
    float f = __builtin_bit_cast(float, w);
    // The comparison is false for NaN and infinity, which keeps them out of the range. If no word
    // qualifies, the start values are printed, recognisable by a lower bound above the upper one.
    if (std::fabs(f) < 1e30f) lo = std::fmin(lo, f), hi = std::fmax(hi, f);
  }
  std::fprintf(stderr, "[MEMPEEK] 0x%08X n=%d nonzero=%u range[%g..%g]%c", p.ea, p.count, nonzero, double(lo),
               double(hi), '\n');
}

// The first scan only stores hashes as a baseline; later ones compare with the scan before. Scans
// without a change do not use up one of the six reports, and after the sixth the hashing stops as
// well.
void vramscan() {
  if (!kVramScan.get() || !vm_base || g_counts.vram_reports >= 6) return;
  uint64_t base = vram_base();
  std::string list;
  uint32_t changed = 0;
  for (uint32_t b = 0; b < kVramBlocks; b++) {
    uint32_t h = block_hash(base + uint64_t(b) * kVramBlock);
    if (g_counts.vram_scanned && h != g_counts.vram_hash[b]) {
      changed++;
      // Limits the length of the line only: changed still counts every differing block, so it may
      // exceed the number of offsets shown. The largest offset, 0x1FF0000, makes 11 characters and
      // fits item.
      if (list.size() < 400) {
        char item[16];
        std::snprintf(item, sizeof item, " +0x%X", b * kVramBlock);
        list += item;
      }
    }
    g_counts.vram_hash[b] = h;
  }
  bool first = !g_counts.vram_scanned;
  g_counts.vram_scanned = 1;
  if (first || !changed) return;
  g_counts.vram_reports++;
  std::fprintf(stderr, "[VRAMSCAN] base=0x%08X %u/512 blocks changed:%s%c", uint32_t(base), changed, list.c_str(),
               '\n');
}

uint32_t save_bytes_per_pixel(uint32_t format) { return legacy_readback_texel_bytes(format); }

}  // namespace

double legacy_perf_seconds_since(int64_t start) {
  int64_t f = legacy_diag_frequency();
  return f > 0 ? double(legacy_diag_counter() - start) / double(f) : 0.0;
}

// Prints for the first three calls only. m must point to 16 floats, while fixed_vertices and
// records may be null and then drop their part.
void legacy_diag_fixed_pass_lines(const float m[16], bool have_mvp, const DrawRecord* records, uint32_t record_count,
                                  const uint8_t* fixed_vertices, uint32_t fixed_write_offset) {
  if (!kIq.get() || g_counts.fixed_lines >= 3) return;
  g_counts.fixed_lines++;
  std::fprintf(stderr, "[D3D12-DBG] have_mvp=%d draw_count=%u vb_offset=%u\n", int(have_mvp), record_count,
               fixed_write_offset);
  std::fprintf(stderr,
               "[D3D12-DBG] mvp rows: [%.2f %.2f %.2f %.2f][%.2f %.2f %.2f %.2f][%.2f %.2f %.2f %.2f][%.2f %.2f %.2f "
               "%.2f]\n",
               double(m[0]), double(m[1]), double(m[2]), double(m[3]), double(m[4]), double(m[5]), double(m[6]),
               double(m[7]), double(m[8]), double(m[9]), double(m[10]), double(m[11]), double(m[12]), double(m[13]),
               double(m[14]), double(m[15]));
  // Three vertices are read whatever record_count says, so a non-null buffer must hold at least
  // that many.
  if (fixed_vertices)
    for (int i = 0; i < 3; i++) {
      float v[7];
      // Copied out because the byte buffer promises no float alignment; the stride is
      // kLegacyFixedVertex, of which the first seven floats are shown.
      std::memcpy(v, fixed_vertices + kLegacyFixedVertex * i, sizeof v);
      std::fprintf(stderr, "[D3D12-DBG]  hostvert[%d] pos=(%.3f,%.3f,%.3f) col=(%.2f,%.2f,%.2f,%.2f)\n", i,
                   double(v[0]), double(v[1]), double(v[2]), double(v[3]), double(v[4]), double(v[5]), double(v[6]));
    }
  uint32_t n = record_count < 3 ? record_count : 3;
  for (uint32_t i = 0; i < n && records; i++) {
    const DrawRecord& r = records[i];
    std::fprintf(stderr, "[D3D12-DBG]  draw[%u] is_vp=%d is_clear=%d topo=%u cnt=%u vbofs=%u startv=%u rt=%u\n", i,
                 int(r.is_vp), int(r.is_clear), r.topo, r.cnt, r.vbofs, r.vbofs / kLegacyFixedVertex, r.rt);
  }
}

namespace {

void frame_budget() {
  LegacyFrameBudget& b = legacy_frame_budget;
  if (kBudget.get() && b.requested_draws && g_counts.budget_lines < 40) {
    g_counts.budget_lines++;
    std::fprintf(stderr,
                 "[BUDGET] frame: requested %llu verts / %llu draws, buffer holds %u verts, %llu draws truncated%c",
                 static_cast<unsigned long long>(b.requested_vertices), static_cast<unsigned long long>(b.requested_draws),
                 kLegacyVpHalfVertices, static_cast<unsigned long long>(b.truncated), '\n');
  }
  b = {};  // every frame, with or without the switch
}

// Adds the time since the previous call to the wall clock and prints one line per 20 frames. Rates
// come from that window: 20 frames in 0.5 s print as 40 fps.
void perf_frame() {
  if (!legacy_perf_timing()) return;
  LegacyPerf& p = legacy_perf;
  int64_t now = legacy_diag_counter();
  if (p.last_end) p.wall += legacy_perf_seconds_since(p.last_end);
  p.last_end = now;
  if (++p.frames % 20) return;
  LegacyShaderPath& P = g_legacy_shaders;
  LegacyTextureCache& T = legacy_texture_cache;
  // Stands in for an empty window, so the divisions below stay defined.
  double w = p.wall > 0 ? p.wall : 1.0;
  // What the window spent outside render_frame is put down to the guest.
  double guest = w - p.render_frame;
  std::fprintf(stderr,
               "[PERF] %.2f fps | tex %.2fs (%.0f%%, %d calls) | vtx %.2fs (%.0f%%, %.0fk verts) | render_frame %.2fs "
               "(%.0f%%) | prepass %.2fs (%.0f%%) [srv %.2fs %.0f%% | pso %.2fs %.0f%% %d calls %d MISS %dKB hashed] | "
               "guest %.2fs (%.0f%%)%c",
               20.0 / w, T.tex_seconds, 100 * T.tex_seconds / w, int(T.tex_calls), p.vtx, 100 * p.vtx / w,
               double(p.vtx_vertices) / 1000.0, p.render_frame, 100 * p.render_frame / w, p.prepass,
               100 * p.prepass / w, T.srv_seconds, 100 * T.srv_seconds / w, T.pso_seconds, 100 * T.pso_seconds / w,
               int(P.perf_lookups), int(P.perf_misses), int(P.perf_program_bytes / 1024), guest, 100 * guest / w, '\n');
  // The end time outlives the reset; without it the next window would lose its first interval.
  int64_t keep = p.last_end;
  p = {};
  p.last_end = keep;
  // These totals live in the texture cache and shader path but are cleared here, since the line
  // reports each window separately.
  T.tex_seconds = T.srv_seconds = T.pso_seconds = 0;
  T.tex_calls = 0;
  P.perf_lookups = P.perf_misses = 0;
  P.perf_program_bytes = 0;
}

void draw_tracker() {
  LegacyDrawTracker& t = legacy_draw_tracker;
  if (legacy_dbg_track_on()) {
    int frame = int(++t.frame);
    if (t.count)
      std::fprintf(stderr, "[RSX_DBG_TRACK] frame %d: %u duck draws, ndc=(%.3f,%.3f)%c", frame, t.count,
                   t.sum_x / t.count, t.sum_y / t.count, '\n');
    else if (frame % 20 == 0)
      std::fprintf(stderr, "[RSX_DBG_TRACK] frame %d: NO duck draws%c", frame, '\n');
  }
  if (!t.count) return;
  t.pos[0] = float(t.sum_x / t.count);
  t.pos[1] = float(t.sum_y / t.count);
  t.recorded = 1;
  t.sum_x = t.sum_y = 0;
  t.count = 0;
}

}  // namespace

// The two durations must be added before perf_frame, which may print and clear the totals in this
// same call.
void legacy_diag_frame_end(double render_frame_seconds, double prepass_seconds) {
  if (legacy_perf_timing()) {
    legacy_perf.render_frame += render_frame_seconds;
    legacy_perf.prepass += prepass_seconds;
  }
  mempeek();
  vramscan();
  frame_budget();
  perf_frame();
  draw_tracker();
}

// Called repeatedly until one copy is recorded. A missing target, a null list or a failed
// allocation leaves queued at 0, so the next call tries again.
void legacy_diag_rtt_savert_copy(GpuCommandList* list) {
  const RttSave& r = kRttSave.get();
  if (!r.on || g_save.queued) return;
  uint64_t now = host_tick_ms();
  if (!g_save.started) g_save.started = 1, g_save.start_ms = now;
  // With after at 5 the copy is due 5000 ms after the first call; otherwise with skip at 100 it is
  // due from frame counter 161.
  bool due = r.after ? now - g_save.start_ms >= r.after * 1000 : S.frame_counter > r.skip + 60;
  if (!due) return;
  int slot = legacy_offscreen_slot(r.offset);
  if (!g_save.announced) {
    g_save.announced = 1;
    std::printf("[RTT_SAVERT] due: want=0x%lX found_rt=%d frame=%u\n", static_cast<unsigned long>(r.offset), slot,
                uint32_t(S.frame_counter));
  }
  GpuResource* res = slot >= 0 ? S.color_targets[slot].resource : nullptr;
  std::fprintf(stderr, "[RTT_SAVERT] rt=%d res=%p\n", slot, static_cast<void*>(res));
  if (!res || !list) return;
  LegacyColorTarget& t = S.color_targets[slot];
  uint32_t bpp = save_bytes_per_pixel(t.format);
  // Direct3D 12 wants rows of a buffer copy aligned to 256 bytes: 100 texels of 4 bytes make 400,
  // rounded up to 512.
  uint32_t pitch = (t.width * bpp + 255) & ~255u;
  std::fprintf(stderr, "[RTT_SAVERT] rt=%d w=%u h=%u bpp=%u pitch=%u dxgi=%d bytes=%llu\n", slot, t.width, t.height,
               bpp, pitch, int(t.format), static_cast<unsigned long long>(uint64_t(pitch) * t.height));
  if (!g_save.readback) {
    GpuResourceDesc d{kDimBuffer, 0, uint64_t(pitch) * t.height, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
    if (gpu_failed(S.device->CreateCommittedResource(kHeapReadback, &d, kStateCopyDest, nullptr, &g_save.readback))) {
      g_save.readback = nullptr;
      std::fprintf(stderr, "[RTT_SAVERT] readback buffer alloc FAILED\n");
      return;
    }
  }
  GpuBarrier to{t.resource, kAllSubresources, t.state, kStateCopySource};
  // A transition whose two states are equal is invalid, so a target already in the copy state gets
  // none.
  if (t.state != kStateCopySource) list->ResourceBarrier(1, &to);
  GpuCopyLocation dst{g_save.readback, true, 0, {0, t.format, t.width, t.height, 1, pitch}};
  GpuCopyLocation src{t.resource, false, 0, {}};
  list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  GpuBarrier back{t.resource, kAllSubresources, kStateCopySource, kStatePixelShaderResource};
  list->ResourceBarrier(1, &back);
  // The tracked state must follow the barrier just recorded, or the next transition of this target
  // would name the wrong starting state.
  t.state = kStatePixelShaderResource;
  // The layout is stored with the copy because the write step reads the buffer by these values and
  // does not look at the target again.
  g_save.width = t.width, g_save.height = t.height, g_save.pitch = pitch, g_save.format = t.format;
  g_save.pending = 1;
  std::fprintf(stderr, "[RTT_SAVERT] copy queued: rt=%d %ux%u pitch=%u\n", slot, t.width, t.height, pitch);
  g_save.queued = 1;
}

// Must run after the command list holding the copy has been submitted. Without a pending copy it
// returns at once.
void legacy_diag_rtt_savert_write(bool dumped_frame) {
  if (!g_save.pending) return;
  std::fprintf(stderr, "[RTT_SAVERT] writing rt_save.bmp %ux%u\n", g_save.width, g_save.height);
  // Mapping shows finished data only once the GPU has run the copy; with dumped_frame set, the
  // caller answers for that wait.
  if (!dumped_frame) wait_for_gpu();
  // Cleared before mapping, so a failed Map gives up the save and is not repeated on later calls.
  g_save.pending = 0;
  void* p = nullptr;
  if (gpu_failed(g_save.readback->Map(0, nullptr, &p)) || !p) return;
  const uint8_t* texels = static_cast<const uint8_t*>(p);
  std::vector<uint8_t> swapped;
  if (env_now("RTT_SAVEA")) {
    // Alpha in the red byte: the texel's fourth channel takes the first one's place.
    uint32_t bpp = save_bytes_per_pixel(g_save.format), channel = bpp / 4;
    // The swap works on a copy, leaving the mapped buffer unwritten.
    swapped.assign(texels, texels + size_t(g_save.pitch) * g_save.height);
    for (uint32_t y = 0; y < g_save.height; y++)
      for (uint32_t x = 0; x < g_save.width; x++) {
        uint8_t* t = swapped.data() + size_t(y) * g_save.pitch + size_t(x) * bpp;
        // With 4 bytes per texel, byte 3 replaces byte 0; with 8, bytes 6 and 7 replace bytes 0
        // and 1.
        std::memcpy(t, t + 3 * channel, channel);
      }
    texels = swapped.data();
  }
  if (legacy_write_bmp24("rt_save.bmp", texels, g_save.pitch, g_save.width, g_save.height, g_save.format))
    std::printf("[D3D12] wrote rt_save.bmp (%ux%u dxgi=%u)\n", g_save.width, g_save.height, g_save.format);
  // An empty range tells Direct3D that the CPU wrote nothing to the buffer.
  GpuRange none{0, 0};
  g_save.readback->Unmap(0, &none);
}

void legacy_diag_info_queue() {
  if (!kIq.get() || !S.device) return;
  // The platform's severities: 1 error, 2 warning, 3 information.
  for (const GpuInfoMessage& m : S.device->TakeInfoMessages()) {
    // Messages beyond the eightieth are fetched but not printed.
    if (g_counts.iq_messages >= 80) break;
    g_counts.iq_messages++;
    // The device's scale runs the other way: 2 and above become 1, 1 becomes 2, 0 becomes 3.
    int sev = m.severity >= 2 ? 1 : m.severity == 1 ? 2 : 3;
    std::fprintf(stderr, "[D3D12-IQ][sev=%d id=%d] %s\n", sev, 0, m.text.c_str());
  }
  std::fflush(stderr);
}

void legacy_probes_reset() {
  legacy_perf = {};
  legacy_frame_budget = {};
  legacy_draw_tracker = {};
  // Released before g_save is cleared, as that holds the pointer; the GPU must be done with the
  // copy by then.
  if (g_save.readback) g_save.readback->Release();
  g_save = {};
  g_counts = {};
}
