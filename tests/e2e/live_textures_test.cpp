// The sample title through the live-draw renderer with its frame dumps in the
// internal drive's tree: the texture step sees its textures sampled exactly and the
// rewritten DXT1 texture in a later frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sample/step_live_textures.h"
#include "tests/e2e/sample_working_dir.h"
#include "tests/support/expect_lines.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/offscreen_video.h"

namespace {

namespace fs = std::filesystem;

TEST(LiveTexturesE2e, the_sample_samples_its_textures_and_sees_the_rewrite_through_the_live_draw_renderer) {
  const fs::path dir = tw_offscreen_video_env("e2e_live_textures");
  tw_sample_cheats_into(dir);
  const fs::path hdd0 = dir / "hdd0";
  std::error_code ec;
  fs::copy(TW_BIN_DIR "/sample_hdd0", hdd0, fs::copy_options::recursive, ec);
  fs::remove_all(hdd0 / "live_draw", ec);
  fs::remove_all(hdd0 / "live_draw_cache", ec);
  fs::create_directories(hdd0 / "live_draw");
  std::string out;
  std::string cmd = "PS3_STDIO_UNBUFFERED=1 RSX_LIVE_DRAW=1 LD_FRAME_DUMP_EVERY=1 LD_FRAME_DUMP=" +
                    tw_sh_quote((hdd0 / "live_draw").string()) + " PS3_HDD0_ROOT=" + tw_sh_quote(hdd0.string()) +
                    " RSX_SHADER_CACHE_DIR=" + tw_sh_quote((hdd0 / "live_draw_cache").string()) +
                    " PS3_GAMEDATA_ROOT=" + tw_sh_quote((dir / "gamedata").string()) + " " + tw_sh_quote(TW_TARNWHEEL) +
                    " " + tw_sh_quote(TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN");
  ASSERT_EQ(tw_test_run(cmd, &out), 0) << out;
  using namespace sample::live_textures;
  tw_expect_in_order(out, {std::string(kLine) + "8" + kLineEnd + "\n", "sample: all checks passed"});
  // Both textures were decoded once and the DXT1 one again after its rewrite.
  EXPECT_NE(out.find("[tex-refresh] n=1 "), std::string::npos) << out;
  EXPECT_EQ(out.find("[texture-cache] decode failed"), std::string::npos) << out;
}

}  // namespace
