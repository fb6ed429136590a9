// The lists tab over the sample title: the runner with the live renderer and the menu
// open on the coach list with a Latin search draws it every frame and ends cleanly;
// then, over the same coach names and the coach slot the run left in the cheat
// engine's live state, the tab drawn here shows the slot's coach and the search's hit
// with its reading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/env.h"
#include "game/game_text.h"
#include "overlay/tab_panels.h"
#include "sample/sample_coach_names.h"
#include "tests/e2e/overlay_sample_run.h"
#include "tests/overlay/imgui_headless.h"

namespace {

namespace fs = std::filesystem;
using namespace sample::coach_names;

bool has(const std::string& out, const std::string& s) { return out.find(s) != std::string::npos; }

TEST(OverlayListsSample, the_coach_list_shows_the_sample_coach_in_its_slot_and_as_a_latin_hit) {
  // The sample build's internal drive tree with its coach names, in this process's own
  // directory: the run and the draw here read the same file.
  const fs::path hdd0 = fs::current_path() / "hdd0";
  const fs::path archive = fs::path(hdd0.string() + kArchivePath);
  fs::create_directories(archive.parent_path());
  fs::copy_file(TW_BIN_DIR "/sample_hdd0" + std::string(kArchivePath), archive, fs::copy_options::overwrite_existing);
  ::setenv("PS3_HDD0_ROOT", hdd0.c_str(), 1);
  tw_overlay_sample_run("VESK_OVERLAY_TAB=2 VESK_OVERLAY_LIST=0 VESK_OVERLAY_SEARCH=roshi");
  const std::string state = tw_overlay_live_state();
  ASSERT_FALSE(state.empty());
  ASSERT_EQ(tw_be32(state, tw_live_state_at(kFirstCoachSlot)), kFirstSlotCoach) << "the sample fills the first slot";

  ::setenv("VESK_OVERLAY_LIST", "0", 1);
  ::setenv("VESK_OVERLAY_SEARCH", "roshi", 1);
  env_cache_reset();
  imgui_headless ui;
  ui.frame(listsPanel);
  const std::string text = ui.frame(listsPanel);
  EXPECT_TRUE(has(text, "1번  ロッシ  · ")) << text;
  EXPECT_TRUE(has(text, "ロッシ  [roshi]  (11)  · ")) << text;
  EXPECT_FALSE(has(text, "マルディーニ  [")) << "only the search's hit is listed\n" << text;
}

}  // namespace
