// Frame dumps and one-frame captures on the CPU driver: the BMP form, the capture
// directory with its manifest, and the F12 and RSX_CAP triggers.
#include "render_legacy/legacy_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "render_legacy/legacy_diag.h"
#include "render_legacy/legacy_replay_diag.h"
#include "render_legacy/state_keys.h"
#include "render_legacy/vp_draw.h"
#include "tests/render_legacy/recording_fixture.h"
#include "tests/support/expect_lines.h"
#include "tests/support/frame_check.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;
LegacyState& S = g_legacy;

// A file that cannot be opened gives an empty vector, not an error, so a caller checks the size
// before it indexes into the bytes.
std::vector<uint8_t> file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}
std::string file_text(const fs::path& p) {
  std::vector<uint8_t> b = file_bytes(p);
  return std::string(b.begin(), b.end());
}
// The order in which directory_iterator visits entries is unspecified, so the names are sorted to
// allow comparison with a fixed list. The iterator throws when dir does not exist, so a caller
// that expects a missing directory has to test for it first.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// Fixture for tests that write real files relative to the working directory. SetUp resets the
// capture state and deletes the output directories, so numbering starts afresh and files from an
// earlier test cannot satisfy a check. A typical test fills S.records by hand, gets a finished
// back buffer from replay_red, calls the capture or dump function with that buffer's slot, and
// then reads back the printed line and the files.
class LegacyCapture : public LegacyRecordingGpu {
 protected:
  void SetUp() override {
    LegacyRecordingGpu::SetUp();
    legacy_capture_reset();
    for (const char* d : {"rsxcap", "logs", "dumps"}) fs::remove_all(d);
  }
  void TearDown() override {
    // Environment variables outlive a test within the process, so they are removed here and the
    // cached values dropped with them. A new test that sets another variable must add it to this
    // list.
    for (const char* v : {"RSX_CAP", "RSX_CAP_DIR", "GLINTMOR_DUMP_DIR"}) unsetenv(v);
    env_cache_reset();
  }
  void set(const char* name, const char* value) {
    setenv(name, value, 1);
    env_cache_reset();
  }
  // Runs fn inside an open command list of frame slot 0, then submits and waits.
  template <typename F>
  void on_list(F fn) {
    // Resetting an allocator requires that the GPU has finished the commands recorded from it,
    // which is why on_list ends with a wait. A failed ASSERT returns from on_list before fn runs,
    // but the calling test carries on.
    ASSERT_FALSE(gpu_failed(S.allocators[0]->Reset()));
    ASSERT_FALSE(gpu_failed(S.list->Reset(S.allocators[0], nullptr)));
    fn();
    S.list->Close();
    S.queue->ExecuteCommandLists(1, &S.list);
    wait_for_gpu();
  }
  // A replay of no records with the screen cleared to red; answers its back buffer.
  uint32_t replay_red() {
    S.clear_color[0] = 1, S.clear_color[1] = 0, S.clear_color[2] = 0, S.clear_color[3] = 1;
    // The slot is taken before render_frame because presenting moves S.frame_index on to the next
    // buffer. Reading it afterwards would hand the caller a buffer that does not hold this frame.
    uint32_t slot = S.frame_index;
    tw_stderr_watch quiet(1);
    render_frame();
    return slot;
  }
  // A read-back buffer of rows `pitch` apart holding pixel (x, y) = (x, y, 7, 255).
  GpuResource* readback(uint32_t w, uint32_t h, uint32_t pitch) {
    // The buffer is described as one row of pitch * h bytes, widened to 64 bits before the
    // multiplication; for pitch 256 and height 3 that is 768 bytes. The caller owns the returned
    // resource and releases it.
    GpuResourceDesc d{kDimBuffer, 0, uint64_t(pitch) * h, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
    GpuResource* rb = nullptr;
    EXPECT_FALSE(gpu_failed(S.device->CreateCommittedResource(kHeapReadback, &d, kStateCopyDest, nullptr, &rb)));
    void* p = nullptr;
    rb->Map(0, nullptr, &p);
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) {
        // Rows start at multiples of pitch, not of 4 * w, so a reader that ignores the pitch picks
        // up wrong pixels. Coordinates are stored modulo 256: row 719 holds 207 in its green byte.
        uint8_t* px = static_cast<uint8_t*>(p) + y * pitch + 4 * x;
        px[0] = uint8_t(x), px[1] = uint8_t(y), px[2] = 7, px[3] = 255;
      }
    rb->Unmap(0, nullptr);
    return rb;
  }
  // Builds the smallest draw the manifest can describe: three vertices, a full colour mask and a
  // 64x32 viewport, with the rest zero. rt 0 means the screen, and a distinct fp tells the records
  // apart in the output.
  DrawRecord draw(uint32_t rt, uint32_t fp) {
    DrawRecord r{};
    r.is_vp = 1, r.fp = fp, r.rt = rt, r.cnt = 3, r.cmask = 0xF, r.vs_idx = 0, r.blend = kLegacyDefaultBlendKey;
    r.viewport[2] = 64, r.viewport[3] = 32;
    return r;
  }
};

TEST_F(LegacyCapture, a_one_pixel_wide_dump_has_four_byte_rows_bottom_up_in_bgr) {
  GpuResource* rb = readback(1, 3, 256);
  tw_stderr_watch out(1);
  // The source rows are 256 bytes apart while a BMP row here is 3 bytes padded to 4, so both the
  // pitch and the padding are exercised. The file is 54 + 3 * 4 = 66 bytes.
  legacy_dump_frame_bmp(rb, 256, 1, 3, "frame");
  EXPECT_NE(out.stop().find("[D3D12] dumped frame_000.bmp (1x3)\n"), std::string::npos);
  std::vector<uint8_t> b = file_bytes("frame_000.bmp");
  ASSERT_EQ(b.size(), 54u + 4 * 3);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(b[2], 66);     // file size
  EXPECT_EQ(b[10], 54);    // pixel data offset
  EXPECT_EQ(b[22], 3);     // height, positive: bottom-up
  EXPECT_EQ(b[28], 24);    // bits per pixel
  EXPECT_EQ(b[34], 12);    // image bytes
  // The bottom row comes first: y = 2 is stored as blue 7, green 2, red 0 and one padding byte,
  // followed by y = 1 and y = 0.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 54, b.end()),
            (std::vector<uint8_t>{7, 2, 0, 0, 7, 1, 0, 0, 7, 0, 0, 0}));
  rb->Release();
  fs::remove("frame_000.bmp");
}

TEST_F(LegacyCapture, dumps_are_numbered_named_and_placed_and_read_back_with_the_frame_pixels) {
  GpuResource* rb = readback(S.width, S.height, S.width * 4);
  fs::create_directory("dumps");
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, "frame_000.bmp"},
      {nullptr, "screencopy", "screencopy_001.bmp"},
      {"dumps", nullptr, "dumps/frame_002.bmp"},
      {"no-such-dir", nullptr, nullptr},  // skipped, but counted
      {"dumps", nullptr, "dumps/frame_004.bmp"},
  };
  // One counter serves both names and both directories, and a dump that cannot be written still
  // uses up its number. The fourth case takes 003 without leaving a file, so the fifth is 004.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want ? c.want : "unwritable");
    if (c.dir) set("GLINTMOR_DUMP_DIR", c.dir);
    else unsetenv("GLINTMOR_DUMP_DIR"), env_cache_reset();
    tw_stderr_watch out(1);
    legacy_dump_frame_bmp(rb, S.width * 4, S.width, S.height, c.name);
    std::string printed = out.stop();
    if (!c.want) {
      EXPECT_EQ(printed.find("dumped"), std::string::npos);
      continue;
    }
    EXPECT_NE(printed.find(std::string("[D3D12] dumped ") + c.want + " (1280x720)"), std::string::npos) << printed;
    tw_rgb_image img;
    ASSERT_TRUE(tw_read_image(c.want, &img));
    ASSERT_EQ(img.width, S.width);
    // The points lie off the diagonal and on the last row, so swapped axes, a flipped image or a
    // wrong pitch would show. At (255, 719) the expected colour is (255, 207, 7).
    for (auto [x, y] : {std::pair{0u, 0u}, {37u, 200u}, {255u, 719u}}) {
      const uint8_t* p = img.at(x, y);
      EXPECT_EQ(std::vector<int>({p[0], p[1], p[2]}), std::vector<int>({int(x & 0xFF), int(y & 0xFF), 7}));
    }
    fs::remove(c.want);
  }
  legacy_dump_frame_bmp(nullptr, 0, 1, 1, "frame");  // no read-back buffer: nothing
  rb->Release();
}

TEST_F(LegacyCapture, manifest_of_a_fixed_frame_matches_line_by_line) {
  const uint32_t off = 0x00140000;
  // Creating the target records commands, so it needs an open list. The target must exist before
  // the manifest is built, since the offrt line and the later rt_00140000.bmp both come from it.
  on_list([&] { legacy_create_offscreen_target(off, 64, 32, 8); });
  S.frame_counter = 7;
  DrawRecord clear{};
  clear.is_vp = 1, clear.is_clear = 1, clear.rt = off, clear.rt_slot = -1, clear.clear_mask = 0xF3;
  clear.clear_rgba[0] = 0.25f, clear.clear_rgba[3] = 1, clear.clear_depth = 1, clear.zeta = 0x200000;
  S.records[0] = clear;
  S.records[1] = draw(off, 0x100);
  S.records[1].tex[0] = {0x10300000, 0x300000, 16, 8, 0xA5, 0xAAE4, 1, 0, 1, 0, 0, 0, 0};
  // Slot 1 stays empty between slots 0 and 2, so the detail lines must skip it and keep the slot
  // numbers. The remap 0x1AAE4 has a bit above the low 16, and the manifest is expected to show
  // 0xAAE4.
  S.records[1].tex[2] = {0x10400000, 0x400000, 4, 4, 0x81, 0x1AAE4, 1, 0, 1, 0, 0, 0, 0};
  S.records[2] = draw(off, 0x200);
  S.records[3] = draw(0, 0x300);
  // The replayed frame's constants sit in the half the parity no longer names.
  float* c = reinterpret_cast<float*>(S.vp_cb_ptr + (uint64_t(1 - S.parity) * kLegacyRecords + 1) * kLegacyVpSlotBytes);
  std::memset(c, 0, 2048 * 4);
  // Four floats make one constant: index 5 is the second component of c[1] and index 39 the last
  // of c[9]. Hence lastNZslot=9, and maxabs=2.500 comes from the magnitude of -2.5. Zero constants
  // in between get no row.
  c[0] = 1, c[5] = -2.5f, c[4 * 9 + 3] = 0.5f;
  float* c2 = reinterpret_cast<float*>(S.vp_cb_ptr + (uint64_t(1 - S.parity) * kLegacyRecords + 2) * kLegacyVpSlotBytes);
  std::memset(c2, 0, 2048 * 4);
  // This sets the third component of constant 0, giving lastNZslot=0 and maxabs=3.000. The
  // expected text has just that summary for op002, with no rows of values, and nothing for op003,
  // which draws to the screen.
  c2[2] = 3;
  const std::string want =
      "frame_count=7 draws=4 backbuffer=1280x720\n"
      "offrt[0] off=0x00140000 64x32 dxgi=28\n"
      "--- ops ---\n"
      "op000 CLEAR rt=0x00140000 mrt=0x0/0x0/0x0 cc=(0.250,0.000,0.000,1.000) mask=0xF3 z=0x00200000 zc=1\n"
      "op001 DRAW  rt=0x00140000 mrt=0x0/0x0/0x0 vp=0,0,64x32 fp=0x00000100 vs=0 n=3 cmask=F blend=0 bk=0x126118B "
      "t0=0x00300000 t1=0x00000000 t2=0x00400000 t3=0x00000000 z=0x00000000 zs=0x0 at=0x0 cull=0x0\n"
      "      t0 off=0x10300000 fmt=0xA5 (LN) 16x8 remap=0xAAE4\n"
      "      t2 off=0x10400000 fmt=0x81 (SZ) 4x4 remap=0xAAE4\n"
      "op002 DRAW  rt=0x00140000 mrt=0x0/0x0/0x0 vp=0,0,64x32 fp=0x00000200 vs=0 n=3 cmask=F blend=0 bk=0x126118B "
      "t0=0x00000000 t1=0x00000000 t2=0x00000000 t3=0x00000000 z=0x00000000 zs=0x0 at=0x0 cull=0x0\n"
      "op003 DRAW  rt=0x00000000 mrt=0x0/0x0/0x0 vp=0,0,64x32 fp=0x00000300 vs=0 n=3 cmask=F blend=0 bk=0x126118B "
      "t0=0x00000000 t1=0x00000000 t2=0x00000000 t3=0x00000000 z=0x00000000 zs=0x0 at=0x0 cull=0x0\n"
      "--- vp constants (first offscreen geometry draws) ---\n"
      "op001 vs=0 lastNZslot=9 maxabs=2.500\n"
      "   c[  0] =    1.0000    0.0000    0.0000    0.0000\n"
      "   c[  1] =    0.0000   -2.5000    0.0000    0.0000\n"
      "   c[  9] =    0.0000    0.0000    0.0000    0.5000\n"
      "op002 vs=0 lastNZslot=0 maxabs=3.000\n";
  // Comparing by line lets a failure name the line that differs. The loop runs over the expected
  // text and stops at the first missing line; the check after it catches surplus output.
  std::istringstream got(legacy_capture_manifest(4)), exp(want);
  std::string g, e;
  int line = 0;
  while (std::getline(exp, e)) {
    ++line;
    ASSERT_TRUE(std::getline(got, g)) << "missing line " << line << ": " << e;
    EXPECT_EQ(g, e) << "line " << line;
  }
  EXPECT_FALSE(std::getline(got, g)) << "extra line: " << g;
  // The capture writes it beside the back buffer and the target.
  tw_stderr_watch out(1);
  // The directory number comes from the last argument, 3, while the printed frame number is
  // S.frame_counter, 7.
  legacy_capture_frame(S.frame_index, 4, 3);
  EXPECT_NE(out.stop().find("[RSXCAP] frame 7 -> rsxcap/frame_03 (4 ops)\n"), std::string::npos);
  EXPECT_EQ(file_text("rsxcap/frame_03/manifest.txt"), want);
  EXPECT_EQ(names_in("rsxcap/frame_03"),
            (std::vector<std::string>{"backbuffer.bmp", "manifest.txt", "rt_00140000.bmp"}));
  tw_rgb_image img;
  ASSERT_TRUE(tw_read_image("rsxcap/frame_03/rt_00140000.bmp", &img));
  EXPECT_EQ(img.width, 64u);
  EXPECT_EQ(img.height, 32u);
}

TEST_F(LegacyCapture, large_frames_list_2048_ops_and_frames_without_targets_only_the_back_buffer) {
  // The records are filled in without raising S.record_count, so the replay below draws none of
  // them and the back buffer stays plain red. The manifest takes its count from the argument
  // instead.
  for (uint32_t i = 0; i < kLegacyRecords; i++) S.records[i] = draw(0, i);
  uint32_t slot = replay_red();
  set("RSX_CAP_DIR", "rsxcap/big");
  tw_stderr_watch out(1);
  legacy_capture_frame(slot, 3000, 0);
  EXPECT_NE(out.stop().find("-> rsxcap/big/frame_00 (3000 ops)"), std::string::npos);
  std::string m = file_text("rsxcap/big/frame_00/manifest.txt");
  // The listing stops at 2048 operations, yet the header and the printed line still report the
  // 3000 that were passed in.
  EXPECT_EQ(tw_count_of(m, " DRAW  "), 2048u);
  EXPECT_EQ(m.find("offrt"), std::string::npos);
  EXPECT_NE(m.find("frame_count=1 draws=3000 backbuffer=1280x720\n"), std::string::npos);
  EXPECT_EQ(names_in("rsxcap/big/frame_00"), (std::vector<std::string>{"backbuffer.bmp", "manifest.txt"}));
  tw_expect_frame_colour("rsxcap/big/frame_00/backbuffer.bmp", 1280, 720, {255, 0, 0});
}

TEST_F(LegacyCapture, an_unwritable_capture_root_writes_nothing_and_leaves_the_frame_alone) {
  // A regular file in the place of a parent directory makes creating the root fail whatever the
  // user's permissions are, which a read-only directory would not do for root.
  std::ofstream("blocker") << "a file where the root's parent should be";
  set("RSX_CAP_DIR", "blocker/cap");
  S.records[0] = draw(0, 1);
  uint32_t slot = replay_red();
  tw_stderr_watch out(1);
  legacy_capture_frame(slot, 1, 0);
  EXPECT_NE(out.stop().find("[RSXCAP] frame 1 -> blocker/cap/frame_00 (1 ops)"), std::string::npos);
  EXPECT_FALSE(fs::exists("blocker/cap"));
  // The next replay still presents red.
  EXPECT_EQ(S.records[0].fp, 1u);
  replay_red();
  fs::remove("blocker");
}

TEST_F(LegacyCapture, f12_waits_for_a_frame_with_records_and_leaves_the_environment_alone) {
  // Another thread reads switches all along, as guest and SPU threads do.
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // A value here would mean that the capture hands over its directory through the process
      // environment, which other threads may be reading at the same moment. The abort ends the run
      // at once, whichever thread is at fault.
      if (env_now("RSX_CAP_DIR")) std::abort();
      reads++;
    }
  });
  uint32_t request = 1;
  tw_stderr_watch out(1);
  // Zero draws leave the request pending, so a key press during an empty frame is not lost. The
  // later call with one draw takes the capture and clears the request.
  legacy_diag_f12_capture(&request, S.frame_index, 0);
  EXPECT_EQ(request, 1u);  // kept until a frame has records
  S.records[0] = draw(0, 5);
  uint32_t slot = replay_red();
  legacy_diag_f12_capture(&request, slot, 1);
  EXPECT_EQ(request, 0u);
  // The request is already 0, so this call must not use up a number. The second real request
  // therefore lands in frame_51, right after frame_50.
  legacy_diag_f12_capture(&request, slot, 1);  // no request: nothing
  request = 1;
  legacy_diag_f12_capture(&request, slot, 1);
  std::string printed = out.stop();
  stop = true;
  // The reader must be joined on every path, because destroying a joinable std::thread terminates
  // the process. That is why no ASSERT, which would return early, stands between its start and
  // this line.
  reader.join();
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(std::getenv("RSX_CAP_DIR"), nullptr);
  tw_expect_in_order(printed, {"[RSXCAP] frame 1 -> logs/cap_live/frame_50 (1 ops)\n",
                               "[rsxcap] F12: frame 1 (1 draws) saved to logs/cap_live/frame_50\n",
                               "[rsxcap] F12: frame 1 (1 draws) saved to logs/cap_live/frame_51\n"});
  EXPECT_TRUE(fs::exists("logs/cap_live/frame_50/backbuffer.bmp"));
  EXPECT_TRUE(fs::exists("logs/cap_live/frame_51/manifest.txt"));
  // Later scheduled captures go to the same root.
  EXPECT_EQ(legacy_capture_root(), "logs/cap_live");
}

TEST_F(LegacyCapture, scheduled_captures_follow_start_count_and_interval) {
  // The value reads start:count:interval. With 2:2:3 the captures fall on frames 2 and 5, and the
  // count then stops frame 9. With 1:3:1 the counter first shows 3, past the start, and a capture
  // is still taken; 7 gives the second, and the third has no frame left.
  struct Case {
    const char* value;
    std::vector<uint32_t> frames_with_records;  // frame counters of replays with records
    std::vector<std::string> want;              // frame directories, in order
  } cases[] = {
      {"2:2:3", {1, 2, 3, 4, 5, 6, 9}, {"frame_00", "frame_01"}},
      {"1:3:1", {3, 7}, {"frame_00", "frame_01"}},
      {"x:y:z", {10, 199, 200, 201}, {"frame_00"}},  // malformed: 200, 1, 1
      {"5", {5, 6}, {"frame_00"}},                     // count and interval default to 1
  };
  uint32_t slot = replay_red();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    legacy_capture_reset();
    set("RSX_CAP", c.value);
    set("RSX_CAP_DIR", "rsxcap/sched");
    fs::remove_all("rsxcap");
    S.frame_counter = 300;
    // Counter 300 is past the start of each schedule, so a capture here would use up part of the
    // count and shift what follows. In the first case it would also put the next one beyond the
    // remaining frames.
    legacy_diag_rsx_cap(slot, 0);  // a replay without records captures nothing
    tw_stderr_watch out(1);
    for (uint32_t f : c.frames_with_records) {
      S.frame_counter = f;
      legacy_diag_rsx_cap(slot, 2);
    }
    out.stop();
    // names_in would throw on a missing directory, so no directory counts as no captures and fails
    // as an ordinary mismatch.
    std::vector<std::string> got = fs::exists("rsxcap/sched") ? names_in("rsxcap/sched") : std::vector<std::string>{};
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
