// The resolver against a real DNS server: dnsmasq inside a private user, mount and
// network namespace with only loopback up and resolv.conf pointing at it. The
// parent test starts the namespace and runs the child case inside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/net/np_test_util.h"

namespace {

struct NetCtlResolverChild : NpFixture {};

TEST_F(NetCtlResolverChild, in_namespace) {
  if (!std::getenv("TW_NETNS_CHILD")) GTEST_SKIP() << "runs inside the namespace only";
  ASSERT_EQ(call("cellNetInitialize"), 0u);
  ASSERT_EQ(call("cellNetResolverCreate", {kNpOut2}), 0u);
  uint32_t id = guest_read32(kNpOut2);
  tw_test_put_string(kNpText, "host.tw-test.example");
  std::string out;
  ASSERT_EQ(call_out("cellNetResolverStartAsynDNS", {id, kNpText, kNpOut}, &out), 0u) << out;
  const uint8_t want[4] = {10, 20, 30, 40};
  uint8_t got[4];
  guest_read_bytes(kNpOut, got, 4);
  EXPECT_EQ(std::memcmp(got, want, 4), 0);
  EXPECT_NE(out.find("[cellNet] Resolved host.tw-test.example -> 0x0A141E28\n"), std::string::npos) << out;

  guest_write32(kNpOut2, 7);
  tw_test_put_string(kNpText, "other.tw-test.example");
  EXPECT_EQ(call_out("cellNetResolverStartAsynDNS", {id, kNpText, kNpOut}, &out), np_err(0x80130103));
  EXPECT_NE(out.find("[cellNet] DNS lookup failed for other.tw-test.example\n"), std::string::npos) << out;
  EXPECT_EQ(call("cellNetResolverPollDNS", {id, kNpOut2}), 0u);
  EXPECT_EQ(guest_read32(kNpOut2), 0u);  // done

  // Only loopback is up here: the host address is the loopback address.
  call("cellNetCtlInit");
  ASSERT_EQ(call("cellNetCtlGetInfo", {16, kNpOut}), 0u);
  EXPECT_EQ(np_guest_text(kNpOut, 17), "127.0.0.1");
}

TEST(NetCtlResolver, names_answered_and_refused_by_a_real_dns_server) {
  std::string probe;
  if (tw_test_run("command -v dnsmasq >/dev/null && unshare -rmn true", &probe) != 0)
    GTEST_SKIP() << "needs dnsmasq and user namespaces: " << probe;
  // dnsmasq keeps root in the namespace (no group change is permitted there).
  std::string script =
      "set -e; ip link set lo up; d=$(mktemp -d); echo 'nameserver 127.0.0.1' > $d/resolv.conf; "
      "mount --bind $d/resolv.conf /etc/resolv.conf; "
      "dnsmasq --keep-in-foreground --no-resolv --no-hosts --listen-address=127.0.0.1 --bind-interfaces "
      "--user=root --group= --pid-file=$d/pid --local=/tw-test.example/ "
      "--address=/host.tw-test.example/10.20.30.40 --log-facility=$d/log & p=$!; "
      "i=0; while [ ! -s $d/pid ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; "
      "set +e; TW_NETNS_CHILD=1 " +
      tw_sh_quote(TW_BIN_DIR "/tests/" TW_TEST_EXE) +
      " --gtest_filter=NetCtlResolverChild.in_namespace; r=$?; kill $p; wait $p; rm -rf $d; exit $r";
  std::string out;
  int st = tw_test_run("timeout 60 unshare -rmn sh -c " + tw_sh_quote(script), &out);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

}  // namespace
