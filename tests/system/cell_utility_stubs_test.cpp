// The utility libraries that refuse what they cannot do: game recording's flags and
// voice chat's events, which reach the game at the next pump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "system/cell_sysutil.h"
#include "tests/support/callback_recorder.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/hle_rows.h"

namespace {
constexpr uint32_t kA = 0x00A00000;
constexpr uint64_t kN = 0x80610701, kA2 = 0x80610702, kP = 0x80610703;

using Stubs = CallbackRecorder;

TEST_F(Stubs, game_recording_follows_its_flags) {
  struct step {
    const char* fn;
    uint64_t arg, want;
  } steps[] = {
      {"cellGameRecordingStart", 0, kN},       {"cellGameRecordingIsRecording", 0, kN},
      {"cellGameRecordingGetDuration", kA, kN}, {"cellGameRecordingInit", 0, 0},
      {"cellGameRecordingInit", 0, kA2},       {"cellGameRecordingIsRecording", 0, 0},
      {"cellGameRecordingStart", 0, 0},        {"cellGameRecordingIsRecording", 0, 1},
      {"cellGameRecordingPause", 0, 0},        {"cellGameRecordingIsRecording", 0, 0},
      {"cellGameRecordingResume", 0, 0},       {"cellGameRecordingIsRecording", 0, 1},
      {"cellGameRecordingGetDuration", 0, kP}, {"cellGameRecordingGetDuration", 0xFFFFFFFE, kP},
      {"cellGameRecordingGetDuration", kA, 0}, {"cellGameRecordingEnd", 0, 0},
      {"cellGameRecordingIsRecording", 0, kN}, {"cellGameRecordingInit", 0, 0},
      {"cellGameRecordingIsRecording", 0, 0},  {"cellGameRecordingStop", 0, 0},
  };
  guest_write32(kA, 0xFFFFFFFF);
  for (const step& s : steps) EXPECT_EQ(call(s.fn, {s.arg}), s.want) << s.fn;
  EXPECT_EQ(guest_read32(kA), 0u);
}

TEST_F(Stubs, voice_chat_events_reach_the_remembered_callback_at_the_next_pump) {
  EXPECT_EQ(call("cellSysutilAvc2JoinChatRequest"), 0u);  // nothing remembered yet
  EXPECT_EQ(call("cellSysutilAvc2InitParam", {0, 0}), 0u);
  EXPECT_EQ(call("cellSysutilAvc2LoadAsync", {0, 0, 0x00B00000, 0x77}), 0u);
  EXPECT_EQ(call("cellSysutilAvc2JoinChatRequest"), 0u);
  EXPECT_EQ(call("cellSysutilAvc2LeaveChatRequest"), 0u);
  EXPECT_EQ(call("cellSysutilAvc2UnloadAsync"), 0u);
  EXPECT_TRUE(g_recorded_calls.empty());
  sysutil_pump();
  std::vector<std::vector<uint64_t>> want = {
      {0x00B00000, 1, 0, 0x77}, {0x00B00000, 5, 0, 0x77}, {0x00B00000, 7, 0, 0x77}, {0x00B00000, 3, 0, 0x77}};
  EXPECT_EQ(g_recorded_calls, want);
  guest_write8(kA, 0xEE);
  EXPECT_EQ(call("cellSysutilAvc2IsMicAttached", {0, kA}), 0u);
  EXPECT_EQ(guest_read8(kA), 0);
  EXPECT_EQ(call("cellSysutilAvc2IsMicAttached", {0, 0}), 0u);
  for (const char* fn : {"cellSysutilAvc2StartStreaming", "cellSysutilAvc2StopStreaming",
                         "cellSysutilAvc2EnableVoiceDetection"})
    EXPECT_EQ(call(fn), 0u) << fn;
}

TEST(StubRows, rows_and_the_counts_they_bring_to_their_families) {
  tw_expect_main_rows({
      {"cellGameRecordingInit", 0x0e5285c9},
      {"cellGameRecordingEnd", 0x15a1d256},
      {"cellGameRecordingStart", 0xab8c74d3},
      {"cellGameRecordingStop", 0x18df6629},
      {"cellGameRecordingPause", 0xc2b3dda5},
      {"cellGameRecordingResume", 0xd2b5c59f},
      {"cellGameRecordingIsRecording", 0xb5c7d151},
      {"cellGameRecordingGetDuration", 0x9b0cc473},
      {"cellSysutilAvc2InitParam", 0x89456724},
      {"cellSysutilAvc2LoadAsync", 0x1d73ab8c},
      {"cellSysutilAvc2UnloadAsync", 0x17481336},
      {"cellSysutilAvc2JoinChatRequest", 0x712d51d6},
      {"cellSysutilAvc2LeaveChatRequest", 0x97b2da6a},
      {"cellSysutilAvc2StartStreaming", 0x74d22119},
      {"cellSysutilAvc2StopStreaming", 0x04e1e1e4},
      {"cellSysutilAvc2EnableVoiceDetection", 0x79b8b170},
      {"cellSysutilAvc2IsMicAttached", 0xa26aa437},
  });
  int game = 0, sysutil = 0;
  for (const hle_generated_row* r = hle_generated_rows; r->name; r++) {
    std::string n = r->name;
    game += n.rfind("cellGame", 0) == 0;
    sysutil += n.rfind("cellSysutil", 0) == 0;
  }
  EXPECT_EQ(game, 32);
  EXPECT_EQ(sysutil, 25);
}
}  // namespace
