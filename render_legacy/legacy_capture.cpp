// Frame dumps and one-frame captures.
#include "render_legacy/legacy_capture.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "host/file.h"
#include "host/fs.h"
#include "host/gpu.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/legacy_replay_diag.h"
#include "render_legacy/texture_layout.h"
#include "render_legacy/vp_draw.h"

// Saves frames of the legacy renderer to disk: numbered BMPs of a read-back buffer, and capture
// directories with a text manifest and BMPs of the render targets. The F12 and schedule triggers
// each decide whether the frame just replayed is due, then hand it to legacy_capture_frame, which
// settles the root directory and writes the files. They read the renderer's record array and
// target slots as the replay left them, so they have to run before the next frame records over
// these. Counters, the chosen root and the schedule share one unlocked state block.
LegacyCaptureState legacy_capture_state{};

namespace {

LegacyState& S = g_legacy;
LegacyCaptureState& C = legacy_capture_state;
constexpr uint32_t kManifestOps = 2048;
constexpr uint32_t kConstantDraws = 4;

void append(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string* out, const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had, so a result of 600 must append
  // only the 511 characters that line really holds.
  if (n > 0) out->append(line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
}

// The manifest and the BMP loop share this test, so a capture lists the same targets that it tries
// to write.
bool slot_live(const LegacyColorTarget& t) { return t.resource && t.used; }

void clear_line(std::string* out, uint32_t i, const DrawRecord& r) {
  append(out, "op%03u CLEAR rt=0x%08X mrt=0x%X/0x%X/0x%X cc=(%.3f,%.3f,%.3f,%.3f) mask=0x%X z=0x%08X zc=%g\n", i, r.rt,
         r.mrt[0], r.mrt[1], r.mrt[2], double(r.clear_rgba[0]), double(r.clear_rgba[1]), double(r.clear_rgba[2]),
         double(r.clear_rgba[3]), r.clear_mask, r.zeta, double(r.clear_depth));
}

void draw_lines(std::string* out, uint32_t i, const DrawRecord& r) {
  append(out,
         "op%03u DRAW  rt=0x%08X mrt=0x%X/0x%X/0x%X vp=%u,%u,%ux%u fp=0x%08X vs=%d n=%u cmask=%X blend=%d bk=0x%X "
         "t0=0x%08X t1=0x%08X t2=0x%08X t3=0x%08X z=0x%08X zs=0x%llX at=0x%X cull=0x%X\n",
         i, r.rt, r.mrt[0], r.mrt[1], r.mrt[2], r.viewport[0], r.viewport[1], r.viewport[2], r.viewport[3], r.fp,
         r.vs_idx, r.cnt, r.cmask, int(r.blend_enable), r.blend, r.tex[0].offset, r.tex[1].offset, r.tex[2].offset,
         r.tex[3].offset, r.zeta, static_cast<unsigned long long>(r.zs), r.alpha_test, r.cull);
  for (int u = 0; u < 16; u++) {
    const LegacyTexBinding& t = r.tex[u];
    if (!t.bound) continue;
    // Bits 0x20 and 0x40 of the format pick the tags: 0x85 prints SZ, 0xA5 prints LN and 0xE5
    // prints LN,NR.
    append(out, "      t%d off=0x%08X fmt=0x%02X (%s%s) %ux%u remap=0x%04X\n", u, t.ea, t.format,
           t.format & 0x20 ? "LN" : "SZ", t.format & 0x40 ? ",NR" : "", t.width, t.height, t.remap & 0xFFFF);
  }
}

// The constant blocks of the first offscreen geometry draws, from the half of the
// constant buffer that the frame just replayed wrote.
void constant_lines(std::string* out, uint32_t n) {
  append(out, "--- vp constants (first offscreen geometry draws) ---\n");
  uint32_t shown = 0;
  for (uint32_t i = 0; i < n && shown < kConstantDraws; i++) {
    const DrawRecord& r = S.records[i];
    if (r.is_clear || r.rt == 0) continue;
    // The parity has already moved on to the next frame, hence 1 - S.parity. With parity now 0,
    // record 5 lies in slot 2048 + 5 = 2053.
    const float* c = reinterpret_cast<const float*>(
        S.vp_cb_ptr + (uint64_t(1 - S.parity) * kLegacyRecords + i) * kLegacyVpSlotBytes);
    // The highest four-float slot with a value above 1e-9: float 19 gives slot 4. It stays -1 for
    // an all-zero block, and the listing below then prints nothing. A NaN fails both comparisons,
    // so it changes neither result.
    int last = -1;
    float maxabs = 0;
    for (int k = 0; k < 2048; k++) {
      float a = std::fabs(c[k]);
      if (a > 1e-9f) last = k / 4;
      if (a > maxabs) maxabs = a;
    }
    append(out, "op%03u vs=%d lastNZslot=%d maxabs=%.3f\n", i, r.vs_idx, last, double(maxabs));
    if (shown == 0)
      for (int k = 0; k <= last; k++) {
        const float* v = c + 4 * k;
        if (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) continue;
        append(out, "   c[%3d] = %9.4f %9.4f %9.4f %9.4f\n", k, double(v[0]), double(v[1]), double(v[2]), double(v[3]));
      }
    shown++;
  }
}

// Moves p past the digits it reads and leaves *out alone on failure. Testing the limit after each
// digit keeps the 64-bit sum from wrapping on a long number; p then stops among the digits and the
// caller skips the rest.
bool parse_u32(const char*& p, uint32_t* out) {
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + uint32_t(*p++ - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = uint32_t(v);
  return true;
}

// RSX_CAP "start:count:interval"; a field that is 0, missing or malformed takes its
// default (200, 1, 1).
void parse_schedule(const char* v) {
  // "300::5" gives start 300, count 1 and interval 5: the empty middle field fails to parse, stays
  // 0 and takes its default.
  uint32_t f[3] = {0, 0, 0};
  const char* p = v;
  for (int i = 0; i < 3; i++) {
    if (!parse_u32(p, &f[i])) f[i] = 0;
    while (*p && *p != ':') p++;
    if (*p == ':') p++;
  }
  C.cap_start = f[0] ? f[0] : 200;
  C.cap_count = f[1] ? f[1] : 1;
  C.cap_interval = f[2] ? f[2] : 1;
  C.schedule_parsed = 1;
}

}  // namespace

// The copy into readback must be complete before the call, since nothing here waits for the GPU.
void legacy_dump_frame_bmp(GpuResource* readback, uint32_t row_pitch, uint32_t width, uint32_t height,
                           const char* dump_name) {
  if (!readback) return;
  GpuRange read{0, uint64_t(row_pitch) * height};
  void* p = nullptr;
  if (gpu_failed(readback->Map(0, &read, &p)) || !p) return;
  static const env_cached<std::string> dir{[] {
    const char* d = env_str("GLINTMOR_DUMP_DIR");
    return std::string(d ? d : "");
  }};
  char path[512];
  // With directory "out", no name and counter 7 the path is "out/frame_007.bmp". An empty
  // directory drops the slash too, so the file lands in the working directory instead of the root.
  std::snprintf(path, sizeof path, "%s%s%s_%03d.bmp", dir.get().c_str(), dir.get().empty() ? "" : "/",
                dump_name && *dump_name ? dump_name : "frame", int(C.dump_counter));
  // The number is used up even when the write fails, but not when the mapping failed above.
  C.dump_counter++;
  if (legacy_write_bmp24(path, static_cast<const uint8_t*>(p), row_pitch, width, height, kFmtR8G8B8A8Unorm))
    std::printf("[D3D12] dumped %s (%ux%u)\n", path, width, height);
  // The empty range tells Unmap that the CPU wrote nothing.
  GpuRange none{0, 0};
  readback->Unmap(0, &none);
}

// Once F12 has chosen a root, scheduled captures go there as well.
std::string legacy_capture_root() {
  if (C.root[0]) return C.root;
  const char* env = env_now("RSX_CAP_DIR");
  return env && *env ? env : "rsxcap";
}

std::string legacy_capture_manifest(uint32_t records) {
  std::string out;
  // The clamp keeps the loops inside the record array; the header line still prints the count as
  // passed in.
  uint32_t n = records < kManifestOps ? records : kManifestOps;
  append(&out, "frame_count=%llu draws=%u backbuffer=%ux%u\n", static_cast<unsigned long long>(S.frame_counter),
         records, S.width, S.height);
  for (uint32_t s = 0; s < kLegacyColorTargets; s++) {
    const LegacyColorTarget& t = S.color_targets[s];
    if (slot_live(t)) append(&out, "offrt[%d] off=0x%08X %ux%u dxgi=%u\n", int(s), t.offset, t.width, t.height, t.format);
  }
  append(&out, "--- ops ---\n");
  for (uint32_t i = 0; i < n; i++) {
    if (S.records[i].is_clear)
      clear_line(&out, i, S.records[i]);
    else
      draw_lines(&out, i, S.records[i]);
  }
  if (S.vp_cb_ptr) constant_lines(&out, n);
  return out;
}

void legacy_capture_frame(uint32_t back_index, uint32_t records, uint32_t number) {
  std::string root = legacy_capture_root();
  char frame[64];
  std::snprintf(frame, sizeof frame, "frame_%02u", number);
  std::string dir = root + "/" + frame;
  host_fd root_fd;
  // A root that cannot be opened skips only the mkdir; the writes below are still tried.
  if (host_fs_open_root(root.c_str(), true, &root_fd) == host_fs_status::ok) host_fs_mkdir(root_fd, frame);
  std::string manifest = legacy_capture_manifest(records);
  host_write_file((dir + "/manifest.txt").c_str(), manifest.data(), manifest.size());
  // The back buffer is handed over as being in the present state, so the replay must have returned
  // it to that state first.
  if (back_index < 2 && S.back_buffers[back_index])
    legacy_dump_texture_bmp(S.back_buffers[back_index], S.width, S.height, kFmtR8G8B8A8Unorm, kStatePresent,
                            back_index, (dir + "/backbuffer.bmp").c_str());
  for (uint32_t s = 0; s < kLegacyColorTargets; s++) {
    const LegacyColorTarget& t = S.color_targets[s];
    if (!slot_live(t)) continue;
    char name[32];
    // The name carries the same eight hex digits as the manifest's off= field, which ties each
    // image to its line.
    std::snprintf(name, sizeof name, "/rt_%08X.bmp", t.offset);
    legacy_dump_texture_bmp(t.resource, t.width, t.height, t.format, t.state, back_index, (dir + name).c_str());
  }
  std::printf("[RSXCAP] frame %llu -> %s (%u ops)\n", static_cast<unsigned long long>(S.frame_counter), dir.c_str(),
              records);
}

void legacy_f12_capture(uint32_t* capture_request, uint32_t back_index, uint32_t records) {
  if (!capture_request || !*capture_request || records == 0) return;
  *capture_request = 0;
  const char* env = env_now("RSX_CAP_DIR");
  if (!C.root[0] && !(env && *env)) {
    host_fd logs;
    host_fs_open_root("logs", true, &logs);
    std::snprintf(C.root, sizeof C.root, "%s", "logs/cap_live");
  }
  // F12 directories start at frame_50 while the schedule counts from frame_00, so the two stay
  // apart for the schedule's first 50 captures.
  uint32_t number = C.f12_taken + 50;
  legacy_capture_frame(back_index, records, number);
  std::printf("[rsxcap] F12: frame %llu (%u draws) saved to %s/frame_%02u\n",
              static_cast<unsigned long long>(S.frame_counter), records, legacy_capture_root().c_str(), number);
  std::fflush(stdout);
  C.f12_taken++;
}

void legacy_scheduled_capture(uint32_t back_index, uint32_t records) {
  if (!C.schedule_parsed) {
    const char* v = env_str("RSX_CAP");
    if (!v) return;
    parse_schedule(v);
  }
  // Start 200 and interval 10 make frames 200, 210 and 220 due. If 210 has no records, the next
  // frame with some is taken instead, and the third capture stays due at 220 because the sum
  // counts from the start frame.
  uint64_t due = uint64_t(C.cap_start) + uint64_t(C.cap_taken) * C.cap_interval;
  if (C.cap_taken >= C.cap_count || S.frame_counter < due || records == 0) return;
  legacy_capture_frame(back_index, records, C.cap_taken);
  C.cap_taken++;
}

void legacy_capture_reset() { C = {}; }
