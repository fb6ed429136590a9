// The RSX driver's system calls through the system-call entry, the driver-
// information record, and the user-command event that wakes a guest thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/error_codes.h"
#include "core/func_table.h"
#include "core/ppu_thread.h"
#include "core/syscall.h"
#include "gcm/gcm_services.h"
#include "gcm/gcm_state.h"
#include "gcm/sys_rsx.h"
#include "kernel/event.h"
#include "kernel/kernel_services.h"
#include "tests/gcm/gcm_test_util.h"
#include "tests/support/test_util.h"

using namespace gcm_test;

namespace {

// Guest addresses for results, a thread name and a thread's function descriptor. The tests place
// several results at small offsets from kOut.
constexpr uint32_t kOut = 0x00090000, kName = 0x00091000, kOpdWaiter = 0x00092000;
// Guest address of the driver-information record. The tests use its words at +0x12C0 (handler
// bits), +0x12CC (last user-command argument) and +0x12D0 (event queue id).
constexpr uint32_t kDriverInfo = 0x20031000;

// Installs the kernel and gcm services and fills the system-call table before each test. It then
// makes `c` the current thread, with id 1, and that context issues the calls made through sc().
struct SysRsx : ::testing::Test {
  ppu_context c{};
  void SetUp() override {
    setup();
    kernel_install();
    gcm_install();
    lv2_install_syscalls(lv2_syscall_table);
    c.tid = 1;
    ppu_tb.current = &c;
  }
  // Arguments left out are passed as 0, so an omitted out-pointer reaches the call as null.
  uint64_t sc(uint64_t n, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0, uint64_t a7 = 0,
              uint64_t a8 = 0, uint64_t a9 = 0) {
    return tw_test_syscall(&c, n, a3, a4, a5, a6, a7, a8, a9);
  }
};

TEST_F(SysRsx, the_plain_calls_answer_0) {
  for (int n : {666, 667, 669, 671, 676, 677}) EXPECT_EQ(sc(n, 1, 2, 3), 0u) << n;
}

TEST_F(SysRsx, memory_allocate_brings_the_library_up_and_sets_up_the_driver_information_once) {
  // The pattern makes the zeros expected in the record below meaningful: they must have been
  // written.
  for (uint32_t a = 0; a < 0x40; a += 4) guest_write32(kDriverInfo + a, 0xEEEEEEEE);
  guest_write64(kOut, ~0ull);
  ASSERT_EQ(sc(lv2sc::sys_rsx_memory_allocate, kOut, kOut + 8, 0x0E000000, 0x400), 0u);
  EXPECT_EQ(guest_read32(kOut), 0x5A5A0001u);
  EXPECT_EQ(guest_read64(kOut + 8), 0xC0000000u);  // the local address, as a u64
  EXPECT_TRUE(gcm_state.initialised);
  EXPECT_TRUE(gcm_state.syscall_bringup);
  EXPECT_EQ(gcm_state.config.local_size, 0x0E000000u);
  // The third word is the memory size asked for in the call above.
  EXPECT_EQ(guest_words(kDriverInfo, 8),
            (std::vector<uint32_t>{0x211, 0x5C, 0x0E000000, 0, 500000000, 650000000, 0, 0}));
  // The same queue id must appear in three places: the record, the driver's own variable and the
  // kernel's lookup by key.
  uint32_t qid = guest_read32(kDriverInfo + 0x12D0);
  EXPECT_NE(qid, 0u);
  EXPECT_EQ(qid, sys_rsx_isr_qid.load());
  EXPECT_EQ(lv2_event_queue_find(0x8000000000005250ull), qid);
  // A second allocation (here a context) keeps the record and the queue.
  ASSERT_EQ(sc(lv2sc::sys_rsx_context_allocate, 0, 0, 0, 0, 0, 0), 0u);
  // A context allocated first would have put 0x10000000 here, so the old value shows the record
  // was not set up again.
  EXPECT_EQ(guest_read32(kDriverInfo + 8), 0x0E000000u);
  EXPECT_EQ(guest_read32(kDriverInfo + 0x12D0), qid);
  EXPECT_EQ(gcm_state.config.local_size, 0x0E000000u);  // size 0 keeps it
  // Null out-pointers are skipped.
  EXPECT_EQ(sc(lv2sc::sys_rsx_memory_allocate, 0, 0, 0x01000000, 0), 0u);
}

TEST_F(SysRsx, context_allocate_hands_out_u64_addresses_below_and_in_the_control_area) {
  // Filling with 0xEE shows how wide each stored result is, since bytes not written keep the
  // pattern.
  guest_fill(kOut, 0xEE, 0x40);
  testing::internal::CaptureStderr();
  ASSERT_EQ(sc(lv2sc::sys_rsx_context_allocate, kOut, kOut + 8, kOut + 16, kOut + 24, 0, 0x2F), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(guest_read32(kOut), 0x55555555u);
  EXPECT_EQ(guest_read32(kOut + 4), 0xEEEEEEEEu);  // the id is a u32
  // 0x20002000 - 64 is 0x20001FC0, so adding 0x40 to the returned address lands on the control
  // words.
  EXPECT_EQ(guest_read64(kOut + 8), 0x20002000u - 64);  // put, get and reference at +0x40
  EXPECT_EQ(guest_read64(kOut + 16), 0x20031000u);
  EXPECT_EQ(guest_read64(kOut + 24), 0x20038000u);
  EXPECT_EQ(guest_read32(kDriverInfo + 8), 0x10000000u);  // the context came first
  EXPECT_NE(err.find("[sys_rsx] context_allocate -> id=0x55555555 dma_control=0x20001FC0 (ctrl=0x20002000) "
                     "driver_info=0x20031000 reports=0x20038000 mode=0x2F\n"),
            std::string::npos)
      << err;
}

TEST_F(SysRsx, the_dma_control_offset_is_read_in_c_notation) {
  setenv("SYS_RSX_DMACTL_OFF", "0100", 1);  // octal 64
  env_cache_reset();
  ASSERT_EQ(sc(lv2sc::sys_rsx_context_allocate, 0, kOut), 0u);
  // 0x20002000 - 64 is 0x20001FC0. Read as decimal 100, the setting would give 0x20001F9C.
  EXPECT_EQ(guest_read64(kOut), 0x20001FC0u);
}

TEST_F(SysRsx, the_dma_control_offset_switch_moves_the_address) {
  setenv("SYS_RSX_DMACTL_OFF", "0x20", 1);
  env_cache_reset();
  ASSERT_EQ(sc(lv2sc::sys_rsx_context_allocate, 0, kOut), 0u);
  // The offset is subtracted from the control address: 0x20002000 - 0x20 is 0x20001FE0.
  EXPECT_EQ(guest_read64(kOut), 0x20001FE0u);
}

TEST_F(SysRsx, device_map_knows_device_8_only) {
  // Nonzero starting values show that the refused call leaves the first result alone and that the
  // accepted call really stores 0 in the second.
  guest_write64(kOut, 1);
  guest_write64(kOut + 8, 1);
  EXPECT_EQ(sc(lv2sc::sys_rsx_device_map, kOut, kOut + 8, 3), sext(CELL_EINVAL));
  EXPECT_EQ(guest_read64(kOut), 1u);
  EXPECT_EQ(sc(lv2sc::sys_rsx_device_map, kOut, kOut + 8, 8), 0u);
  EXPECT_EQ(guest_read64(kOut), 0x20030000u);
  EXPECT_EQ(guest_read64(kOut + 8), 0u);
}

TEST_F(SysRsx, io_map_and_unmap_reach_the_page_tables) {
  ASSERT_EQ(sc(lv2sc::sys_rsx_memory_allocate, 0, 0, 0, 0), 0u);
  // Rows are 1 MiB each. Offset 0x00300000 is row 3 and address 0x04000000 is page 0x40, so 2 MiB
  // fills rows 3 and 4 with 0x40 and 0x41.
  ASSERT_EQ(sc(lv2sc::sys_rsx_context_iomap, 0x55555555, 0x00300000, 0x04000000, 2u << 20), 0u);
  EXPECT_EQ(io_row(3), 0x40u);
  EXPECT_EQ(io_row(4), 0x41u);
  EXPECT_EQ(gcm_state.config.io_address, 0x04000000u);
  // Only 1 MiB is unmapped, so row 3 goes and row 4 stays for the check further down.
  ASSERT_EQ(sc(lv2sc::sys_rsx_context_iounmap, 0x55555555, 0x00300000, 1u << 20), 0u);
  EXPECT_EQ(io_row(3), kGcmUnmapped);
  EXPECT_EQ(io_row(4), 0x41u);
  // A guest-given size that runs past the last row clears rows below 4096 only.
  tables_snapshot before = snapshot();
  // 0xFFF00000 is row 4095, the last one, so three of the four megabytes fall past the table.
  EXPECT_EQ(sc(lv2sc::sys_rsx_context_iomap, 0, 0xFFF00000, 0x05000000, 4u << 20), 0u);
  // Starts at row 4, so rows 0 to 3 must survive. Page 0x41 was mapped by row 4, and its reverse
  // entry must be cleared too.
  EXPECT_EQ(sc(lv2sc::sys_rsx_context_iounmap, 0, 0x00400000, 0xFFFFFFFF), 0u);
  tables_snapshot after = snapshot();
  EXPECT_EQ(after.ea[0x41], kGcmUnmapped);
  for (uint32_t p = 0; p < 4; p++) EXPECT_EQ(after.io[p], before.io[p]);
  EXPECT_EQ(after.count, before.count);
}

TEST_F(SysRsx, context_attribute_sets_the_fifo_and_display_buffers) {
  ASSERT_EQ(sc(lv2sc::sys_rsx_memory_allocate, 0, 0, 0, 0), 0u);
  // The first value goes to the put word and the second to the get word, and the driver's own get
  // offset follows the second.
  ASSERT_EQ(sc(lv2sc::sys_rsx_context_attribute, 0x55555555, 1, 0x00001230, 0x00001200, 0), 0u);
  EXPECT_EQ(guest_read32(0x20002000), 0x1230u);
  EXPECT_EQ(guest_read32(0x20002004), 0x1200u);
  EXPECT_EQ(gcm_state.get_offset, 0x1200u);
  // Each argument packs two 32-bit values: width above height, then pitch above offset. The 0x103
  // in the call selects buffer 3.
  uint64_t size = (uint64_t(1280) << 32) | 720, place = (uint64_t(5120) << 32) | 0x00400000;
  ASSERT_EQ(sc(lv2sc::sys_rsx_context_attribute, 0x55555555, 0x104, 0x103, size, place), 0u);
  EXPECT_EQ(gcm_state.display_buffer_set[3], 1u);
  EXPECT_EQ(gcm_state.display_buffers[3].offset, 0x00400000u);
  EXPECT_EQ(gcm_state.display_buffers[3].pitch, 5120u);
  EXPECT_EQ(gcm_state.display_buffers[3].width, 1280u);
  EXPECT_EQ(gcm_state.display_buffers[3].height, 720u);
}

TEST_F(SysRsx, other_attribute_packages_are_reported_at_their_first_sighting_up_to_32) {
  testing::internal::CaptureStderr();
  // Packages 0x200 to 0x227 are each sent twice, 80 calls in all. Every call must answer 0 whether
  // or not it is reported.
  for (int round = 0; round < 2; round++)
    for (uint32_t p = 0x200; p < 0x200 + 40; p++) EXPECT_EQ(sc(lv2sc::sys_rsx_context_attribute, 0, p, 1, 2, 3), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(err, "accepted (not emulated)"), 32u);
  EXPECT_EQ(tw_count_of(err, "[sys_rsx] context_attribute packet 0x200 accepted (not emulated) a3=0x1 a4=0x2 a5=0x3\n"),
            1u);
  // 0x220 is 0x200 + 32, the first package past the limit.
  EXPECT_EQ(tw_count_of(err, "packet 0x220 "), 0u);  // the 33rd
}

TEST_F(SysRsx, the_row_by_name_answers_0_and_fills_nothing) {
  // With the numbered entry cleared, the call by name must answer without the table. The entry is
  // put back at the end because the table outlives this test.
  lv2_syscall_fn before = lv2_syscall_table[666];
  lv2_syscall_table[666] = nullptr;
  guest_fill(kOut, 0x5A, 0x100);
  EXPECT_EQ(call("sys_rsx_init", {kOut}), 0u);
  EXPECT_EQ(lv2_syscall_table[666], nullptr);
  EXPECT_EQ(guest_read64(kOut), 0x5A5A5A5A5A5A5A5Aull);
  lv2_syscall_table[666] = before;
}

// The guest's interrupt thread: waits on the gcm ISR queue and ends with the
// event's data2 as its status.
std::atomic<uint32_t> g_qid{0};
void func_00012000(ppu_context* ctx) {
  // The event is received at kOut + 0x100, and its data2 is the third 64-bit word, at +0x10. A
  // failed receive ends the thread with 0xBAD, which the joining test would see as a wrong status.
  tw_test_syscall(ctx, lv2sc::sys_event_queue_receive, g_qid.load(), kOut + 0x100, 0);
  ctx->gpr[3] = ctx->gpr[3] == 0 ? guest_read64(kOut + 0x110) : 0xBAD;
}

TEST_F(SysRsx, a_user_command_with_the_user_handler_bit_wakes_a_thread_on_the_isr_queue) {
  ASSERT_EQ(sc(lv2sc::sys_rsx_context_allocate, 0, 0, 0, 0, 0, 0), 0u);
  // Set before the thread is created, because the thread reads it as soon as it runs.
  g_qid = guest_read32(kDriverInfo + 0x12D0);
  ASSERT_NE(g_qid.load(), 0u);
  // The descriptor below carries this guest address, so the function has to be registered there
  // before the thread starts.
  ppu_func_register(0x00012000, func_00012000);
  tw_test_put_opd(kOpdWaiter, 0x00012000, 0);
  tw_test_put_string(kName, "isr");
  g_ppu_thread_entry_trampoline = ppu_thread_entry;
  ASSERT_EQ(ppu_register_main_thread(), 1);
  ASSERT_EQ(sc(lv2sc::sys_ppu_thread_create, kOut, kOpdWaiter, 0, 1000, 0x10000, 1, kName), 0u);
  uint64_t tid = guest_read64(kOut);

  // 0x86 is 0x80 + 0x04 + 0x02. The 0x80 is the user handler's bit, and it comes back as the
  // event's data2.
  guest_write32(kDriverInfo + 0x12C0, 0x86);  // vblank, flip and user handlers
  sys_rsx_user_command(0xCAFE0001);
  EXPECT_EQ(guest_read32(kDriverInfo + 0x12CC), 0xCAFE0001u);
  // Join blocks until the waiter has received its event and ended, then stores its status at kOut
  // + 8.
  ASSERT_EQ(sc(lv2sc::sys_ppu_thread_join, tid, kOut + 8), 0u);
  EXPECT_EQ(guest_read64(kOut + 8), 0x80u);  // data2 of the event
}

TEST_F(SysRsx, a_user_command_without_the_bit_stores_the_argument_and_sends_nothing) {
  ASSERT_EQ(sc(lv2sc::sys_rsx_context_allocate, 0, 0, 0, 0, 0, 0), 0u);
  uint32_t qid = guest_read32(kDriverInfo + 0x12D0);
  // This is 0x86 without 0x80, so the vblank and flip bits alone must not cause a user event.
  guest_write32(kDriverInfo + 0x12C0, 0x06);
  testing::internal::CaptureStderr();
  // The last argument is 0x100 + 255 = 0x1FF, the value the record must hold afterwards.
  for (uint32_t i = 0; i < 256; i++) sys_rsx_user_command(0x100 + i);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(guest_read32(kDriverInfo + 0x12CC), 0x1FFu);
  // The non-blocking receive succeeds on an empty queue and reports a count of 0, so the count is
  // what shows that nothing was sent.
  EXPECT_EQ(sc(lv2sc::sys_event_queue_tryreceive, qid, kOut, 4, kOut + 0x80), 0u);
  EXPECT_EQ(guest_read32(kOut + 0x80), 0u);  // no event taken
  EXPECT_EQ(tw_count_of(err, "[usercmd] #"), 5u);  // 1-4 and the 256th
  EXPECT_NE(err.find("[usercmd] #256 arg=0x000001FF handlers=0x6 qid="), std::string::npos);
}

TEST_F(SysRsx, without_a_queue_a_user_command_still_stores_its_argument) {
  // No allocation has been made in this test, so the argument must be stored without relying on
  // the event queue that an allocation sets up.
  sys_rsx_user_command(7);
  EXPECT_EQ(guest_read32(kDriverInfo + 0x12CC), 7u);
}

}  // namespace
