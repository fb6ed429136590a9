// The sample title's lifted SPU image: its id and fingerprints against the file's
// bytes, the bytes against a fresh assembly, and a run of the lifted code.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sample/sample_spu_image.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "tests/spu/spu_fixture.h"
#include "tests/support/guest_fixture.h"

using namespace sample;

namespace {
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
    std::ofstream f(d + "/sample_spu.elf", std::ios::binary);
    f.write(reinterpret_cast<const char*>(kSpuElf), kSpuElfSize);
  }
  std::string out;
  ASSERT_EQ(tw_test_run("sha256sum '" + d + "/sample_spu.elf'", &out), 0) << out;
  std::string digest = out.substr(0, 64);
  EXPECT_EQ(digest, kSpuElfSha256);
  uint32_t first = uint32_t(std::stoul(digest.substr(0, 8), nullptr, 16));
  EXPECT_EQ(kSpuImageId, int32_t(0x10000000u | (first >> 4)));
}

TEST(SampleSpu, FingerprintsMatchTheHelper) {
  EXPECT_EQ(spu_program_fingerprint(kSpuElf, kSpuElfSize), kSpuFingerprintFile);
  EXPECT_EQ(spu_elf_extent(kSpuElf, kSpuElfSize), kSpuElfSize);
  EXPECT_EQ(spu_program_fingerprint(kSpuElf + kSpuTextOffset, kSpuTextSize), kSpuFingerprintText);
  // The .text section is where the fingerprint says, as readelf reads the file.
  std::string d = work_dir();
  {
    std::ofstream f(d + "/sample_spu.elf", std::ios::binary);
    f.write(reinterpret_cast<const char*>(kSpuElf), kSpuElfSize);
  }
  std::string out;
  ASSERT_EQ(tw_test_run("readelf -SW '" + d + "/sample_spu.elf'", &out), 0);
  EXPECT_NE(out.find(".text             PROGBITS        00000200 000080 000028"), std::string::npos) << out;
}

TEST(SampleSpu, BytesAreTheAssembledSource) {
  std::string d = work_dir();
  std::string tools = TW_SPU_ELF_BIN, out;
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

TEST(SampleSpu, RegistrationListAndALiftedRun) {
  sample_spu_register();
  int32_t image = 0;
  EXPECT_NE(spu_workload_lookup(kSpuFingerprintFile, &image), nullptr);
  EXPECT_EQ(image, kSpuImageId);
  EXPECT_EQ(spu_workload_lookup(kSpuFingerprintText, &image), spu_workload_lookup(kSpuFingerprintFile, nullptr));
  EXPECT_EQ(spu_fn_image_of(kSpuEntry), kSpuImageId);
  for (int direct : {1, 0}) {
    spu_direct_calls = direct;
    auto ctx = tw_spu_context(kSpuImageId);
    uint32_t entry = 0;
    ASSERT_TRUE(spu_elf_load_ls(kSpuElf, kSpuElfSize, ctx->ls, &entry));
    EXPECT_EQ(entry, kSpuEntry);
    ctx->pc = entry;
    ctx->gpr[3][0] = 5;
    EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 0);
    EXPECT_EQ(ctx->run_state, kSpuStopped);
    EXPECT_EQ(ctx->stop_code, kSpuStopCode);
    const uint8_t* r = ctx->ls + kSpuResult;
    EXPECT_EQ(uint32_t(r[0]) << 24 | r[1] << 16 | r[2] << 8 | r[3], 55u);  // 1 + 4 + 9 + 16 + 25
    EXPECT_EQ(ctx->lifted_call_depth, 0u);
  }
}

TEST(SampleSpu, TheExecutableCarriesTheSpuElf) {
  std::string eboot = std::string(TW_BIN_DIR) + "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN";
  std::ifstream f(eboot, std::ios::binary);
  ASSERT_TRUE(f.good()) << eboot;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto at = std::search(bytes.begin(), bytes.end(), kSpuElf, kSpuElf + kSpuElfSize);
  ASSERT_NE(at, bytes.end());
  char want[64];
  std::snprintf(want, sizeof want, "LOAD           0x%06zx 0x%016x", size_t(at - bytes.begin()), kSpuImageEa);
  std::string out;
  ASSERT_EQ(tw_test_run("readelf -lW '" + eboot + "'", &out), 0);
  EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}
