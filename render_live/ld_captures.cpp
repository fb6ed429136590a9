// The present's captures.
#include "render_live/ld_captures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/env.h"
#include "core/vm.h"
#include "host/process.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_present.h"

namespace {

// Writes what the present shows, and the state around it, to image files, an encoder's input pipe,
// a CSV file and stderr. Nearly all of it runs only when an environment variable asks for it. The
// progress of these captures sits in the one object C, so that each dump knows whether it has run.
// A present first takes a counter value from ld_capture_frame_dump_take and later hands it to
// ld_capture_frame with the chosen surface. ld_ps1_status sets the video-memory mark, which can in
// turn release the surface dump. ld_captures_reset clears everything except the running recording.
struct CaptureState {
  bool surf_done;
  bool vram_ready, vram_named, fb_done;
  // printouts counts the status calls that pass the PS1_PC test, and the event listing waits for
  // the third. ring_dumps stops the packet dump after three.
  uint32_t printouts, ring_dumps;
  // Advances only for presents the frame dump considers, so it can lag behind ld_frame_counter.
  uint32_t frame_counter;
  // Stays true when the encoder fails to start or quits, so one process makes a single attempt to
  // record.
  bool record_started;
  host_process* record;
  uint64_t checks, cleared_after_draw;
  bool csv_done;
};
CaptureState C{};

void ld_record_close_at_exit() { ld_record_close(); }

// The error_code overload makes a file system error read as "not there" instead of throwing in the
// middle of a present.
bool file_exists(const char* path) {
  std::error_code ec;
  return path && std::filesystem::exists(path, ec);
}


// Starts the encoder on the first frame, then builds each frame as a PPM in memory and writes it
// down the pipe whole.
void record_frame(const LdSurface& s) {
  if (!C.record_started) {
    C.record_started = true;
    const char* out = env_str("LD_RECORD");
    // The scale filter rounds each side down to an even number, which yuv420p needs: 1279 becomes
    // 1278. The fragmented layout keeps the part already written playable if the process dies
    // before the encoder finishes.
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
  // While this is set, the PPM goes into the memory stream, which is why the path is null. It is
  // cleared straight after the call so that later dumps reach their own files.
  ld_capture_stream = mem;
  int64_t n = ld_write_ppm(nullptr, &s);
  ld_capture_stream = nullptr;
  // buf and size hold their final values only once the stream is closed, so this must come before
  // the pipe write.
  std::fclose(mem);
  if (n >= 0 && !host_process_write(C.record, buf, size)) {
    // The encoder quit: the recording stops, the game goes on.
    std::fputs("[record] encoder stopped reading; recording ended\n", stderr);
    ld_record_close();
  }
  std::free(buf);
}

}  // namespace

// The pointer is null after the first close, so the exit handler does nothing when the recording
// has already ended.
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
  // With a gate file named, the dump is due while that file exists. Otherwise it waits for the
  // video-memory mark or for a frame number, 1200 by default.
  bool due;
  if (!gate.get().empty()) {
    due = file_exists(gate.get().c_str());
    if (!due) C.surf_done = false;  // each new appearance of the gate dumps once more
  } else {
    static env_cached_flag on_vram{"LD_SURF_DUMP_ON_VRAM", 0};
    due = on_vram.get() ? C.vram_ready : ld_frame_counter >= env_c_number("LD_SURF_DUMP_FRAME", 1200);
  }
  if (!due || C.surf_done) return;
  C.surf_done = true;
  for (uint32_t i = 0; i < ld_surface_count; i++) {
    const LdSurface& s = ld_surfaces[i];
    char path[600];
    // Slot 3 at offset 0x01000000, 1280x720, in frame 1200 gives
    // f001200_surf_03_01000000_1280x720.ppm.
    std::snprintf(path, sizeof path, "%s/f%06u_surf_%02u_%08X_%ux%u.ppm", dir, ld_frame_counter, i, s.offset, s.width,
                  s.height);
    int64_t n = ld_write_ppm(path, &s);
    std::fprintf(stderr, "[surf-dump] slot=%u %u:0x%08X %ux%u nonblack=%llu draw_gen=%u clear_gen=%u\n", i,
                 s.location, s.offset, s.width, s.height, static_cast<unsigned long long>(n < 0 ? 0 : n), s.drawn_at,
                 s.cleared_at);
  }
}

int64_t ld_capture_frame_dump_take() {
  static const env_cached<std::string> dir{[] {
    const char* d = env_str("LD_FRAME_DUMP");
    return std::string(d ? d : "");
  }};
  static const env_cached<std::string> gate{[] {
    const char* g = env_str("LD_FRAME_DUMP_GATE");
    return std::string(g ? g : "");
  }};
  // Both refusals leave the counter alone, so numbering starts at 0 with the first present that
  // passes, however late the gate file appears.
  if (dir.get().empty() || ld_frame_counter < env_u32("LD_FRAME_DUMP_FROM", 0)) return -1;
  if (!gate.get().empty() && !file_exists(gate.get().c_str())) return -1;
  return C.frame_counter++;
}

void ld_capture_frame(const LdSurface& s, int64_t c) {
  if (c >= 0) {
    int64_t every = int64_t(env_u64("LD_FRAME_DUMP_EVERY", 300));
    // Zero would divide by zero in the test below. With the default of 300, counter values 0, 300
    // and 600 are written, so the first considered present is always dumped.
    if (every < 1) every = 300;
    if (c % every == 0) {
      char path[600];
      std::snprintf(path, sizeof path, "%s/frame_%06u.ppm", env_str("LD_FRAME_DUMP"), uint32_t(c));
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
  // Equal generations are not counted; only a clear later than the last draw is.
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
  // Returning here leaves csv_done unset, so a later call can still write the file once there are
  // presents. Past this point the attempt counts as made, even if the file cannot be opened.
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
  // Presents are numbered from 1 and the ring keeps the latest ones. With a ring of 4 and 10
  // presents, first is 7, and presents 7 to 10 sit at indexes 2, 3, 0 and 1.
  uint64_t first = total > kLdPresentRing ? total - kLdPresentRing + 1 : 1;
  for (uint64_t n = first; n <= total; n++) {
    const PresentRecord& r = ld_present_ring[(n - 1) % kLdPresentRing];
    // A slot holding some other present's number has no data for n and is left out.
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

namespace {

uint32_t rd(uint32_t ea) { return uint32_t(vm_ld32(ea)); }
uint32_t swapped(uint32_t ea) { return __builtin_bswap32(rd(ea)); }

void ps1_events() {
  uint32_t r = rd(0x001BC35C);
  uint32_t table = swapped(r + 288), size = swapped(r + 292);
  std::fprintf(stderr, "[ps1ev] ram=0x%08X  EvCB tbl=0x%08X size=%u\n", r, table, size);
  // The mask keeps the offset within 2 MB of RAM, so table addresses 0x8000E028 and 0xA000E028
  // both lead to r + 0xE028.
  uint32_t base = r + (table & 0x1FFFFF);
  for (uint32_t off : {0xB218u, 0xB21Cu, 0xB220u, 0xB224u, 0xB228u}) {
    uint32_t h = swapped(r + off);
    std::fprintf(stderr, "[ps1ev]   slot 0x%04X handle=0x%08X", off, h);
    if (table && (h >> 24) == 0xF1) {
      // The low half of the handle is an index into 28-byte entries: 0xF1000003 lies 84 bytes past
      // base.
      uint32_t e = base + (h & 0xFFFF) * 28;
      std::fprintf(stderr, "  idx=%u class=0x%08X status=0x%08X spec=0x%08X mode=0x%08X", h & 0xFFFF, swapped(e),
                   swapped(e + 4), swapped(e + 8), swapped(e + 12));
    }
    std::fputc('\n', stderr);
  }
  uint32_t entries = size / 28, shown = 0;
  for (uint32_t i = 0; i < entries && i < 32; i++) {
    uint32_t e = base + i * 28;
    if (!rd(e) && !rd(e + 4)) continue;
    shown++;
    std::fprintf(stderr, "[ps1ev]   EvCB[%2u] class=0x%08X status=0x%08X spec=0x%08X mode=0x%08X func=0x%08X\n", i,
                 swapped(e), swapped(e + 4), swapped(e + 8), swapped(e + 12), swapped(e + 16));
  }
  std::fprintf(stderr, "[ps1ev]   %u of %u EvCB entries in use\n", shown, entries);
}

void ps1_gp0_histogram(uint32_t o, uint32_t b) {
  uint32_t types[8] = {}, words[8] = {};
  for (uint32_t k = 1; k <= 64; k++) {
    // Steps back one 256-byte packet at a time, the mask keeping the offset inside an 8 MB ring.
    // With o = 0x4000, k = 1 gives 0x3F00 and k = 64 gives 0.
    uint32_t pkt = b + ((o - 256 * k) & 0x7FFFFF);
    types[rd(pkt) & 7]++;
    bool shown = false;
    for (uint32_t w = 4; w < 64; w++) {
      uint32_t v = rd(pkt + 4 * w);
      // The top three bits choose the group. Every nonzero word is counted, operands as well as
      // commands.
      if (v) words[v >> 29]++;
      // The limit of 61 keeps the two operand words inside the 64-word packet. One fill is printed
      // per packet.
      if (!shown && w <= 61 && (v >> 24) == 2) {
        shown = true;
        std::fprintf(stderr, "[gp0fill] pkt+0x%X cmd=%08X xy=%08X wh=%08X\n", 4 * w, v, rd(pkt + 4 * w + 4),
                     rd(pkt + 4 * w + 8));
      }
    }
  }
  std::fputs("[gp0hist] last 64 pkts types[", stderr);
  for (uint32_t t : types) std::fprintf(stderr, "%u ", t);
  std::fprintf(stderr, "] words: misc=%u POLY=%u line=%u rect=%u xfer=%u %u %u %u\n", words[0], words[1], words[2],
               words[3], words[4], words[5], words[6], words[7]);
}

void ps1_fbdump(const uint8_t* vram) {
  const char* path = env_str("PS1_FBDUMP");
  FILE* f = path ? std::fopen(path, "wb") : nullptr;
  if (!f) return;
  std::fprintf(f, "P6\n1024 512\n255\n");
  std::string row(1024 * 3, '\0');
  for (uint32_t y = 0; y < 512; y++) {
    for (uint32_t x = 0; x < 1024; x++) {
      uint16_t v = uint16_t(vram[y * 2048 + x * 2] | (vram[y * 2048 + x * 2 + 1] << 8));
      // Widens five bits to eight by a fixed-point multiply: 0 stays 0, 16 gives 131 and 31 gives
      // 255.
      auto c = [](uint32_t five) { return char(uint8_t((five * 2156535u) >> 18)); };
      row[x * 3] = c((v >> 10) & 31);
      row[x * 3 + 1] = c((v >> 5) & 31);
      row[x * 3 + 2] = c(v & 31);
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  std::fclose(f);
}

}  // namespace

// Once set, the mark stays until ld_captures_reset, even if video memory is later emptied.
bool ld_ps1_vram_ready() { return C.vram_ready; }

void ld_ps1_status() {
  if (!env_set("PS1_PC")) return;
  C.printouts++;
  // 1. The guest program's state words.
  uint32_t pc = 0xFFFFFFFF, prev = 0, changes = 0;
  // Samples one guest word repeatedly, keeping the lowest value and counting the changes. A count
  // of 0 means it held still for the whole loop.
  for (uint32_t i = 0; i < 20000; i++) {
    uint32_t v = rd(0x0076C188);
    if (v < pc) pc = v;
    if (i && v != prev) changes++;
    prev = v;
  }
  uint32_t ring_ptr = rd(0x001BC3E4);
  // A null ring pointer becomes 0xFFFFFFFF, which the packet dumps below test for before using the
  // offset.
  uint32_t ring_off = ring_ptr ? rd(ring_ptr) : 0xFFFFFFFF;
  std::fprintf(stderr,
               "[ps1] pc=0x%08X(chg=%u) exited=%u total=%u cost=%u budget=%d reason=%d evhead=0x%08X ring[off=0x%08X] "
               "pub[%06X %06X %06X %06X] done[%06X %06X %06X %06X]\n",
               pc, changes, rd(0x0076C190), rd(0x0076C1A4), rd(0x0076C194), int32_t(rd(0x0076C1A0)),
               int32_t(rd(0x0076C1B8)), rd(0x0076C5C0), ring_off, rd(0xE0015010), rd(0xE0115010), rd(0xE0215010),
               rd(0xE0315010), rd(0xE0015020), rd(0xE0115020), rd(0xE0215020), rd(0xE0315020));
  // 2. Video memory.
  const uint8_t* vram =
      ld.resolver ? static_cast<const uint8_t*>(ld.resolver(ld.resolver_ctx, 1, 0x400000, 0x100000)) : nullptr;
  // Without mapped video memory everything below is skipped, so the ready mark cannot be set
  // either.
  if (!vram) {
    std::fputs("[ps1] vram: not mapped\n", stderr);
    return;
  }
  if (!C.vram_named) {
    C.vram_named = true;
    std::fprintf(stderr, "[ps1] VRAM guest EA = 0x%08X\n", uint32_t(vram - vm_base));
  }
  uint32_t nonzero = 0, first = 0;
  for (uint32_t i = 0; i < 262144; i++) {
    uint32_t w;
    std::memcpy(&w, vram + 4 * i, 4);
    // The count is still 0 at the first nonzero word, so first is stored once.
    if (w && !nonzero++) first = 4 * i;
  }
  std::fprintf(stderr, "[ps1] vram nonzero=%u/%u first=+0x%X\n", nonzero, 262144u, first);
  // 3-5.
  if (env_set("PS1_EVENTS") && C.printouts == 3) ps1_events();
  uint32_t b = rd(0x001BC418);
  if (env_set("PS1_GP0HIST") && ring_off != 0xFFFFFFFF && ring_off >= 0x4000 && b) ps1_gp0_histogram(ring_off, b);
  // The oldest packet shown starts 768 bytes back, so a smaller offset would reach below the
  // ring's base.
  if (env_set("PS1_RINGDUMP") && C.ring_dumps < 3 && ring_off != 0xFFFFFFFF && ring_off > 767 && b) {
    C.ring_dumps++;
    for (uint32_t back : {768u, 512u, 256u}) {
      uint32_t pkt = b + ring_off - back;
      std::fprintf(stderr, "[ring] pkt@0x%08X type=%u:", pkt, rd(pkt));
      for (uint32_t w = 4; w <= 15; w++) std::fprintf(stderr, " %08X", rd(pkt + 4 * w));
      std::fputc('\n', stderr);
    }
  }
  // 6-7.
  if (nonzero >= env_u32("PS1_VRAM_READY", 20000)) C.vram_ready = true;
  if (env_nonempty("PS1_FBDUMP") && !C.fb_done && nonzero >= env_u32("PS1_FBDUMP_MIN", 20000)) {
    // Marked before writing, so a path that cannot be opened is not tried again.
    C.fb_done = true;
    ps1_fbdump(vram);
  }
}
