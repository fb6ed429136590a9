// Shared set-up of the network-control and NP library tests: a fresh guest space and
// row set, a hermetic offline environment, a guest-call hook that records every
// callback with all eight arguments, and firmware calls by name.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_call.h"
#include "core/hle.h"
#include "net/np.h"
#include "system/cell_sysutil.h"
#include "system/vfs.h"
#include "tests/support/guest_fixture.h"

inline std::vector<std::vector<uint64_t>> g_np_calls;  // {fn, a0..a7}

// Guest scratch addresses of the tests, and the last word of the guest space.
constexpr uint32_t kNpOut = 0x30000000, kNpOut2 = 0x30001000, kNpText = 0x30002000, kNpBig = 0x30010000;
constexpr uint32_t kNpTop = 0xFFFFFFFC;

class NpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"PS3_NET_ONLINE", "UBRA_SERVER", "PS3_NP_ONLINE_ID", "PS3_GAMEDATA_ROOT", "PS3_HDD0_ROOT"})
      unsetenv(v);
    env_cache_reset();
    tw_test_guest_space();
    sysutil_reset_for_tests();
    g_sysutil_net.eula_deliver = npeula_deliver;
    g_np_calls.clear();
    g_guest_call_hook = [](uint32_t fn, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                           uint64_t a5, uint64_t a6, uint64_t a7) -> uint64_t {
      g_np_calls.push_back({fn, a0, a1, a2, a3, a4, a5, a6, a7});
      return 0;
    };
    hle_tables_reset();
    ppu_hle_register_all();
  }
  void TearDown() override { g_guest_call_hook = nullptr; }
  static void online(const char* id = "Tester_1") {
    setenv("PS3_NET_ONLINE", "1", 1);
    setenv("UBRA_SERVER", "127.0.0.1:1", 1);
    if (id) setenv("PS3_NP_ONLINE_ID", id, 1);
    env_cache_reset();
  }
  static uint64_t call(const char* name, std::initializer_list<uint64_t> args = {}) {
    return tw_test_hle_call(name, args, 0x18000);
  }
  // The call's result and what it printed.
  static uint64_t call_out(const char* name, std::initializer_list<uint64_t> args, std::string* out) {
    testing::internal::CaptureStdout();
    uint64_t r = call(name, args);
    *out = testing::internal::GetCapturedStdout();
    return r;
  }
  static void pump() { call("cellSysutilCheckCallback"); }
};

inline uint64_t np_err(uint32_t code) { return lv2_err(code); }
inline std::string np_guest_text(uint32_t ea, size_t max = 256) { return guest_read_string(ea, max); }
