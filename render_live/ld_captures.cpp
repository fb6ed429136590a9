// The present's captures.
#include "render_live/ld_captures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/env.h"
#include "host/process.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_present.h"

namespace {

struct CaptureState {
  bool surf_done;
  uint32_t frame_counter;
  bool record_started;
  host_process* record;
  uint64_t checks, cleared_after_draw;
  bool csv_done;
};
CaptureState C{};

void ld_record_close_at_exit() { ld_record_close(); }

bool file_exists(const char* path) {
  std::error_code ec;
  return path && std::filesystem::exists(path, ec);
}


void record_frame(const LdSurface& s) {
  if (!C.record_started) {
    C.record_started = true;
    const char* out = env_str("LD_RECORD");
    const char* argv[] = {"ffmpeg", "-nostdin", "-loglevel", "quiet", "-y", "-f", "image2pipe", "-framerate", "30",
                          "-c:v", "ppm", "-i", "-", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-pix_fmt",
                          "yuv420p", "-g", "30", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                          "-flush_packets", "1", out, nullptr};
    C.record = host_process_spawn_pipe(argv);
    std::fprintf(stderr, "[record] %s -> %s\n", C.record ? "ffmpeg" : "FAILED to start ffmpeg", out);
    if (C.record) std::atexit(ld_record_close_at_exit);
  }
  if (!C.record) return;
  char* buf = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&buf, &size);
  if (!mem) return;
  ld_capture_stream = mem;
  int64_t n = ld_write_ppm(nullptr, &s);
  ld_capture_stream = nullptr;
  std::fclose(mem);
  if (n >= 0 && !host_process_write(C.record, buf, size)) {
    // The encoder quit: the recording stops, the game goes on.
    std::fputs("[record] encoder stopped reading; recording ended\n", stderr);
    ld_record_close();
  }
  std::free(buf);
}

}  // namespace

void ld_record_close() {
  if (!C.record) return;
  host_process_close_wait(C.record, 5000);
  C.record = nullptr;
}

void ld_captures_reset() {
  // A recording already running keeps its pipe.
  host_process* keep = C.record;
  bool started = C.record_started;
  C = {};
  C.record = keep;
  C.record_started = started;
}

void ld_capture_surface_dump() {
  const char* dir = env_now("LD_SURF_DUMP");
  if (!dir || !*dir) return;
  static const env_cached<std::string> gate{[] {
    const char* g = env_str("LD_SURF_DUMP_GATE");
    return std::string(g ? g : "");
  }};
  bool due;
  if (!gate.get().empty()) {
    due = file_exists(gate.get().c_str());
    if (!due) C.surf_done = false;  // each new appearance of the gate dumps once more
  } else {
    due = ld_frame_counter >= env_c_number("LD_SURF_DUMP_FRAME", 1200);
  }
  if (!due || C.surf_done) return;
  C.surf_done = true;
  for (uint32_t i = 0; i < ld_surface_count; i++) {
    const LdSurface& s = ld_surfaces[i];
    char path[600];
    std::snprintf(path, sizeof path, "%s/f%06u_surf_%02u_%08X_%ux%u.ppm", dir, ld_frame_counter, i, s.offset, s.width,
                  s.height);
    int64_t n = ld_write_ppm(path, &s);
    std::fprintf(stderr, "[surf-dump] slot=%u %u:0x%08X %ux%u nonblack=%llu draw_gen=%u clear_gen=%u\n", i,
                 s.location, s.offset, s.width, s.height, static_cast<unsigned long long>(n < 0 ? 0 : n), s.drawn_at,
                 s.cleared_at);
  }
}

bool ld_capture_frame_dump_considered() {
  static const env_cached<std::string> dir{[] {
    const char* d = env_str("LD_FRAME_DUMP");
    return std::string(d ? d : "");
  }};
  static const env_cached<std::string> gate{[] {
    const char* g = env_str("LD_FRAME_DUMP_GATE");
    return std::string(g ? g : "");
  }};
  if (dir.get().empty() || ld_frame_counter < env_u32("LD_FRAME_DUMP_FROM", 0)) return false;
  if (!gate.get().empty() && !file_exists(gate.get().c_str())) return false;
  return true;
}

void ld_capture_frame(const LdSurface& s, bool considered) {
  if (considered) {
    uint32_t c = C.frame_counter++;
    int64_t every = int64_t(env_u64("LD_FRAME_DUMP_EVERY", 300));
    if (every < 1) every = 300;
    if (c % uint64_t(every) == 0) {
      char path[600];
      std::snprintf(path, sizeof path, "%s/frame_%06u.ppm", env_str("LD_FRAME_DUMP"), c);
      int64_t n = ld_write_ppm(path, &s);
      std::fprintf(stderr, "[frame-dump] %s %ux%u nonblack=%llu\n", path, s.width, s.height,
                   static_cast<unsigned long long>(n < 0 ? 0 : n));
      std::fflush(stderr);
    }
  }
  if (env_nonempty("LD_RECORD")) record_frame(s);
}

void ld_capture_present_check(uint32_t slot) {
  if (!env_set("LD_PRESENT_DBG")) return;
  const LdSurface& s = ld_surfaces[slot];
  C.checks++;
  if (s.drawn_at < s.cleared_at) C.cleared_after_draw++;
  if (C.checks % 256 == 0)
    std::fprintf(stderr,
                 "[present] %llu/%llu presents showed a surface cleared after its last draw (%.1f%%); target=%u "
                 "%u:0x%X %ux%u draw_gen=%u clear_gen=%u\n",
                 static_cast<unsigned long long>(C.cleared_after_draw), static_cast<unsigned long long>(C.checks),
                 100.0 * double(C.cleared_after_draw) / double(C.checks), slot, s.location, s.offset, s.width, s.height,
                 s.drawn_at, s.cleared_at);
}

void ld_present_csv() {
  if (C.csv_done || ld_present_count == 0 || ld.perf_freq <= 0) return;
  C.csv_done = true;
  char path[128];
  std::snprintf(path, sizeof path, "scratch/present_qpc_%lu.csv", static_cast<unsigned long>(host_process_id()));
  std::error_code ec;
  std::filesystem::create_directories("scratch", ec);
  FILE* f = std::fopen(path, "w");
  if (!f) return;
  bool diag = ld.schedule_diag;
  std::fprintf(f, "# qpc_frequency=%lld\n", static_cast<long long>(ld.perf_freq));
  std::fputs(diag ? "present_id,guest_frame,qpc,process_kernel_100ns,process_user_100ns,present_thread_kernel_100ns,"
                    "present_thread_user_100ns,present_thread_id\n"
                  : "present_id,guest_frame,qpc\n",
             f);
  uint64_t total = ld_present_count;
  uint64_t first = total > kLdPresentRing ? total - kLdPresentRing + 1 : 1;
  for (uint64_t n = first; n <= total; n++) {
    const PresentRecord& r = ld_present_ring[(n - 1) % kLdPresentRing];
    if (r.number != n) continue;
    if (diag)
      std::fprintf(f, "%llu,%u,%lld,%llu,%llu,%llu,%llu,%u\n", static_cast<unsigned long long>(r.number),
                   r.guest_frame, static_cast<long long>(r.tick), static_cast<unsigned long long>(r.process_kernel),
                   static_cast<unsigned long long>(r.process_user), static_cast<unsigned long long>(r.thread_kernel),
                   static_cast<unsigned long long>(r.thread_user), r.thread_id);
    else
      std::fprintf(f, "%llu,%u,%lld\n", static_cast<unsigned long long>(r.number), r.guest_frame,
                   static_cast<long long>(r.tick));
  }
  std::fclose(f);
  std::fprintf(stderr, "[present-qpc] preserved %llu successful presents at %lld Hz in %s\n",
               static_cast<unsigned long long>(total - first + 1), static_cast<long long>(ld.perf_freq), path);
}
