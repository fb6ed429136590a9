// The online identity and the relay settings, each case in a fresh process (the
// identity is configured once per process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/net/net_test_util.h"
#include "tests/support/guest_fixture.h"

namespace {

// Runs the child case below with the given variables (all others of the relay unset).
std::string run_child(const std::string& vars) {
  // Collects the child's output, which also becomes the failure text if the child exits with
  // anything but 0.
  std::string out;
  // `env -u` drops what the parent process has set before `vars` is applied, so a row sees only
  // its own values. `vars` goes in unquoted for the shell to split into assignments, so a value
  // must hold no spaces or shell syntax.
  std::string cmd = "env -u PS3_NET_ONLINE -u UBRA_SERVER -u PS3_NP_ONLINE_ID -u USERNAME " + vars +
                    " TW_NET_ID_CHILD=1 " + tw_sh_quote(TW_BIN_DIR "/tests/" TW_TEST_EXE) +
                    " --gtest_filter=UbraIdentity.child_reports_the_identity";
  EXPECT_EQ(tw_test_run(cmd, &out), 0) << out;
  return out;
}

}  // namespace

// The child: prints what the identity calls answer.
TEST(UbraIdentity, child_reports_the_identity) {
  // In an ordinary run of the suite the marker variable is unset and the case passes without
  // checking anything.
  if (!std::getenv("TW_NET_ID_CHILD")) return;
  const char* id = ubra_online_id_or_null();
  // The rows of the next case match pieces of this line, so its format and their `want` texts must
  // change together.
  std::printf("id=[%s] name=[%s] online=%d\n", id ? id : "(null)", ubra_online_id(), int(ubra_settings_online()));
  // Stable: the same pointer and text on every later call.
  EXPECT_EQ(ubra_online_id_or_null(), id);
}

TEST(UbraIdentity, ids_are_filtered_checked_and_fall_back) {
  // `want` may be just a piece of the child's line. By these rows "a.b-c_d" loses its dot, and 21
  // letters are cut to 16. "a.b" shrinks to "ab", below the minimum of 3, and is rejected.
  // USERNAME counts only when online, and an unusable one falls back without the rejection line.
  struct {
    const char* vars;
    const char* want;
    bool rejected;  // the "not a valid online ID" line
  } cases[] = {
      {"PS3_NP_ONLINE_ID=Tester_1 PS3_NET_ONLINE=1 UBRA_SERVER=x", "id=[Tester_1] name=[Tester_1] online=1", false},
      {"PS3_NP_ONLINE_ID=Tester_1", "id=[Tester_1] name=[Tester_1] online=0", false},
      {"PS3_NP_ONLINE_ID=a.b-c_d", "id=[ab-c_d]", false},
      {"PS3_NP_ONLINE_ID=abcdefghijklmnopqrstu", "id=[abcdefghijklmnop]", false},
      {"PS3_NP_ONLINE_ID=1abc PS3_NET_ONLINE=1 UBRA_SERVER=x USERNAME=hostuser", "id=[hostuser]", true},
      {"PS3_NP_ONLINE_ID=a.b", "id=[(null)] name=[PS3Player] online=0", true},
      {"", "id=[(null)] name=[PS3Player] online=0", false},
      {"USERNAME=hostuser", "id=[(null)]", false},
      {"PS3_NET_ONLINE=1 UBRA_SERVER=x", "id=[PS3Player] name=[PS3Player] online=1", false},
      {"PS3_NET_ONLINE=1 UBRA_SERVER=x USERNAME=x!", "id=[PS3Player]", false},
      {"PS3_NET_ONLINE=0 UBRA_SERVER=x USERNAME=j.doe", "id=[jdoe] name=[jdoe] online=1", false},
      {"PS3_NET_ONLINE=1", "online=0", false},
  };
  for (auto& c : cases) {
    std::string out = run_child(c.vars);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.vars << "\n" << out;
    // Compares presence with `rejected`, so the other rows also prove that the line is absent.
    EXPECT_EQ(out.find("is not a valid online ID (3-16 letters, digits, - or _, starting with a letter)") !=
                  std::string::npos,
              c.rejected)
        << c.vars << "\n" << out;
  }
}

TEST(UbraIdentity, the_port_follows_the_last_colon_and_defaults_to_36100) {
  tw_net_online_env("127.0.0.1");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // Something may or may not listen on that port of the host, so only the agreement of both
  // answers is checked.
  EXPECT_EQ(ubra_ensure_connected("NPWR12345_00") == 0, ubra_is_connected());
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("127.0.0.1:36100"), std::string::npos) << out;
}

TEST(UbraIdentity, a_host_text_with_colons_keeps_all_but_the_last) {
  // Splits into host "no-such-host.invalid:extra" and port 4242; names under .invalid never
  // resolve, so the connect must fail.
  tw_net_online_env("no-such-host.invalid:extra:4242");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ubra_ensure_connected("NPWR12345_00"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ubra] could not reach no-such-host.invalid:extra:4242 -- NP stays offline"),
            std::string::npos)
      << err;
}

TEST(UbraIdentity, a_p2p_port_that_is_no_port_takes_3658_with_one_line) {
  struct {
    const char* value;  // null: unset
    int want;
  } cases[] = {
      {nullptr, 3658}, {"4000", 4000}, {"1", 1},  {"65535", 65535}, {"65536", 3658}, {"70000", 3658},
      {"0", 3658},     {"", 3658},     {"abc", 3658}, {"12x", 3658},  {"-5", 3658},    {"99999999999", 3658},
  };
  // One capture spans all rows, because the warning is expected once per process, for the first
  // bad value. "65536" must therefore stay the first bad row.
  testing::internal::CaptureStderr();
  for (auto& c : cases) {
    if (c.value) setenv("PS3_NET_P2P_PORT", c.value, 1);
    else unsetenv("PS3_NET_P2P_PORT");
    // The variable is read anew on each call, as 4000 followed by 1 shows.
    EXPECT_EQ(ubra_p2p_port(), c.want) << (c.value ? c.value : "(unset)");
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(err, "[ubra] PS3_NET_P2P_PORT \""), 1u) << err;
  EXPECT_NE(err.find("[ubra] PS3_NET_P2P_PORT \"65536\" is not a port from 1 to 65535; using 3658"),
            std::string::npos)
      << err;
  // The last row leaves a bad value set, which later cases in this process would inherit.
  unsetenv("PS3_NET_P2P_PORT");
}
