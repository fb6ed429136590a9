// The system-call families: their rows, the fixed order and the installed table.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/syscall.h"
#include "tests/support/guest_fixture.h"

namespace {

struct placed {
  int family;
  const lv2_syscall_row* row;
};

// Numbers that a later family fills again on purpose (the fixed order lets the
// later row win). None today.
const std::set<uint32_t> kIntendedOverrides = {};

TEST(SyscallRows, every_family_row_is_named_once_and_the_installed_table_equals_the_rows) {
  tw_test_guest_space();
  lv2_install_syscalls(lv2_syscall_table);
  std::map<uint32_t, placed> by_number;
  std::set<std::string> names;
  size_t rows = 0;
  for (int f = 0; f < kLv2FamilyCount; f++) {
    const lv2_syscall_family* fam = lv2_syscall_families[f];
    if (!fam) continue;
    ASSERT_NE(fam->name, nullptr) << "family " << f;
    for (uint32_t i = 0; i < fam->count; i++) {
      const lv2_syscall_row& r = fam->rows[i];
      rows++;
      ASSERT_LT(r.number, uint32_t(kSyscallSlots)) << r.name;
      EXPECT_NE(r.fn, nullptr) << r.name;
      EXPECT_TRUE(names.insert(r.name).second) << r.name << " is the name of two rows";
      ASSERT_NE(lv2_syscall_name(r.number), nullptr) << r.number;
      EXPECT_STREQ(lv2_syscall_name(r.number), r.name) << "the row of " << r.number << " is named by its constant";
      auto [it, fresh] = by_number.insert({r.number, {f, &r}});
      if (!fresh) {
        EXPECT_TRUE(kIntendedOverrides.count(r.number))
            << r.number << " is filled by " << fam->name << " and by an earlier family";
        it->second = {f, &r};  // the later row wins
      }
    }
  }
  EXPECT_EQ(by_number.size(), rows) << "no number is filled twice";
  for (int n = 0; n < kSyscallSlots; n++) {
    auto it = by_number.find(uint32_t(n));
    if (it == by_number.end())
      EXPECT_EQ(lv2_syscall_table[n], lv2_unimplemented_syscall) << n << " belongs to no row";
    else
      EXPECT_EQ(lv2_syscall_table[n], it->second.row->fn) << n << " (" << it->second.row->name << ")";
  }
  // The families built today (core's three, the kernel's eleven, the file system's
  // fifteen, the graphics kernel calls, the raw SPUs' eleven and the SPU threads'
  // twenty-one) fill 163 slots.
  EXPECT_EQ(rows, 163u);
}

uint64_t answer_one(ppu_context*) { return 1; }
uint64_t answer_two(ppu_context*) { return 2; }
constexpr uint32_t kProbe = 9;  // a number no built family fills
int g_resets = 0;
lv2_syscall_fn* g_seen_table = nullptr;
lv2_syscall_fn g_slot_at_reset = nullptr;
void count_reset() {
  g_resets++;
  g_slot_at_reset = g_seen_table ? g_seen_table[kProbe] : nullptr;
}

TEST(SyscallRows, families_are_stored_in_the_fixed_order_and_a_later_row_wins) {
  static const lv2_syscall_row early[] = {{kProbe, "early", answer_one}};
  static const lv2_syscall_row late[] = {{kProbe, "late", answer_two}};
  static const lv2_syscall_family early_family = lv2_family_of("early", early, count_reset);
  static const lv2_syscall_family late_family = lv2_family_of("late", late);
  // Registered in the reverse order: the place in the order decides, not the call.
  lv2_syscall_families[kLv2FamilySpu] = &late_family;
  lv2_syscall_families[kLv2FamilyFs] = &early_family;
  lv2_syscall_families[kLv2FamilySemaphore] = nullptr;
  static lv2_syscall_fn table[kSyscallSlots];
  g_seen_table = table;
  lv2_install_syscalls(table);
  EXPECT_EQ(table[kProbe], &answer_two);
  EXPECT_EQ(g_resets, 1);
  EXPECT_EQ(g_slot_at_reset, lv2_unimplemented_syscall) << "a family resets before its rows are stored";
  // Core's own families are there from the start; an absent family leaves its slots empty.
  EXPECT_EQ(table[lv2sc::sys_ppu_thread_create], lv2_ppu_thread_family.rows[0].fn);
  EXPECT_NE(table[lv2sc::sys_timer_usleep], lv2_unimplemented_syscall);
  EXPECT_EQ(table[lv2sc::sys_semaphore_wait], lv2_unimplemented_syscall);
  lv2_syscall_families[kLv2FamilySpu] = nullptr;
  lv2_install_syscalls(table);
  EXPECT_EQ(table[kProbe], &answer_one);
}

TEST(SyscallRows, names_come_from_the_constant_list) {
  EXPECT_STREQ(lv2_syscall_name(lv2sc::sys_event_queue_receive), "sys_event_queue_receive");
  EXPECT_STREQ(lv2_syscall_name(352), "sys_memory_get_user_memory_size");
  EXPECT_EQ(lv2_syscall_name(2), nullptr);
  EXPECT_EQ(lv2_syscall_name(9999), nullptr);
}

}  // namespace
