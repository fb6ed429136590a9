// Module marks and the one user through hle_call; the user selection's callback is
// seen at the next pump.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "system/cell_sysutil.h"
#include "tests/support/callback_recorder.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/hle_rows.h"

namespace {
// Drives the module-loading and user-information entry points by name through the fixture's call
// helper and compares answers, guest memory and log text. Buffers are filled with a marker byte
// before a call, so both the bytes written and the first byte past them can be checked. Module
// steps share one set of marks and must run in table order. The user-selection callback is queued
// by the call and reaches g_recorded_calls when sysutil_pump runs.
constexpr uint32_t kA = 0x00A00000, kB = 0x00A00100, kC = 0x00A00200;
constexpr uint64_t kInvalid = lv2_err(0x80012002), kNotLoaded = lv2_err(0x80012003), kNull = lv2_err(0x8002b203),
                   kNoUser = lv2_err(0x8002b204);

using Modules = CallbackRecorder;

// The steps build on one another, so moving one changes later answers. Module 0x09 is loaded twice
// and unloaded once, and is then reported as not loaded: a mark is a flag, not a reference count.
TEST_F(Modules, load_unload_and_is_loaded_follow_the_marks) {
  struct step {
    const char* fn;
    uint64_t id;
    uint64_t want;
  } steps[] = {
      {"cellSysmoduleInitialize", 0, 0},
      {"cellSysmoduleIsLoaded", 0x09, kNotLoaded},
      {"cellSysmoduleUnloadModule", 0x09, kNotLoaded},
      {"cellSysmoduleLoadModule", 0x09, 0},
      {"cellSysmoduleLoadModule", 0x09, 0},
      {"cellSysmoduleIsLoaded", 0x09, 0},
      {"cellSysmoduleUnloadModule", 0x09, 0},
      {"cellSysmoduleIsLoaded", 0x09, kNotLoaded},
      {"cellSysmoduleLoadModule", 0x0100, kInvalid},
      {"cellSysmoduleIsLoaded", 0xEFFF, kInvalid},
      {"cellSysmoduleUnloadModule", 0xF100, kInvalid},
      {"cellSysmoduleLoadModule", 0xF035, 0},
      {"cellSysmoduleIsLoadedEx", 0xF035, 0},
      {"cellSysmoduleIsLoaded", 0x35, kNotLoaded},  // a separate mark from 0xF035
      {"cellSysmoduleIsLoadedEx", 0xF057, kInvalid},
      {"cellSysmoduleIsLoadedEx", 0x0035, kInvalid},
      {"cellSysmoduleLoadModuleEx", 0xF024, kInvalid},
      {"cellSysmoduleLoadModuleEx", 0xF020, kInvalid},
      {"cellSysmoduleLoadModuleEx", 0xF03E, kInvalid},
      {"cellSysmoduleLoadModuleEx", 0xF001, kInvalid},
      {"cellSysmoduleUnloadModuleEx", 0xF024, kNotLoaded},
      {"cellSysmoduleLoadModuleEx", 0xF056, 0},
      {"cellSysmoduleIsLoadedEx", 0xF056, 0},
      {"cellSysmoduleUnloadModuleEx", 0xF056, 0},
      {"cellSysmoduleUnloadModuleEx", 0xF001, kInvalid},
      {"cellSysmoduleLoadModule", 0x100FF, 0},  // the id is 16 bits
      {"cellSysmoduleIsLoaded", 0xFF, 0},
      {"cellSysmoduleFinalize", 0, 0},
  };
  testing::internal::CaptureStdout();
  // The id goes in as a full 64-bit argument, which lets 0x100FF set the mark that the following
  // query finds under 0xFF.
  for (const step& s : steps) EXPECT_EQ(call(s.fn, {s.id}), s.want) << s.fn << " " << std::hex << s.id;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellSysmodule] LoadModule(id=0xF035 'CELL_SYSMODULE_SYSUTIL_NP_TROPHY')\n"), std::string::npos);
  EXPECT_NE(out.find("[cellSysmodule] IsLoaded(id=0x0009 'CELL_SYSMODULE_RTC')\n"), std::string::npos);
  EXPECT_NE(out.find("[cellSysmodule] LoadModule(id=0x0100 'UNKNOWN')\n"), std::string::npos);
  EXPECT_EQ(out.find("[cellSysmodule] LoadModule(id=0xF024"), std::string::npos);  // refused Ex loads log nothing
  // The Ex unload of 0xF024 logs its line although it answers not loaded, unlike the Ex load of
  // the same id.
  EXPECT_NE(out.find("[cellSysmodule] UnloadModule(id=0xF024"), std::string::npos);
  // Searches for the bare id, so a line from any function about the refused Ex query would fail
  // here.
  EXPECT_EQ(out.find("0xF057"), std::string::npos);
}

TEST_F(Modules, the_one_user) {
  std::memset(guest_host_ptr(kA), 0xEE, 0x100);
  EXPECT_EQ(call("cellUserInfoGetStat", {1, kA}), 0u);
  EXPECT_EQ(guest_read32(kA), 1u);
  // The record is 68 bytes: the id in bytes 0 to 3, then a 64-byte name field. "User" takes bytes
  // 4 to 7, the rest up to 67 must be zero, and byte 68 keeps its 0xEE.
  EXPECT_EQ(guest_read_string(kA + 4, 64), "User");
  for (uint32_t i = 8; i < 68; i++) EXPECT_EQ(guest_read8(kA + i), 0) << i;
  EXPECT_EQ(guest_read8(kA + 68), 0xEE);
  EXPECT_EQ(call("cellUserInfoGetStat", {1, 0}), kNull);
  EXPECT_EQ(call("cellUserInfoGetStat", {2, kA}), kNoUser);

  std::memset(guest_host_ptr(kB), 0xEE, 0x100);
  EXPECT_EQ(call("cellUserInfoGetList", {kA, kB, kC}), 0u);
  EXPECT_EQ(guest_read32(kA), 1u);
  EXPECT_EQ(guest_read32(kB), 1u);
  // The id list spans 64 bytes: the first word holds user 1 and the remaining bytes are cleared,
  // with byte 64 left alone.
  for (uint32_t i = 4; i < 64; i++) EXPECT_EQ(guest_read8(kB + i), 0) << i;
  EXPECT_EQ(guest_read8(kB + 64), 0xEE);
  EXPECT_EQ(guest_read32(kC), 1u);
  // All three output pointers may be null at once; the call still succeeds.
  EXPECT_EQ(call("cellUserInfoGetList", {0, 0, 0}), 0u);

  EXPECT_EQ(call("cellUserInfoSelectUser_ListGet", {0}), kNull);
  // The list call above left a 1 here, which would hide a ListGet that wrote nothing.
  guest_write32(kA, 0);
  EXPECT_EQ(call("cellUserInfoSelectUser_ListGet", {kA}), 0u);
  EXPECT_EQ(guest_read32(kA), 1u);
  EXPECT_EQ(call("cellUserInfoEnableOverlay", {1}), 0u);

  // The size limits the copy, terminator included. "/dev_hdd0" has 9 characters, so size 10 cuts
  // the path there; the full path has 23, so 24 is the smallest size that keeps it whole. A
  // 64-byte buffer at 0xFFFFFFF0 would run past the 32-bit space and answers like null.
  struct home_case {
    uint64_t id, buf, size, want;
    const char* text;
  } homes[] = {
      {1, kA, 10, 0, "/dev_hdd0"},
      {1, kA, 64, 0, "/dev_hdd0/home/00000001"},
      {1, kA, 24, 0, "/dev_hdd0/home/00000001"},
      {1, kA, 1, 0, ""},
      {1, kA, 0, kNull, nullptr},
      {1, 0, 64, kNull, nullptr},
      {1, 0xFFFFFFF0, 64, kNull, nullptr},
      {2, kA, 64, kNoUser, nullptr},
  };
  for (const home_case& h : homes) {
    SCOPED_TRACE(h.size);
    std::memset(guest_host_ptr(kA), 'x', 0x100);
    EXPECT_EQ(call("cellUserInfoGetHomeDir", {h.id, h.buf, h.size}), h.want);
    // A null text marks a refused case, where the buffer must keep its filler.
    if (!h.text) {
      EXPECT_EQ(guest_read8(kA), uint8_t('x'));
      continue;
    }
    EXPECT_EQ(guest_read_string(kA, 256), h.text);
    // The call clears the buffer from the end of the text up to the given size, and the byte just
    // past that size stays 'x'.
    for (uint64_t i = std::strlen(h.text); i < h.size; i++) EXPECT_EQ(guest_read8(kA + uint32_t(i)), 0) << i;
    EXPECT_EQ(guest_read8(kA + uint32_t(h.size)), uint8_t('x'));
  }
}

TEST_F(Modules, user_selection_answers_at_the_next_pump) {
  EXPECT_EQ(call("cellUserInfoSelectUser_ListSet", {kA, 0, 0, 0x1234}), 0u);  // no callback: nothing queued
  EXPECT_EQ(call("cellUserInfoSelectUser_ListSet", {kA, 0, 0x00B00000, 0x5678}), 0u);
  EXPECT_TRUE(g_recorded_calls.empty());
  sysutil_pump();
  ASSERT_EQ(g_recorded_calls.size(), 1u);
  // The recorded entry is the function address followed by its arguments: 0, user id 1, and the
  // userdata from the request.
  EXPECT_EQ(g_recorded_calls[0], (std::vector<uint64_t>{0x00B00000, 0, 1, 0x5678}));
}
TEST(ModuleRows, the_rows_answer_the_firmware_nids) {
  // PS3 programs import library functions by nid rather than by name, so these numbers are fixed
  // by the platform and are written out instead of computed.
  tw_expect_main_rows({
      {"cellSysmoduleInitialize", 0x63ff6ff9},
      {"cellSysmoduleFinalize", 0x96c07adf},
      {"cellSysmoduleLoadModule", 0x32267a31},
      {"cellSysmoduleUnloadModule", 0x112a5ee9},
      {"cellSysmoduleIsLoaded", 0x5a59e258},
      {"cellSysmoduleIsLoadedEx", 0x70e319b5},
      {"cellSysmoduleLoadModuleEx", 0x1a267f98},
      {"cellSysmoduleUnloadModuleEx", 0xfd0e1cac},
      {"cellUserInfoGetStat", 0x2b761140},
      {"cellUserInfoGetList", 0xc55e338b},
      {"cellUserInfoSelectUser_ListSet", 0xdf52a7d0},
      {"cellUserInfoSelectUser_ListGet", 0x4ecd43a0},
      {"cellUserInfoEnableOverlay", 0xb3516536},
      {"cellUserInfoGetHomeDir", 0xa79297af},
  });
}
}  // namespace
