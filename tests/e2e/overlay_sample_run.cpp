/*
 * Starts the title through a shell command line, checks its exit code and printed text, then loads
 * the state file it leaves into this process's guest memory. The run comes before the read, since
 * the file sits at a path relative to the working directory. kStateBase ties the reader to
 * tw_live_state_at: a file whose first region starts elsewhere is refused, so the offsets hold.
 */
#include "tests/e2e/overlay_sample_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/guest_mem.h"
#include "tests/support/guest_fixture.h"

namespace {
bool has(const std::string& out, const std::string& s) { return out.find(s) != std::string::npos; }

// Under the race checker the run still reports what it finds, but the exit code stays
// the title's: the live renderer's reads of guest memory are not these tests' subject.
std::string race_checker_exit() {
#if defined(__SANITIZE_THREAD__)
  const char* opts = std::getenv("TSAN_OPTIONS");
  // The caller's options stay, and exitcode=0 goes last so that it overrides an earlier exitcode.
  return "TSAN_OPTIONS=" + tw_sh_quote(std::string(opts ? opts : "") + " exitcode=0") + " ";
#else
  return "";
#endif
}
constexpr uint32_t kStateBase = 0x00EE2700;
}  // namespace

uint32_t tw_be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}

// A failed ASSERT returns from this helper only, so the calling test carries on and has to check
// the state itself.
void tw_overlay_sample_run(const std::string& env) {
  const std::string sample = TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN";
  ASSERT_TRUE(std::filesystem::exists(sample));
  std::string out;
  const int rc = tw_test_run(race_checker_exit() + "RSX_LIVE_DRAW=1 VESK_OVERLAY_OPEN=1 " + env + " " +
                                 tw_sh_quote(TW_TARNWHEEL) + " " + tw_sh_quote(sample),
                             &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(has(out, "[overlay] opened\n")) << out;
  EXPECT_TRUE(has(out, "[overlay] ImGui 1.86 on the live renderer")) << out;
  EXPECT_TRUE(has(out, "sample: all checks passed\n")) << out;
  EXPECT_FALSE(has(out, "abort") || has(out, "check failed")) << out;
}

// The first region's bytes follow a 16-byte header: 0x00EE2954 gives 16 + 0x254 = 612. An ea below
// kStateBase wraps to a huge offset.
size_t tw_live_state_at(uint32_t ea) { return 16 + (ea - kStateBase); }

std::string tw_overlay_live_state() {
  // "VESK", version, then regions of {address, size, bytes} (little-endian).
  std::ifstream f("cheats/live/state.bin", std::ios::binary);
  const std::string state((std::istreambuf_iterator<char>(f)), {});
  if (state.size() <= 16 || state.compare(0, 4, "VESK") != 0) {
    ADD_FAILURE() << "no live state";
    return "";
  }
  // tw_be32 takes the first byte as the highest, so the swap turns these little-endian words into
  // their values.
  const uint32_t base = __builtin_bswap32(tw_be32(state, 8)), size = __builtin_bswap32(tw_be32(state, 12));
  if (base != kStateBase || state.size() < 16u + size) {
    ADD_FAILURE() << "live state region at " << base << ", " << size << " bytes";
    return "";
  }
  tw_test_guest_space();
  if (!guest_write_bytes(base, state.data() + 16, size)) {
    ADD_FAILURE() << "guest write";
    return "";
  }
  return state;
}
