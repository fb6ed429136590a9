// The sample title through the legacy renderer with its diagnostics on: a frame
// dump, a scheduled one-frame capture and the debug layer's info queue. The dump, the
// window's saved frame of that present and the capture's back buffer show the same
// picture, and the debug layer reports no error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/sample_working_dir.h"
#include "tests/support/expect_lines.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/offscreen_video.h"

namespace {

namespace fs = std::filesystem;

TEST(LegacyDiagE2e, sample_frame_dump_capture_and_window_frame_agree) {
  auto dir = tw_sample_legacy_run_dir("e2e_legacy_diag");
  std::string out;
  std::string cmd = "PS3_STDIO_UNBUFFERED=1 GLINTMOR_DUMP=2 GLINTMOR_DUMP_MINDRAWS=1 RSX_CAP=1:1:1 D3D12_DBG=1 "
                    "D3D12_IQ=1 " +
                    tw_sh_quote(TW_TARNWHEEL) + " " + tw_sh_quote(TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN");
  ASSERT_EQ(tw_test_run(cmd, &out), 0) << out;
  tw_expect_in_order(out, {"[D3D12] dumped frame_000.bmp (1280x720)\n", "sample: all checks passed"});
  size_t cap = out.find("[RSXCAP] frame ");
  ASSERT_NE(cap, std::string::npos) << out;
  std::string cap_line = out.substr(cap, out.find('\n', cap) - cap);
  EXPECT_NE(cap_line.find(" -> rsxcap/frame_00 ("), std::string::npos) << cap_line;
  EXPECT_NE(cap_line.find(" ops)"), std::string::npos) << cap_line;
  // Severities 0 and 1 are the platform's corruption and error messages.
  EXPECT_EQ(out.find("[D3D12-IQ][sev=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("[D3D12-IQ][sev=1"), std::string::npos) << out;

  tw_rgb_image dump, captured;
  ASSERT_TRUE(tw_read_image(dir / "frame_000.bmp", &dump));
  ASSERT_TRUE(tw_read_image(dir / "rsxcap/frame_00/backbuffer.bmp", &captured));
  ASSERT_EQ(dump.width, 1280u);
  ASSERT_EQ(dump.height, 720u);
  EXPECT_TRUE(dump.rgb == captured.rgb) << "the capture's back buffer differs from the frame dump";
  EXPECT_TRUE(fs::exists(dir / "rsxcap/frame_00/manifest.txt"));
  // The window saved every frame it presented: one of them is the dumped frame.
  constexpr uintmax_t kFrameFile = 54 + 1280 * 720 * 3;
  bool found = false;
  for (const fs::path& f : tw_saved_frames(1)) {
    if (fs::file_size(f) != kFrameFile) continue;
    tw_rgb_image img;
    if (tw_read_image(f, &img) && img.rgb == dump.rgb) {
      found = true;
      break;
    }
  }
  EXPECT_TRUE(found) << "no saved window frame equals the frame dump";
}

}  // namespace
