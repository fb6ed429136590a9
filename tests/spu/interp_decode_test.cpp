// The interpreter's decoder against the spu-elf disassembler, word by word.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "spu/spu_interp.h"
#include "tests/support/guest_fixture.h"

namespace {

// The disassembler's mnemonic in the interpreter's spelling: ".long" is an unassigned
// word; hint and interrupt bits appear as suffix letters after a listed mnemonic.
std::string normalise(const std::string& m) {
  if (m == ".long") return ".word";
  for (int id = 1; id < kSpuOpCount; id++)
    if (m == spu_op_names[id]) return m;
  std::string best;
  for (int id = 1; id < kSpuOpCount; id++) {
    std::string n = spu_op_names[id];
    if (n.size() <= best.size() || m.compare(0, n.size(), n) != 0) continue;
    if (m.find_first_not_of("cdep", n.size()) == std::string::npos) best = n;
  }
  return best.empty() ? m : best;
}

// Disassembles the words; one mnemonic per word.
std::vector<std::string> disassemble(const std::vector<uint32_t>& words) {
  std::string base = std::string(TW_BIN_DIR) + "/test_tmp/spu_decode." +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string out;
  tw_test_run("mkdir -p '" + std::string(TW_BIN_DIR) + "/test_tmp'", &out);
  {
    std::ofstream f(base + ".bin", std::ios::binary);
    for (uint32_t w : words) {
      char b[4] = {char(w >> 24), char(w >> 16), char(w >> 8), char(w)};
      f.write(b, 4);
    }
  }
  int rc = tw_test_run("'" + std::string(TW_SPU_ELF_BIN) + "/spu-elf-objdump' -D -b binary -m spu '" + base +
                           ".bin' > '" + base + ".txt'",
                       &out);
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> names(words.size());
  std::ifstream f(base + ".txt");
  std::string line;
  while (std::getline(f, line)) {
    // "   1c:\t40 20 00 00 \tnop\t$0"
    size_t colon = line.find(':');
    if (colon == std::string::npos || line.find('\t') == std::string::npos) continue;
    unsigned long addr = 0;
    if (std::sscanf(line.c_str(), " %lx:", &addr) != 1) continue;
    size_t t1 = line.find('\t', colon);
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    size_t end = line.find_first_of("\t ", t2 + 1);
    std::string m = line.substr(t2 + 1, end == std::string::npos ? std::string::npos : end - t2 - 1);
    if (addr / 4 < names.size()) names[addr / 4] = m;
  }
  return names;
}

TEST(SpuInterpDecode, EveryPrefixMatchesTheDisassembler) {
  std::mt19937 rng(18);
  std::vector<uint32_t> words;
  for (uint32_t p = 0; p < 2048; p++)
    for (int k = 0; k < 4; k++) words.push_back(p << 21 | (rng() & 0x1FFFFF));
  // The short opcodes once more with every 4- to 10-bit prefix spread over the low bits.
  for (int width = 4; width <= 10; width++)
    for (uint32_t p = 0; p < (1u << width); p++) words.push_back(p << (32 - width) | (rng() >> width));
  words.push_back(0x00000000);
  words.push_back(0xFFFFFFFF);
  std::vector<std::string> names = disassemble(words);
  int bad = 0;
  for (size_t i = 0; i < words.size(); i++) {
    std::string want = normalise(names[i]);
    std::string got = spu_op_name(spu_interp_decode(words[i]));
    if (want != got && bad++ < 40) ADD_FAILURE() << std::hex << "0x" << words[i] << ": objdump '" << names[i] << "' interpreter '" << got << "'";
  }
  EXPECT_EQ(bad, 0);
}

TEST(SpuInterpDecode, EveryNameIsDecodable) {
  // Each of the 199 ids is reached by some word of the sweep's kind.
  std::vector<bool> seen(kSpuOpCount);
  for (uint32_t p = 0; p < 2048; p++) seen[spu_interp_decode(p << 21)] = true;
  for (uint32_t p = 0; p < 16; p++) seen[spu_interp_decode(p << 28)] = true;
  for (int id = 0; id < kSpuOpCount; id++) EXPECT_TRUE(seen[id]) << spu_op_names[id];
  EXPECT_STREQ(spu_op_name(0), ".word");
  EXPECT_STREQ(spu_op_name(200), "?");
  EXPECT_STREQ(spu_op_name(op_fms), "fms");
  EXPECT_EQ(spu_interp_decode(0xFFFFFFFF), op_fms);
  EXPECT_EQ(spu_interp_decode(0), op_stop);
}

}  // namespace
