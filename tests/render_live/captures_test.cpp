// The present's captures: frame dumps by count, the gated all-surface dump, the video
// recording through the encoder (and an encoder that quits), the present CSV.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/env.h"
#include "gcm/frame_clock.h"
#include "render_live/ld_captures.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_present.h"
#include "render_live/live_draw.h"
#include "tests/support/offscreen_video.h"
#include "tests/support/stderr_watch.h"

namespace fs = std::filesystem;

namespace {

// Runs the live engine offscreen and checks what it leaves behind: image files, a video, a CSV,
// and lines on stderr caught by a watch. SetUp points the environment at the test's directory; a
// test adds its own switches and then brings the engine up, through start() or by hand with its
// own memory resolver. start() feeds register writes that leave a grey target for the flips to
// present. TearDown flushes a running engine before it reads the count of validation errors, and
// the directory goes last.
class LiveCaptures : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tw_offscreen_video_env("livecap");
    setenv("RSX_LIVE_DRAW", "1", 1);
    setenv("RSX_D3D_DEBUG", "1", 1);
    // Draws keep their shaders in the test's directory, not the working directory's.
    setenv("RSX_SHADER_CACHE_DIR", (dir_ / "shader_cache").c_str(), 1);
    env_cache_reset();
  }
  void TearDown() override {
    if (ld_engine_up.load()) live_draw_flush(kFlushRetire);
    EXPECT_EQ(ld.debug_errors, 0u);  // no finding of the validation layer
    tw_offscreen_video_cleanup(dir_);
  }
  // A small engine with colour target A at 0x100000 cleared to grey.
  void start() {
    ASSERT_EQ(null_backend_init(320, 240, "cap"), 0);
    ASSERT_EQ(live_draw_init(gcm_live_draw.window_handle(), 320, 240, guest_addr_resolver, 0), 0);
    ld_feed_machine(0x208, 8);
    ld_feed_machine(0x200, 320u << 16);
    ld_feed_machine(0x204, 240u << 16);
    ld_feed_machine(0x210, 0x100000);
    ld_feed_machine(0x1D90, 0xFF808080);
    // The write that clears comes last: it uses the target and the colour set before it.
    ld_feed_machine(0x1D94, 0xF0);
  }
  fs::path dir_;
};

TEST_F(LiveCaptures, frame_dumps_every_300th_considered_present_from_the_first_when_every_is_0) {
  setenv("LD_FRAME_DUMP", dir_.c_str(), 1);
  setenv("LD_FRAME_DUMP_EVERY", "0", 1);
  start();
  gcm_live_draw.set_fast_forward(1);  // unpaced: most Presents skipped, every present counted
  // Presents count from 0, so 301 is the fewest that reaches number 300. An interval of 0 acts as
  // 300, which makes the first and the last the ones dumped.
  for (int i = 0; i < 301; i++) live_draw_flip(0);
  EXPECT_TRUE(fs::exists(dir_ / "frame_000000.ppm"));
  EXPECT_TRUE(fs::exists(dir_ / "frame_000300.ppm"));
  EXPECT_FALSE(fs::exists(dir_ / "frame_000001.ppm"));
}

TEST_F(LiveCaptures, a_gate_file_reappearing_dumps_every_surface_again) {
  fs::path gate = dir_ / "gate";
  setenv("LD_SURF_DUMP", (dir_ / "s").c_str(), 1);
  setenv("LD_SURF_DUMP_GATE", gate.c_str(), 1);
  fs::create_directories(dir_ / "s");
  start();
  tw_stderr_watch err;
  live_draw_flip(0);  // no gate: nothing
  std::ofstream(gate).put('1');
  live_draw_flip(0);
  live_draw_flip(0);  // still open: once only
  fs::remove(gate);
  // This flip has to see the gate gone: that arms the dump again for the file's next appearance.
  // The flips are numbered from 0, so the two dumps carry 1 and 4.
  live_draw_flip(0);
  std::ofstream(gate).put('1');
  live_draw_flip(0);
  std::string out = err.stop();
  size_t n = 0;
  // The first search wants the full line, where 76800 is 320 * 240, the whole grey target; later
  // ones match any line of slot 0, so a surplus dump would be counted too.
  for (size_t at = out.find("[surf-dump] slot=0 0:0x00100000 320x240 nonblack=76800"); at != std::string::npos;
       at = out.find("[surf-dump] slot=0", at + 1))
    n++;
  EXPECT_EQ(n, 2u) << out;
  EXPECT_TRUE(fs::exists(dir_ / "s" / "f000001_surf_00_00100000_320x240.ppm"));
  EXPECT_TRUE(fs::exists(dir_ / "s" / "f000004_surf_00_00100000_320x240.ppm"));
}

TEST_F(LiveCaptures, the_recording_holds_every_presented_frame) {
  fs::path video = dir_ / "rec dir" / "out.mp4";  // a blank in the path stays one argument
  fs::create_directories(video.parent_path());
  setenv("LD_RECORD", video.c_str(), 1);
  start();
  tw_stderr_watch err;
  for (int i = 0; i < 6; i++) live_draw_flip(0);
  // The encoder must finish before the file is probed, since an MP4 cannot be read until its index
  // has been written.
  ld_record_close();
  std::string out = err.stop();
  EXPECT_NE(out.find("[record] ffmpeg -> " + video.string() + "\n"), std::string::npos) << out;
  std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
                    video.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  unsigned frames = 0;
  EXPECT_EQ(std::fscanf(p, "%u", &frames), 1);
  pclose(p);
  EXPECT_EQ(frames, 6u);
}

TEST_F(LiveCaptures, an_encoder_that_quits_early_ends_the_recording_and_the_game_runs_on) {
  // A stand-in encoder that reads nothing and exits at once.
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  {
    // The inner scope closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream f(bin / "ffmpeg");
    f << "#!/bin/sh\nexit 0\n";
  }
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("LD_RECORD", (dir_ / "never.mp4").c_str(), 1);
  start();
  tw_stderr_watch err;
  // The encoder's exit shows only when a later frame is handed over, so one flip would not do; all
  // twenty must still count as presents.
  for (int i = 0; i < 20; i++) live_draw_flip(0);
  std::string out = err.stop();
  EXPECT_NE(out.find("[record] ffmpeg -> "), std::string::npos) << out;
  EXPECT_NE(out.find("[record] encoder stopped reading; recording ended\n"), std::string::npos) << out;
  EXPECT_EQ(ld_present_count, 20u);
  EXPECT_TRUE(ld_engine_up.load());
}

TEST_F(LiveCaptures, a_present_without_any_surface_writes_no_capture) {
  setenv("LD_FRAME_DUMP", dir_.c_str(), 1);
  setenv("LD_FRAME_DUMP_EVERY", "1", 1);
  start();
  ld_feed_machine(0x200, 9000u << 16);  // an oversize target: no surface at all
  tw_stderr_watch err;
  live_draw_flip(3);
  std::string out = err.stop();
  EXPECT_NE(out.find("[live-draw] frame present skipped: no color surface\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_ / "frame_000000.ppm"));
  // The present count and the dump number part here: the first stays at 0 while the second moves
  // on.
  EXPECT_EQ(ld_present_count, 0u);
  // The skipped present took its dump number all the same.
  ld_feed_machine(0x200, 320u << 16);
  live_draw_flip(3);
  EXPECT_TRUE(fs::exists(dir_ / "frame_000001.ppm"));
  EXPECT_FALSE(fs::exists(dir_ / "frame_000000.ppm"));
}

TEST_F(LiveCaptures, the_present_csv_is_written_once_at_guest_frame_2293) {
  start();
  ld.perf_freq = 1000000000;
  // The first 2293 writes the rows gathered so far, 2292 and itself; the repeat comes after that
  // and must not add a third.
  for (uint32_t f : {2292u, 2293u, 2293u}) ld_note_present(f);
  fs::path csv = dir_ / "scratch" / ("present_qpc_" + std::to_string(getpid()) + ".csv");
  std::ifstream in(csv);
  std::string first, header, row;
  std::getline(in, first);
  std::getline(in, header);
  EXPECT_EQ(first, "# qpc_frequency=1000000000");
  EXPECT_EQ(header, "present_id,guest_frame,qpc");
  int rows = 0;
  while (std::getline(in, row)) rows++;
  EXPECT_EQ(rows, 2);  // written at the first 2293, not again
}

}  // namespace

#include "core/vm.h"
#include "tests/support/guest_fixture.h"

namespace {

constexpr uint32_t kVram = 0x01000000;
// Answers for one range alone, the 1 MiB at 0x400000 of main memory, and gives null for any other,
// so the engine has to ask for exactly this one. It holds 1024 * 512 pixels of two bytes, or the
// 262144 words counted below.
void* vram_at_guest(void*, uint32_t is_main, uint32_t offset, uint32_t size) {
  return is_main && offset == 0x400000 && size == 0x100000 ? vm_base + kVram : nullptr;
}

TEST_F(LiveCaptures, the_guest_status_printout_reads_its_words_and_counts_video_memory) {
  tw_test_guest_space();
  setenv("PS1_PC", "1", 1);
  // This threshold and the dump's minimum equal the three words stored below, so just reaching the
  // number is enough.
  setenv("PS1_VRAM_READY", "3", 1);
  setenv("PS1_FBDUMP", (dir_ / "fb.ppm").c_str(), 1);
  setenv("PS1_FBDUMP_MIN", "3", 1);
  ASSERT_EQ(null_backend_init(320, 240, "ps1"), 0);
  ASSERT_EQ(live_draw_init(gcm_live_draw.window_handle(), 320, 240, vram_at_guest, 0), 0);
  vm_st32(0x0076C188, 0x80012340);
  vm_st32(0x0076C190, 7);
  vm_st32(0x0076C1A0, 0xFFFFFFFF);  // budget -1
  for (uint32_t i = 0; i < 3; i++) vm_st32(kVram + 0x100 + 4 * i, 0x7C00);  // red pixels (little-endian 5:5:5)
  tw_stderr_watch err;
  ld_ps1_status();
  std::string out = err.stop();
  EXPECT_NE(out.find("[ps1] pc=0x80012340(chg=0) exited=7 total=0 cost=0 budget=-1 reason=0 evhead=0x00000000 "
                     "ring[off=0xFFFFFFFF]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[ps1] VRAM guest EA = 0x01000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[ps1] vram nonzero=3/262144 first=+0x100\n"), std::string::npos) << out;
  EXPECT_TRUE(ld_ps1_vram_ready());
  std::ifstream f(dir_ / "fb.ppm", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  // The text header, P6, 1024 512 and 255 with their line ends, is 16 bytes; three bytes per pixel
  // follow.
  ASSERT_EQ(all.size(), 16 + 1024u * 512u * 3u);
  // The guest word 0x00007C00 is bytes 00 00 7C 00: pixel 128 is 0, pixel 129 the
  // little-endian 0x007C: red 0, green 3, blue 28, widened to 0, 24, 230.
  EXPECT_EQ(all.substr(16 + 128 * 3, 6), std::string("\0\0\0\0\x18\xE6", 6));
}

// Each request resolves to null, as for a guest whose video memory is not mapped.
void* no_vram(void*, uint32_t, uint32_t, uint32_t) { return nullptr; }

TEST_F(LiveCaptures, without_video_memory_the_printout_says_so) {
  setenv("PS1_PC", "1", 1);
  tw_test_guest_space();
  ASSERT_EQ(null_backend_init(320, 240, "ps1"), 0);
  ASSERT_EQ(live_draw_init(gcm_live_draw.window_handle(), 320, 240, no_vram, 0), 0);
  tw_stderr_watch err;
  ld_ps1_status();
  EXPECT_NE(err.stop().find("[ps1] vram: not mapped\n"), std::string::npos);
}

}  // namespace
