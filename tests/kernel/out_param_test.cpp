// Out-parameters of the kernel calls: a pointer the call may not write is refused as
// each call requires, and nothing is written through it.
#include <gtest/gtest.h>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/ppu_context.h"
#include "core/syscall.h"
#include "core/syscall_numbers.h"
#include "tests/support/guest_fixture.h"

namespace {

constexpr uint32_t kOut = 0x00300000;
constexpr uint32_t kCrossesTop = 0xFFFFFFFE;  // a word here would run past the guest space

class OutParams : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    lv2_install_syscalls(lv2_syscall_table);
    ctx_.tid = 1;
    ppu_tb.current = &ctx_;
  }
  void TearDown() override { ppu_tb.current = nullptr; }
  uint64_t sc(uint64_t n, uint64_t a3, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0) {
    return tw_test_syscall(&ctx_, n, a3, a4, a5, a6);
  }
  ppu_context ctx_{};
};

// Creates refuse an id pointer they cannot write with EFAULT and keep no object: the
// next create with a good pointer gets the first id.
TEST_F(OutParams, creates_refuse_an_unwritable_id_pointer_and_keep_nothing) {
  struct row {
    const char* name;
    uint64_t number;
    uint64_t a4, a5, a6;
  } rows[] = {
      {"event flag", lv2sc::sys_event_flag_create, 0, 0, 0},
      {"event queue", lv2sc::sys_event_queue_create, 0, 0, 8},
      {"event port", lv2sc::sys_event_port_create, 1, 0, 0},
      {"mutex", lv2sc::sys_mutex_create, 0, 0, 0},
      {"semaphore", lv2sc::sys_semaphore_create, 0, 0, 1},
      {"rwlock", lv2sc::sys_rwlock_create, 0, 0, 0},
  };
  for (const row& r : rows) {
    for (uint32_t bad : {kCrossesTop, 0xFFFFFFFFu})
      EXPECT_EQ(sc(r.number, bad, r.a4, r.a5, r.a6), lv2_err(CELL_EFAULT)) << r.name << " 0x" << std::hex << bad;
    guest_write32(kOut, 0xEEEEEEEE);
    ASSERT_EQ(sc(r.number, kOut, r.a4, r.a5, r.a6), 0u) << r.name;
    EXPECT_EQ(guest_read32(kOut), 1u) << r.name;
  }
  // A condition variable needs its mutex (id 1 above).
  EXPECT_EQ(sc(lv2sc::sys_cond_create, kCrossesTop, 1, 0), lv2_err(CELL_EFAULT));
  ASSERT_EQ(sc(lv2sc::sys_cond_create, kOut, 1, 0), 0u);
  EXPECT_EQ(guest_read32(kOut), 1u);
}

TEST_F(OutParams, a_waits_result_pointer_is_checked_before_the_wait) {
  ASSERT_EQ(sc(lv2sc::sys_event_flag_create, kOut, 0, 0x5), 0u);
  uint32_t flag = guest_read32(kOut);
  EXPECT_EQ(sc(lv2sc::sys_event_flag_wait, flag, 0x1, 0x2 /* or */, kCrossesTop), lv2_err(CELL_EFAULT));
  guest_write64(kOut, 0);
  EXPECT_EQ(sc(lv2sc::sys_event_flag_wait, flag, 0x1, 0x2, kOut), 0u);
  EXPECT_EQ(guest_read64(kOut), 0x5u);
}

TEST_F(OutParams, records_are_written_whole_or_not_at_all) {
  // The user memory record {total, available}: a pointer whose second word would
  // leave the space writes neither word.
  const uint32_t last_word = 0xFFFFFFFC;
  guest_write32(last_word, 0xEEEEEEEE);
  EXPECT_EQ(sc(lv2sc::sys_memory_get_user_memory_size, last_word), 0u);
  EXPECT_EQ(guest_read32(last_word), 0xEEEEEEEEu);
  EXPECT_EQ(sc(lv2sc::sys_memory_get_user_memory_size, kOut), 0u);
  EXPECT_EQ(guest_read32(kOut), 0x10000000u);
  EXPECT_EQ(guest_read32(kOut + 4), 0x0C000000u);
}

}  // namespace
