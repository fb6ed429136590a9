/*
 * Tests the interrupt tag and thread tables by calling the firmware functions directly. Both
 * tables hand out row indexes as handles, starting at 0, through the address in the first
 * argument; a thread is established on an existing tag, but its row is released separately from
 * the tag's.
 */
#include <gtest/gtest.h>

#include "core/error_codes.h"
#include "tests/support/guest_fixture.h"

uint64_t sys_interrupt_tag_create(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_interrupt_tag_destroy(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_interrupt_thread_establish(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_interrupt_thread_disestablish(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t);

TEST(InterruptTags, handles_are_row_indexes_reused_after_destroy) {
  tw_test_guest_space();
  const uint32_t out = 0x10000;
  for (uint32_t i = 0; i < 32; i++) {
    ASSERT_EQ(sys_interrupt_tag_create(out, 0, 2, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(guest_read32(out), i);
  }
  EXPECT_EQ(uint32_t(sys_interrupt_tag_create(out, 0, 2, 0, 0, 0, 0, 0)), CELL_INTR_EFULL);
  EXPECT_EQ(sys_interrupt_tag_destroy(5, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(sys_interrupt_tag_create(out, 0, 2, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read32(out), 5u);
  // The table is full again at this point, so the null check on the output address comes before
  // the search for a free row.
  EXPECT_EQ(uint32_t(sys_interrupt_tag_create(0, 0, 2, 0, 0, 0, 0, 0)), CELL_INTR_ENULL_OUT);
  EXPECT_EQ(uint32_t(sys_interrupt_tag_destroy(32, 0, 0, 0, 0, 0, 0, 0)), CELL_INTR_EBAD_HANDLE);
}

TEST(InterruptTags, threads_need_a_live_tag_and_outlive_its_destroy) {
  tw_test_guest_space();
  const uint32_t out = 0x10000;
  ASSERT_EQ(sys_interrupt_tag_create(out, 0, 0, 0, 0, 0, 0, 0), 0u);
  uint32_t tag = guest_read32(out);
  ASSERT_EQ(sys_interrupt_thread_establish(out, tag, 7, 9, 0, 0, 0, 0), 0u);
  uint32_t th = guest_read32(out);
  // Thread handles count from 0 in a table of their own, so tag 0 and thread 0 exist side by side.
  EXPECT_EQ(th, 0u);
  EXPECT_EQ(sys_interrupt_tag_destroy(tag, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(uint32_t(sys_interrupt_thread_establish(out, tag, 7, 9, 0, 0, 0, 0)), CELL_INTR_EBAD_HANDLE);
  EXPECT_EQ(sys_interrupt_thread_disestablish(th, 0, 0, 0, 0, 0, 0, 0), 0u) << "the row stayed in use";
  EXPECT_EQ(uint32_t(sys_interrupt_thread_disestablish(16, 0, 0, 0, 0, 0, 0, 0)), CELL_INTR_EBAD_HANDLE);
  // A handle whose row was already released is refused with the same code as one that was not
  // handed out.
  EXPECT_EQ(uint32_t(sys_interrupt_thread_disestablish(th, 0, 0, 0, 0, 0, 0, 0)), CELL_INTR_EBAD_HANDLE);
}
