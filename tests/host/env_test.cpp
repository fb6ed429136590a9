/*
 * Checks that environment lookups are cached until env_cache_reset, both for direct reads by name
 * and for flag and number objects that keep their own result. The cases share one variable, so a
 * changed value only shows after the reset that follows setenv or unsetenv. The last case runs a
 * table of values through the numeric readers and the yes/no tests to show where their rules
 * differ.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Each case starts from an unset variable and an empty cache.
class Env : public ::testing::Test {
 protected:
  static constexpr const char* kVar = "TW_ENV_TEST_SWITCH";
  void SetUp() override {
    unsetenv(kVar);
    env_cache_reset();
  }
  void TearDown() override { unsetenv(kVar); }
};

// The second field picks the test: 0 is true once the variable is set, 1 needs a leading '1', and
// 2 is true unless the value starts with '0'. Unset therefore gives false, false, true, and "0"
// gives true, false, false.
const env_cached_flag g_presence{"TW_ENV_TEST_SWITCH", 0};
const env_cached_flag g_begins_1{"TW_ENV_TEST_SWITCH", 1};
const env_cached_flag g_unless_0{"TW_ENV_TEST_SWITCH", 2};
const env_cached<uint64_t> g_number{[] { return env_u64("TW_ENV_TEST_SWITCH", 7); }};

TEST_F(Env, a_value_is_read_once_until_the_cache_is_reset) {
  setenv(kVar, "first", 1);
  EXPECT_STREQ(env_str(kVar), "first");
  setenv(kVar, "second", 1);
  EXPECT_STREQ(env_str(kVar), "first");
  env_cache_reset();
  EXPECT_STREQ(env_str(kVar), "second");
  unsetenv(kVar);
  env_cache_reset();
  EXPECT_EQ(env_str(kVar), nullptr);
  EXPECT_FALSE(env_set(kVar));
}

TEST_F(Env, cached_flags_and_values_read_again_after_a_reset) {
  EXPECT_FALSE(g_presence.get());
  EXPECT_FALSE(g_begins_1.get());
  EXPECT_TRUE(g_unless_0.get());
  EXPECT_EQ(g_number.get(), 7u);
  setenv(kVar, "0", 1);
  // Cached: the change is not seen until the reset.
  EXPECT_FALSE(g_presence.get());
  EXPECT_TRUE(g_unless_0.get());
  EXPECT_EQ(g_number.get(), 7u);
  env_cache_reset();
  EXPECT_TRUE(g_presence.get());
  EXPECT_FALSE(g_begins_1.get());
  EXPECT_FALSE(g_unless_0.get());
  EXPECT_EQ(g_number.get(), 0u);
  setenv(kVar, "12", 1);
  env_cache_reset();
  EXPECT_TRUE(g_begins_1.get());
  EXPECT_TRUE(g_unless_0.get());
  EXPECT_EQ(g_number.get(), 12u);
}

TEST_F(Env, a_flag_first_read_after_a_reset_is_still_forgotten_by_the_next) {
  // Static storage keeps the flag alive after the test body, as a reset writes to the state of
  // flags already read. That state is -1 while unread and 1 for true; a variable set to empty text
  // still counts as present.
  static const env_cached_flag late{"TW_ENV_TEST_SWITCH", 0};
  env_cache_reset();
  EXPECT_FALSE(late.get());
  setenv(kVar, "", 1);
  env_cache_reset();
  EXPECT_TRUE(late.get());
  EXPECT_EQ(late.state, 1);
  env_cache_reset();
  EXPECT_EQ(late.state, -1);
}

// The fallback 5 appears when no digits can be read, as with "zz". "017" is 17 in decimal, 15 as C
// octal and 0x17 as hex, while "1F" stops at the F and gives 1 outside hex.
TEST_F(Env, numbers_and_text_tests_follow_their_notation) {
  struct row {
    const char* value;  // null: unset
    uint64_t u64, c_number, hex, decimal;
    bool nonempty, begins_1, on_unless_0;
  } rows[] = {
      {nullptr, 5, 5, 5, 5, false, false, true},
      {"", 5, 5, 5, 5, false, false, true},
      {"10", 10, 10, 0x10, 10, true, true, true},
      {"0x1F", 0x1F, 0x1F, 0x1F, 0, true, false, false},
      {"017", 17, 15, 0x17, 17, true, false, false},
      {"1F", 1, 1, 0x1F, 1, true, true, true},
      {"zz", 5, 5, 5, 5, true, false, true},
  };
  for (const row& r : rows) {
    if (r.value) setenv(kVar, r.value, 1); else unsetenv(kVar);
    env_cache_reset();
    std::string at = r.value ? r.value : "(unset)";
    EXPECT_EQ(env_u64(kVar, 5), r.u64) << at;
    EXPECT_EQ(env_c_number(kVar, 5), r.c_number) << at;
    EXPECT_EQ(env_hex(kVar, 5), r.hex) << at;
    EXPECT_EQ(env_decimal(kVar, 5), r.decimal) << at;
    EXPECT_EQ(env_nonempty(kVar), r.nonempty) << at;
    EXPECT_EQ(env_begins(kVar, '1'), r.begins_1) << at;
    EXPECT_EQ(env_on_unless_0(kVar), r.on_unless_0) << at;
  }
}

}  // namespace
