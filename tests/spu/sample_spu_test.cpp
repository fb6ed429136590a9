// The sample title's lifted SPU image: its id and fingerprints against the file's
// bytes, the bytes against a fresh assembly, and a run of the lifted code.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sample/sample_spu_image.h"
#include "core/resv.h"
#include "core/syscall.h"
#include "kernel/event.h"
#include "host/thread.h"
#include "spu/spu_interp.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "tests/spu/spu_fixture.h"
#include "tests/support/guest_fixture.h"

using namespace sample;

namespace {
// Names the directory after the running test, so tests that write the same sample_spu.elf do not
// overwrite each other's copy. It needs a running test, since current_test_info() is null outside
// one.
std::string work_dir() {
  std::string d = std::string(TW_BIN_DIR) + "/test_tmp/sample_spu." +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string out;
  tw_test_run("mkdir -p '" + d + "'", &out);
  return d;
}
}  // namespace

TEST(SampleSpu, ImageIdIsTheFilesSha256) {
  std::string d = work_dir();
  {
    // The inner block closes the stream, so the whole file is on disk before sha256sum opens it.
    std::ofstream f(d + "/sample_spu.elf", std::ios::binary);
    f.write(reinterpret_cast<const char*>(kSpuElf), kSpuElfSize);
  }
  std::string out;
  ASSERT_EQ(tw_test_run("sha256sum '" + d + "/sample_spu.elf'", &out), 0) << out;
  std::string digest = out.substr(0, 64);
  EXPECT_EQ(digest, kSpuElfSha256);
  uint32_t first = uint32_t(std::stoul(digest.substr(0, 8), nullptr, 16));
  // Drops the lowest hex digit of the first word and puts 1 in front: a digest starting 12345678
  // would give 0x11234567.
  EXPECT_EQ(kSpuImageId, int32_t(0x10000000u | (first >> 4)));
}

TEST(SampleSpu, FingerprintsMatchTheHelper) {
  EXPECT_EQ(spu_program_fingerprint(kSpuElf, kSpuElfSize), kSpuFingerprintFile);
  EXPECT_EQ(spu_elf_extent(kSpuElf, kSpuElfSize), kSpuElfSize);
  // The same program can be found by its whole file or by its .text bytes alone, so the second
  // fingerprint covers only that section.
  EXPECT_EQ(spu_program_fingerprint(kSpuElf + kSpuTextOffset, kSpuTextSize), kSpuFingerprintText);
  // The .text section is where the fingerprint says, as readelf reads the file.
  std::string d = work_dir();
  {
    // Closed by the block before readelf runs, as in the digest test.
    std::ofstream f(d + "/sample_spu.elf", std::ios::binary);
    f.write(reinterpret_cast<const char*>(kSpuElf), kSpuElfSize);
  }
  std::string out;
  ASSERT_EQ(tw_test_run("readelf -SW '" + d + "/sample_spu.elf'", &out), 0);
  // The row is matched as literal text: address 0x200, file offset 0x80, size 0x15C. A change to
  // the program's length or layout needs a change here as well.
  EXPECT_NE(out.find(".text             PROGBITS        00000200 000080 00015c"), std::string::npos) << out;
}

TEST(SampleSpu, BytesAreTheAssembledSource) {
  std::string d = work_dir();
  std::string tools = TW_SPU_ELF_BIN, out;
  // The link strips symbols with -s and fixes the text at 0x200; the same options must be used
  // whenever the embedded array is regenerated, or the comparison below fails.
  ASSERT_EQ(tw_test_run("cp '" + std::string(TW_SOURCE_DIR) + "/sample/spu/sample_spu.s' '" + d + "/' && cd '" + d +
                            "' && '" + tools + "/spu-elf-as' -o sample_spu.o sample_spu.s && '" + tools +
                            "/spu-elf-ld' -Ttext=0x200 -e _start -s -o sample_spu.elf sample_spu.o",
                        &out),
            0)
      << out;
  std::ifstream f(d + "/sample_spu.elf", std::ios::binary);
  std::vector<uint8_t> built((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(built, std::vector<uint8_t>(kSpuElf, kSpuElf + kSpuElfSize));
}

// Runs the image on a host-owned context with r3 = n and r4 = the guest block.
spu_ctx_ptr run_image(uint32_t n, uint32_t block) {
  // The caller owns the returned context and has to call spu_ctx_release on it, because the smart
  // pointer only frees the memory.
  auto ctx = tw_spu_context(kSpuImageId);
  uint32_t entry = 0;
  // EXPECT is used here because gtest's ASSERT macros need a function returning void, and this one
  // returns the context.
  EXPECT_TRUE(spu_elf_load_ls(kSpuElf, kSpuElfSize, ctx->ls, &entry));
  EXPECT_EQ(entry, kSpuEntry);
  ctx->pc = entry;
  // Word 0 is the register's preferred slot, where SPU code takes a 32-bit argument from.
  ctx->gpr[3][0] = n;
  ctx->gpr[4][0] = block;
  // The run starts from spu_dispatch instead of a function looked up by the test, with pc already
  // at the entry.
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 0);
  EXPECT_EQ(ctx->run_state, kSpuStopped);
  EXPECT_EQ(ctx->stop_code, kSpuStopCode);
  // A depth of zero at the stop shows that the lifted calls made on the way were all unwound.
  EXPECT_EQ(ctx->lifted_call_depth, 0u);
  return ctx;
}
// The first byte is widened to unsigned before the shift by 24, which could otherwise reach the
// sign bit of int. The other shifts fit in int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
// Guest address of the block shared with the SPU program. The tests put 128 input bytes at its
// start and clear the rest up to 0x180, where the results and the counter land.
constexpr uint32_t kBlock = 0x10400000;

// The checksum routine's result: h = rotl(h, 5) ^ w over the input's big-endian words.
uint32_t input_checksum(const uint8_t* p) {
  uint32_t h = 0;
  // The 32 words cover the 128 input bytes. Words 1 and 2 at the start would give h = 1, then 32 ^
  // 2 = 34.
  for (int i = 0; i < 32; i++) h = (h << 5 | h >> 27) ^ be32(p + 4 * i);
  return h;
}

TEST(SampleSpu, RegistrationListAndALiftedRun) {
  tw_test_guest_space();
  sample_spu_register();
  int32_t image = 0;
  EXPECT_NE(spu_workload_lookup(kSpuFingerprintFile, &image), nullptr);
  EXPECT_EQ(image, kSpuImageId);
  // The text fingerprint must lead to the same function as the file fingerprint; the second lookup
  // passes null since the image id is not needed again.
  EXPECT_EQ(spu_workload_lookup(kSpuFingerprintText, &image), spu_workload_lookup(kSpuFingerprintFile, nullptr));
  EXPECT_EQ(spu_fn_image_of(kSpuEntry), kSpuImageId);
  EXPECT_EQ(spu_fn_lookup(kSpuChecksum, kSpuImageId), nullptr);  // left to the interpreter
  EXPECT_NE(spu_fn_lookup(kSpuSummed, kSpuImageId), nullptr);
  // The same checks run with direct calls on and then off, so both settings have to give identical
  // results.
  for (int direct : {1, 0}) {
    spu_direct_calls = direct;
    // The input depends on the pass, so a checksum left over from the first pass cannot satisfy
    // the second. Bytes from 0x80 on are zeroed, which also restarts the counter at 0.
    for (uint32_t i = 0; i < 0x180; i++) guest_host_ptr(kBlock)[i] = uint8_t(i < 0x80 ? i * 3 + direct : 0);
    auto ctx = run_image(5, kBlock);
    EXPECT_EQ(be32(ctx->ls + kSpuResult), 55u);  // 1 + 4 + 9 + 16 + 25
    EXPECT_EQ(std::memcmp(ctx->ls + kSpuGetLs, guest_host_ptr(kBlock), 128), 0);  // the GET
    uint32_t sum = input_checksum(guest_host_ptr(kBlock));
    // The checksum is compared in local store first and in guest memory below, which separates a
    // wrong sum from a wrong transfer.
    EXPECT_EQ(be32(ctx->ls + kSpuChecksumLs), sum);
    EXPECT_EQ(guest_read32(kBlock + kSpuBlockOut), 55u);                        // the PUT
    EXPECT_EQ(guest_read32(kBlock + kSpuBlockOut + 16), sum);
    EXPECT_EQ(spu_fifo_pop(&ctx->out_mbox), 55u);                               // the mailbox
    EXPECT_EQ(guest_read32(kBlock + kSpuBlockCounter), 5u);                     // the counter
    // The word after the counter must stay 0, so the atomic update changed only its own word.
    EXPECT_EQ(guest_read32(kBlock + kSpuBlockCounter + 4), 0u);
    spu_ctx_release(ctx.get());
  }
}

// The lifted caller reaches the unlifted routine through the dispatcher: its stepper
// runs the first instructions, hands the rest to the interpreter, which stops at the
// lifted return site, and the caller goes on.
TEST(SampleSpu, TheChecksumRoutineIsSteppedAndInterpreted) {
  tw_test_guest_space();
  sample_spu_register();
  // A different byte pattern from the previous test, again with the output area and the counter
  // cleared.
  for (uint32_t i = 0; i < 0x180; i++) guest_host_ptr(kBlock)[i] = uint8_t(i < 0x80 ? 0xA5 ^ (i * 7) : 0);
  ::testing::internal::CaptureStderr();
  auto ctx = run_image(3, kBlock);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The expected line is built from the image itself: address 0x2F8 is 0xF8 into the text at
  // 0x200, hence 0x178 into the file. Two steps, at 0x2F0 and 0x2F4, come before it.
  char want[160];
  // il $22,0 and lqd are stepped; roti at 0x2F8 is the first word outside the stepper's set.
  std::snprintf(want, sizeof want,
                "[spu-smc] microstep img=%d pc=0x002F8 word 0x%08X not in the microstep set -- handing to the "
                "interpreter (steps=2)\n",
                kSpuImageId, be32(kSpuElf + kSpuTextOffset + (0x2F8 - kSpuEntry)));
  EXPECT_NE(err.find(want), std::string::npos) << err;
  // The handover to the interpreter must not be reported as an unresolved target.
  EXPECT_EQ(err.find("unresolved"), std::string::npos) << err;
  EXPECT_EQ(spu_interp_last_pc(), 0x330u);  // the routine's bi $0 was interpreted
  // With n = 3 the sum is 1 + 4 + 9 = 14, so the caller finished its work after the interpreted
  // routine returned.
  EXPECT_EQ(guest_read32(kBlock + kSpuBlockOut), 14u);
  EXPECT_EQ(guest_read32(kBlock + kSpuBlockOut + 16), input_checksum(guest_host_ptr(kBlock)));
  EXPECT_EQ(guest_read32(kBlock + kSpuBlockCounter), 3u);
  spu_ctx_release(ctx.get());
}

// Two sides increment one guest word at the same time, the SPU image with its atomic commands and
// a host thread with lwarx and stwcx. A lost reservation on either side would show up as a missing
// count.
TEST(SampleSpu, CounterSharedWithAPpuThread) {
  tw_test_guest_space();
  sample_spu_register();
  std::memset(guest_host_ptr(kBlock), 0, 0x180);
  constexpr uint32_t kN = 200, kPpu = 2000;
  std::atomic<bool> go{false};
  std::thread ppu([&] {
    auto c = std::make_unique<ppu_context>();
    c->tid = 1;
    // The context is registered for reservations and made current before the thread's first lwarx.
    ppu_resv_register(c.get());
    ppu_tb.current = c.get();
    while (!go.load()) host_thread_yield();
    // The loop has no increment of its own: n moves only when a store succeeds, so failed attempts
    // are retried and exactly kPpu increments are made.
    for (uint32_t n = 0; n < kPpu;) {
      uint32_t v = uint32_t(ppu_lwarx(c.get(), kBlock + kSpuBlockCounter));
      ppu_stwcx_cr(c.get(), kBlock + kSpuBlockCounter, v + 1);
      // This is the EQ bit of CR0, which stwcx. sets when the conditional store was performed.
      if (c->cr & 0x20000000u) n++;
    }
    // The thread's current pointer is cleared and the registration removed before the unique_ptr
    // frees the context, so neither is left pointing at freed memory.
    ppu_tb.current = nullptr;
    ppu_resv_unregister(c.get());
  });
  // The thread spins until this store, so its increments overlap the SPU run instead of finishing
  // during thread start-up.
  go = true;
  auto ctx = run_image(kN, kBlock);
  // The final count is only meaningful once the other side has stopped adding.
  ppu.join();
  // The closed form for the sum of squares: 200 * 201 * 401 / 6 = 2686700. The product before the
  // division is 16120200, well inside 32 bits.
  EXPECT_EQ(be32(ctx->ls + kSpuResult), kN * (kN + 1) * (2 * kN + 1) / 6);
  // Nothing lost means 200 + 2000 = 2200.
  EXPECT_EQ(guest_read32(kBlock + kSpuBlockCounter), kN + kPpu);
  spu_ctx_release(ctx.get());
}

TEST(SampleSpu, TheExecutableCarriesTheSpuElf) {
  std::string eboot = std::string(TW_BIN_DIR) + "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN";
  std::ifstream f(eboot, std::ios::binary);
  ASSERT_TRUE(f.good()) << eboot;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The image has to appear in the executable byte for byte and in one piece.
  auto at = std::search(bytes.begin(), bytes.end(), kSpuElf, kSpuElf + kSpuElfSize);
  ASSERT_NE(at, bytes.end());
  char want[64];
  // The offset where the bytes were found must be the start of a LOAD segment mapped at
  // kSpuImageEa. Finding the bytes elsewhere inside a segment would not match this row.
  std::snprintf(want, sizeof want, "LOAD           0x%06zx 0x%016x", size_t(at - bytes.begin()), kSpuImageEa);
  std::string out;
  ASSERT_EQ(tw_test_run("readelf -lW '" + eboot + "'", &out), 0);
  EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

// As an LV2 group thread with an event value in its first argument's low half, the
// image sends the event (data word: the sum), waits for a mailbox word and exits with it.
TEST(SampleSpu, AsAGroupThreadItSendsItsEventAndWaitsForTheMailboxWord) {
  tw_test_guest_space();
  lv2_install_syscalls(lv2_syscall_table);
  sample_spu_register();
  ppu_context c{};
  constexpr uint32_t kElfEa = 0x20000000, kImg = 0x20100000, kArgs = 0x20100100, kOut = 0x20100200;
  // The import call takes a guest address, so the ELF is copied into guest memory first.
  guest_write_bytes(kElfEa, kSpuElf, kSpuElfSize);
  ASSERT_EQ(tw_test_syscall(&c, lv2sc::sys_spu_image_import, {kImg, kElfEa}), 0u);
  for (uint32_t i = 0; i < 0x180; i++) guest_host_ptr(kBlock)[i] = uint8_t(i < 0x80 ? i : 0);
  uint32_t q = lv2_event_queue_create_direct(0, 16);
  ASSERT_EQ(tw_test_syscall(&c, lv2sc::sys_spu_thread_group_create, {kOut, 1, 100, 0}), 0u);
  // kOut is reused for the thread id below, so the group id is read out now.
  uint32_t g = guest_read32(kOut);
  // The high half lands in word 0 of the first argument register, where run_image puts n, and the
  // low half in word 1. The event's top byte 0x05 is the port and the low bits are its code.
  guest_write64(kArgs, uint64_t(6) << 32 | 0x05000077u);  // n = 6, event: port 5, code 0x77
  // The block address goes in the high half for the same reason: the program reads it from word 0
  // of r4.
  guest_write64(kArgs + 8, uint64_t(kBlock) << 32);
  guest_write64(kArgs + 16, 0);
  guest_write64(kArgs + 24, 0);
  ASSERT_EQ(tw_test_syscall(&c, lv2sc::sys_spu_thread_initialize, {kOut, g, 0, kImg, 0, kArgs}), 0u);
  uint32_t tid = guest_read32(kOut);
  // The port given here, 5, has to match the one in the event value, and the connection is made
  // before the group starts so that the event finds its queue.
  ASSERT_EQ(tw_test_syscall(&c, lv2sc::sys_spu_thread_connect_event, {tid, q, 1, 5}), 0u);
  ASSERT_EQ(tw_test_syscall(&c, lv2sc::sys_spu_thread_group_start, {g}), 0u);
  // The timeout is in microseconds, so a thread that never sends fails the test after five seconds
  // instead of hanging it.
  ASSERT_EQ(tw_test_syscall(&c, lv2sc::sys_event_queue_receive, {q, kOut + 0x40, 5000000}), 0u);
  EXPECT_EQ(c.gpr[4], 0xFFFFFFFF53505501ull);
  EXPECT_EQ(c.gpr[5], tid);
  // The third event word carries the port in its high half and the code in its low half.
  EXPECT_EQ(c.gpr[6], (5ull << 32) | 0x77);
  EXPECT_EQ(c.gpr[7], 91u);  // 1 + 4 + ... + 36
  // The thread is still waiting at this point, so the join below can only finish after this write.
  // The word comes back as the exit status.
  ASSERT_EQ(tw_test_syscall(&c, lv2sc::sys_spu_thread_write_spu_mb, {tid, 0x1234}), 0u);
  ASSERT_EQ(tw_test_syscall(&c, lv2sc::sys_spu_thread_group_join, {g, kOut + 0x10, kOut + 0x14}), 0u);
  EXPECT_EQ(guest_read32(kOut + 0x10), 2u);
  EXPECT_EQ(guest_read32(kOut + 0x14), 0u);
  ASSERT_EQ(tw_test_syscall(&c, lv2sc::sys_spu_thread_get_exit_status, {tid, kOut + 0x18}), 0u);
  EXPECT_EQ(guest_read32(kOut + 0x18), 0x1234u);
  EXPECT_EQ(guest_read32(kBlock + kSpuBlockCounter), 6u);
  // The group thread must leave the same checksum in the block as the runs on a host-owned
  // context.
  EXPECT_EQ(guest_read32(kBlock + kSpuBlockOut + 16), input_checksum(guest_host_ptr(kBlock)));
}
