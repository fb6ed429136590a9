// Title user storage in process memory: variables with update counts, data slots with
// their info blocks, and a failed data copy.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "tests/net/np_test_util.h"

namespace {

// Calls the sceNpTus exports by name and checks the returned code, the bytes written to guest
// memory and, for some calls, the log line. The fixture has already run Init, so each test starts
// with the library ready. Variables and data live in separate stores that both use slot numbers,
// and in both a slot from 64 up is a bad argument while an empty slot has an error of its own.
// Term empties the stores, and nearly every call after it fails until the next Init.
struct NpTus : NpFixture {
  void SetUp() override {
    NpFixture::SetUp();
    ASSERT_EQ(call("sceNpTusInit"), 0u);
  }
  // The 40-byte variable record at ea.
  static void expect_record(uint32_t ea, int64_t value, uint64_t updates) {
    EXPECT_EQ(int64_t(guest_read64(ea)), value);
    EXPECT_EQ(guest_read64(ea + 8), updates);
    EXPECT_EQ(np_guest_text(ea + 16, 16), "tarnwheel_user");
    EXPECT_EQ(guest_read32(ea + 32), 0u);
    EXPECT_EQ(guest_read8(ea + 36), 1u);
    EXPECT_EQ(guest_read8(ea + 37) | guest_read8(ea + 38) | guest_read8(ea + 39), 0);
  }
};

TEST_F(NpTus, init_contexts_and_polls) {
  // This is the second Init, as SetUp made the first, so it is refused.
  EXPECT_EQ(call("sceNpTusInit"), np_err(0x80022E02));
  for (uint32_t i = 0; i < 8; i++) {
    ASSERT_EQ(call("sceNpTusCreateCtx", {kNpOut}), 0u);
    EXPECT_EQ(guest_read32(kNpOut), i);
  }
  // Contexts 0 to 7 fill the table and the ninth create fails. The null output pointer on the next
  // line gets the argument error although the table is still full, so the pointer is checked
  // first.
  EXPECT_EQ(call("sceNpTusCreateCtx", {kNpOut}), np_err(0x80022E04));
  EXPECT_EQ(call("sceNpTusCreateCtx", {0}), np_err(0x80022E03));
  std::string out;
  EXPECT_EQ(call_out("sceNpTusDestroyCtx", {2}, &out), 0u);
  EXPECT_EQ(out, "[sceNpTus] DestroyCtx(ctx=2)\n");
  // A context already destroyed gets the same answer as number 8, which never existed.
  EXPECT_EQ(call("sceNpTusDestroyCtx", {2}), np_err(0x80022E03));
  EXPECT_EQ(call("sceNpTusDestroyCtx", {8}), np_err(0x80022E03));
  // The 9 is a marker: reading 0 afterwards shows that the poll wrote the word.
  guest_write32(kNpOut, 9);
  EXPECT_EQ(call("sceNpTusPollAsync", {0, kNpOut}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0u);
  EXPECT_EQ(call("sceNpTusWaitAsync", {0, 0}), 0u);
  EXPECT_EQ(call("sceNpTusAbortRequest"), 0u);
  EXPECT_EQ(call("sceNpTusTerm"), 0u);
  EXPECT_EQ(call("sceNpTusTerm"), np_err(0x80022E01));
  EXPECT_EQ(call("sceNpTusCreateCtx", {kNpOut}), np_err(0x80022E01));
  EXPECT_EQ(call("sceNpTusSetVariable", {0, 1, 5}), np_err(0x80022E01));
  EXPECT_EQ(call("sceNpTusAddAndGetVariable", {0, 64, 5, 0}), np_err(0x80022E03));  // slot first
  EXPECT_EQ(call("sceNpTusAddAndGetVariable", {0, 1, 5, 0}), np_err(0x80022E01));
}

TEST_F(NpTus, variables_keep_their_update_count_across_deletes) {
  std::string out;
  // These three stores and the -7 below make four, which is the update count the record must show.
  for (int64_t v : {10, -20, 30}) EXPECT_EQ(call("sceNpTusSetVariable", {0, 4, uint64_t(v)}), 0u);
  EXPECT_EQ(call_out("sceNpTusSetVariable", {0, 4, uint64_t(-7)}, &out), 0u);
  EXPECT_EQ(out, "[sceNpTus] SetVariable(slot=4, val=-7)\n");
  ASSERT_EQ(call("sceNpTusGetVariable", {0, 0, 4, kNpOut}), 0u);
  expect_record(kNpOut, -7, 4);
  // Slot 5 is in range but was never set, so its error differs from that of slot 64, which is out
  // of range.
  EXPECT_EQ(call("sceNpTusGetVariable", {0, 0, 5, kNpOut}), np_err(0x80022E06));
  EXPECT_EQ(call("sceNpTusGetVariable", {0, 0, 64, kNpOut}), np_err(0x80022E03));
  EXPECT_EQ(call("sceNpTusGetVariable", {0, 0, 4, 0}), np_err(0x80022E03));
  // Only 32 bytes remain above 0xFFFFFFE0 and the record needs 40.
  EXPECT_EQ(call("sceNpTusGetVariable", {0, 0, 4, 0xFFFFFFE0}), np_err(0x80022E03));
  EXPECT_EQ(call("sceNpTusSetVariable", {0, 64, 1}), np_err(0x80022E03));

  EXPECT_EQ(call("sceNpTusAddAndGetVariable", {0, 9, 5, kNpOut}), 0u);  // never set: from 0
  expect_record(kNpOut, 5, 1);
  // A null output pointer is accepted here, unlike in GetVariable. The stored value is 5 - 8 = -3,
  // and the trace line is the one SetVariable prints.
  EXPECT_EQ(call_out("sceNpTusAddAndGetVariable", {0, 9, uint64_t(-8), 0}, &out), 0u);
  EXPECT_EQ(out, "[sceNpTus] SetVariable(slot=9, val=-3)\n");
  // Overflow wraps as two's complement.
  call("sceNpTusSetVariable", {0, 10, uint64_t(INT64_MAX)});
  EXPECT_EQ(call("sceNpTusAddAndGetVariable", {0, 10, 1, kNpOut}), 0u);
  EXPECT_EQ(int64_t(guest_read64(kNpOut)), INT64_MIN);

  // TryAndSet stores unconditionally (its third argument is not read).
  EXPECT_EQ(call("sceNpTusTryAndSetVariable", {0, 4, 999, 42, kNpOut}), 0u);
  // The fifth store to slot 4. The failed reads and the work on other slots did not raise its
  // count.
  expect_record(kNpOut, 42, 5);

  guest_write32(kNpText, 4);
  guest_write32(kNpText + 4, 200);  // skipped
  guest_write32(kNpText + 8, 9);
  // The list holds 4, 200 and 9. The out-of-range 200 does not fail the call or stop slot 9 from
  // being deleted.
  EXPECT_EQ(call("sceNpTusDeleteMultiSlotVariable", {0, kNpText, 3}), 0u);
  EXPECT_EQ(call("sceNpTusGetVariable", {0, 0, 4, kNpOut}), np_err(0x80022E06));
  EXPECT_EQ(call("sceNpTusGetVariable", {0, 0, 9, kNpOut}), np_err(0x80022E06));
  call("sceNpTusSetVariable", {0, 4, 1});
  call("sceNpTusGetVariable", {0, 0, 4, kNpOut});
  // The count stood at 5 before the delete and the new store makes it 6, so the delete clears the
  // value but neither resets nor raises the count.
  expect_record(kNpOut, 1, 6);  // the count continues
  EXPECT_EQ(call("sceNpTusDeleteMultiSlotVariable", {0, 0, 3}), np_err(0x80022E03));
  // Four slot words need 16 bytes and only 8 remain below the top.
  EXPECT_EQ(call("sceNpTusDeleteMultiSlotVariable", {0, 0xFFFFFFF8, 4}), np_err(0x80022E03));
}

TEST_F(NpTus, data_slots_copy_their_bytes_size_and_info) {
  const uint32_t data = 0x30100000, info = 0x30101000, buf = 0x30102000, info_out = 0x30103000;
  for (uint32_t i = 0; i < 100; i++) guest_write8(data + i, uint8_t(i + 1));
  guest_write32(info, 0xCAFE);
  // The info block is a status word and 384 bytes, 388 in all. The pattern wraps past 0xFF, so i =
  // 128 stores 0x00.
  for (uint32_t i = 0; i < 384; i++) guest_write8(info + 4 + i, uint8_t(0x80 + i));
  std::string out;
  EXPECT_EQ(call_out("sceNpTusSetData", {0, 3, data, 100, info}, &out), 0u);
  EXPECT_EQ(out, "[sceNpTus] SetData(slot=3, size=100)\n");
  // The 0xEE fill is a guard: with a 40-byte buffer, byte 40 must still hold it after the read.
  guest_fill(buf, 0xEE, 128);
  // A buffer smaller than the data: its size is copied, the full size reported.
  EXPECT_EQ(call("sceNpTusGetData", {0, 0, 3, buf, 40, kNpOut, info_out}), 0u);
  uint8_t got[41];
  guest_read_bytes(buf, got, 41);
  for (int i = 0; i < 40; i++) ASSERT_EQ(got[i], uint8_t(i + 1));
  EXPECT_EQ(got[40], 0xEE);
  EXPECT_EQ(guest_read32(kNpOut), 100u);
  EXPECT_EQ(guest_read32(info_out), 0xCAFEu);
  for (uint32_t i = 0; i < 384; i++) ASSERT_EQ(guest_read8(info_out + 4 + i), uint8_t(0x80 + i));

  // No info: status 0 and 384 zero bytes; size 0 stores empty data.
  EXPECT_EQ(call("sceNpTusSetData", {0, 3, data, 0, 0}), 0u);
  EXPECT_EQ(call("sceNpTusGetData", {0, 0, 3, buf, 40, kNpOut, info_out}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0u);
  // info_out still holds the pattern from the earlier read, so zeros here prove that all 388 bytes
  // were rewritten.
  for (uint32_t i = 0; i < 388; i++) ASSERT_EQ(guest_read8(info_out + i), 0) << i;

  EXPECT_EQ(call("sceNpTusGetData", {0, 0, 4, buf, 40, 0, 0}), np_err(0x80022E06));
  EXPECT_EQ(call("sceNpTusGetData", {0, 0, 64, buf, 40, 0, 0}), np_err(0x80022E03));
  EXPECT_EQ(call("sceNpTusSetData", {0, 3, 0, 10, 0}), np_err(0x80022E03));
  EXPECT_EQ(call("sceNpTusSetData", {0, 64, data, 10, 0}), np_err(0x80022E03));
  // Ranges past the top of the guest space are refused before anything moves.
  EXPECT_EQ(call("sceNpTusSetData", {0, 5, 0xFFFFFF00, 0x200, 0}), np_err(0x80022E03));
  // The data range is valid here, but the info block needs 388 bytes and only 256 remain.
  EXPECT_EQ(call("sceNpTusSetData", {0, 5, data, 10, 0xFFFFFF00}), np_err(0x80022E03));
  EXPECT_EQ(call("sceNpTusSetData", {0, 5, data, 100, 0}), 0u);
  // The slot holds 100 bytes and only 64 remain above 0xFFFFFFC0. Slot 5 had to be filled first,
  // or the empty-slot error would hide the range check.
  EXPECT_EQ(call("sceNpTusGetData", {0, 0, 5, 0xFFFFFFC0, 100, 0, 0}), np_err(0x80022E03));
  EXPECT_EQ(call("sceNpTusGetData", {0, 0, 5, buf, 100, 0, 0xFFFFFF00}), np_err(0x80022E03));

  guest_write32(kNpText, 5);
  EXPECT_EQ(call("sceNpTusDeleteMultiSlotData", {0, kNpText, 1}), 0u);
  EXPECT_EQ(call("sceNpTusGetData", {0, 0, 5, buf, 100, 0, 0}), np_err(0x80022E06));
  EXPECT_EQ(call("sceNpTusDeleteMultiSlotData", {0, 0, 1}), np_err(0x80022E03));
}

TEST_F(NpTus, a_failed_copy_leaves_the_slot_not_set) {
  const uint32_t data = 0x30100000, buf = 0x30102000;
  guest_fill(data, 0x11, 64);
  // The slot must hold data before the failure, so that the read below can show the old 64 bytes
  // are gone too.
  ASSERT_EQ(call("sceNpTusSetData", {0, 7, data, 64, 0}), 0u);
  // Affects one allocation only: the next SetData fails, and the one after it succeeds without any
  // reset.
  tus_fail_next_alloc_for_tests();
  EXPECT_EQ(call("sceNpTusSetData", {0, 7, data, 32, 0}), np_err(0x80022E04));
  EXPECT_EQ(call("sceNpTusGetData", {0, 0, 7, buf, 64, kNpOut, 0}), np_err(0x80022E06));
  // The slot takes data again.
  EXPECT_EQ(call("sceNpTusSetData", {0, 7, data, 16, 0}), 0u);
  EXPECT_EQ(call("sceNpTusGetData", {0, 0, 7, buf, 64, kNpOut, 0}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 16u);
}

TEST_F(NpTus, term_then_init_starts_empty) {
  const uint32_t data = 0x30100000;
  call("sceNpTusSetData", {0, 1, data, 8, 0});
  call("sceNpTusSetVariable", {0, 1, 5});
  EXPECT_EQ(call("sceNpTusTerm"), 0u);
  // The same read is made before and after Init. Its error changes from not initialised to empty
  // slot, which shows that Init brings the library back without the old data.
  EXPECT_EQ(call("sceNpTusGetData", {0, 0, 1, 0, 0, kNpOut, 0}), np_err(0x80022E01));
  EXPECT_EQ(call("sceNpTusInit"), 0u);
  EXPECT_EQ(call("sceNpTusGetData", {0, 0, 1, 0, 0, kNpOut, 0}), np_err(0x80022E06));
  EXPECT_EQ(call("sceNpTusGetVariable", {0, 0, 1, kNpOut}), np_err(0x80022E06));
  EXPECT_EQ(call("sceNpTusCreateCtx", {kNpOut}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0u);
}

}  // namespace
