// The sample title's raw SPU program: its bytes against a fresh assembly, its image
// id and fingerprint against the file, and a run of the lifted code.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sample/step_raw_spu.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "tests/spu/spu_fixture.h"
#include "tests/support/guest_fixture.h"

using namespace sample::raw_spu;

// The commands are joined with &&, so a failed copy, assembly or link gives a nonzero status and
// the tools' output is shown.
TEST(SampleRawSpu, BytesAreTheAssembledSourceAndItsDigest) {
  std::string d = std::string(TW_BIN_DIR) + "/test_tmp/sample_raw_spu";
  std::string tools = TW_SPU_ELF_BIN, out;
  ASSERT_EQ(tw_test_run("mkdir -p '" + d + "' && cp '" + std::string(TW_SOURCE_DIR) + "/sample/spu/sample_raw_spu.s' '" +
                            d + "/' && cd '" + d + "' && '" + tools +
                            "/spu-elf-as' -o sample_raw_spu.o sample_raw_spu.s && '" + tools +
                            "/spu-elf-ld' -Ttext=0x200 -e _start -s -o sample_raw_spu.elf sample_raw_spu.o",
                        &out),
            0)
      << out;
  std::ifstream f(d + "/sample_raw_spu.elf", std::ios::binary);
  std::vector<uint8_t> built((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(built, std::vector<uint8_t>(kRawSpuElf, kRawSpuElf + kRawSpuElfSize));
  // sha256sum prints the 64 hex digits first and the file name after them, so the first 64
  // characters are the digest.
  ASSERT_EQ(tw_test_run("sha256sum '" + d + "/sample_raw_spu.elf'", &out), 0) << out;
  std::string digest = out.substr(0, 64);
  EXPECT_EQ(digest, kRawSpuElfSha256);
  // The id is the digest's top 28 bits under a leading 1 digit. Digits abcdef12 would give
  // 0x0ABCDEF1 after the shift and 0x1ABCDEF1 as the id, which stays positive as an int32_t.
  EXPECT_EQ(kRawSpuImageId, int32_t(0x10000000u | (uint32_t(std::stoul(digest.substr(0, 8), nullptr, 16)) >> 4)));
  EXPECT_EQ(spu_elf_extent(kRawSpuElf, kRawSpuElfSize), kRawSpuElfSize);
  EXPECT_EQ(spu_program_fingerprint(kRawSpuElf, kRawSpuElfSize), kRawSpuFingerprint);
}

TEST(SampleRawSpu, RegistrationListAndALiftedRun) {
  tw_test_guest_space();
  sample_raw_spu_register();
  int32_t image = 0;
  spu_fn fn = spu_workload_lookup(kRawSpuFingerprint, &image);
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(image, kRawSpuImageId);
  // The fingerprint lookup and the lookup by address and image id must agree on one function.
  EXPECT_EQ(spu_fn_lookup(kRawSpuEntry, kRawSpuImageId), fn);
  auto ctx = tw_spu_context(kRawSpuImageId);
  uint32_t entry = 0;
  ASSERT_TRUE(spu_elf_load_ls(kRawSpuElf, kRawSpuElfSize, ctx->ls, &entry));
  EXPECT_EQ(entry, kRawSpuEntry);
  // The context starts zero-filled, so pc has to be set from the loaded entry before the run.
  ctx->pc = entry;
  EXPECT_EQ(spu_run_lifted(fn, ctx.get()), 0);
  EXPECT_EQ(ctx->run_state, kSpuStopped);
  EXPECT_EQ(ctx->stop_code, kRawSpuStopCode);
  EXPECT_EQ(spu_fifo_count(&ctx->out_intr_mbox), 1u);
  EXPECT_EQ(spu_fifo_pop(&ctx->out_intr_mbox), kSpuValue);
  // The pointer's deleter only frees the memory, so the context is released while it still exists.
  spu_ctx_release(ctx.get());
}
