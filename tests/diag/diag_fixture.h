// The one function table of the diagnostics tests (the printers' indexes are built
// once per process): fixture guest functions that really run, and rows at made-up
// host addresses inside a code-sized array, whose unwind starts the tests decide.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ppu_context.h"

// Made-up host code: rows at these offsets of tw_fake_code.
extern char tw_fake_code[0x200000];
constexpr uint32_t kFakeA = 0x1000;     // guest 0x00012000; a second row at the same host address: 0x00012800
constexpr uint32_t kFakeB = 0x40000;    // guest 0x00013000
constexpr uint32_t kFakeC = 0x100000;   // guest 0x00014000
constexpr uint32_t kFakeRuntime = kFakeC + 0x4000;  // runtime code laid out after C (its own unwind start)
inline void* fake_pc(uint32_t off) { return tw_fake_code + off; }

// Real fixture functions (guest 0x00015000 and up); each calls the hook it is given.
void func_00015000(ppu_context* ctx);  // calls g_fixture_call once
void func_00015100(ppu_context* ctx);  // calls itself once, then g_fixture_call
void func_00016000(ppu_context* ctx);  // stores r5 (32 bits) at r4 through the slow path
void func_00016100(ppu_context* ctx);  // stores r5 at r4 through the inline window
extern void (*g_fixture_call)();

// Registers the table once; reserves guest memory.
void diag_test_table();
// The highest guest address of the table plus 0x10000.
constexpr uint32_t kTestCodeEnd = 0x00016100 + 0x10000;

void set_switch(const char* name, const char* value);
[[noreturn]] void child_exit(bool ok, const char* what);
// The tests' children re-execute the binary, so that every switch starts unread.
void use_fresh_children();

// A test with a temporary folder of its own (gate files, trace and log files), whose
// children re-execute the binary with every switch unread.
class DiagTempDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string file(const std::string& path) const;  // the file's bytes ("" when absent)
  std::filesystem::path dir_;
};

// A match-time diagnostics test: runs in its own folder with the state of the scan,
// the dumps and the watch forgotten before and after, and the switches it lists in
// switches_ unset after.
class MatchTempDir : public DiagTempDir {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::vector<const char*> switches_;
};
