/*
 * Turns SPU assembly text into an ELF file by running the external assembler and linker in the
 * test output directory, and can load the result into a context's local store.
 */
#include "tests/spu/spu_fixture.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "spu/spu_registry.h"
#include "tests/support/guest_fixture.h"

bool tw_spu_assemble_elf(const std::string& src, uint32_t text_base, std::vector<uint8_t>* elf, std::string* err) {
  // Numbers the files, so one test can assemble several programs without reusing a name.
  static int n = 0;
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& ch : name)
    if (ch == '/') ch = '.';  // parameterised tests
  std::string base = std::string(TW_BIN_DIR) + "/test_tmp/spu_asm." + name + "." + std::to_string(n++);
  std::string out;
  tw_test_run("mkdir -p '" + std::string(TW_BIN_DIR) + "/test_tmp'", &out);
  // The temporary stream closes at the end of this statement, before the assembler opens the file.
  std::ofstream(base + ".s") << src;
  char addr[32];
  std::snprintf(addr, sizeof addr, "0x%X", text_base);
  std::string tools = TW_SPU_ELF_BIN;
  int rc = tw_test_run("'" + tools + "/spu-elf-as' -o '" + base + ".o' '" + base + ".s' && '" + tools +
                           "/spu-elf-ld' -Ttext=" + addr + " -e " + addr + " -o '" + base + "' '" + base + ".o'",
                       err);
  if (rc != 0) return false;
  std::ifstream f(base, std::ios::binary);
  elf->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool tw_spu_assemble_load(spu_context* c, const std::string& src, uint32_t text_base, std::string* err) {
  std::vector<uint8_t> elf;
  if (!tw_spu_assemble_elf(src, text_base, &elf, err)) return false;
  // The entry is not passed on and pc is left alone, so the caller sets pc.
  uint32_t entry = 0;
  if (!spu_elf_load_ls(elf.data(), elf.size(), c->ls, &entry)) {
    *err = "load failed";
    return false;
  }
  return true;
}
