// A fixture for firmware libraries whose guest callbacks go through the sysutil
// FIFO: a fresh guest space and row set, and a guest-call hook that records each
// callback as {fn, a0, a1, a2} when the pump runs it.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/guest_call.h"
#include "core/hle.h"
#include "system/cell_sysutil.h"
#include "tests/support/guest_fixture.h"

inline std::vector<std::vector<uint64_t>> g_recorded_calls;

class CallbackRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    sysutil_reset_for_tests();
    g_recorded_calls.clear();
    g_guest_call_hook = [](uint32_t fn, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t) -> uint64_t {
      g_recorded_calls.push_back({fn, a0, a1, a2});
      return 0;
    };
    hle_tables_reset();
    ppu_hle_register_all();
  }
  static uint64_t call(const char* name, std::initializer_list<uint64_t> args = {}) {
    return tw_test_hle_call(name, args, 0x18000);
  }
};
