/*
 * Tests how a guest program is started: the argument block and TLS image that ppu_run builds, the
 * root that vfs_root_from_path derives, and a whole boot through tw_main. Host functions
 * registered at guest addresses act as the entry; they store what they see in g_seen or g_boot,
 * and the test compares that with expected values once the run is back. The function table,
 * environment cache, loaded segments and TLS template are shared by the whole process, so PpuRun
 * sets them afresh for each test. TwMain writes an ELF into a temporary directory and boots it in
 * this process.
 */
#include "core/ppu_run.h"
#include "runner/boot.h"

#include <gtest/gtest.h>
#include <libgen.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/elf_loader.h"
#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/ppu_thread.h"
#include "core/process_exit.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "gcm/frame_clock.h"
#include "render_legacy/legacy_backend.h"
#include "tests/support/guest_fixture.h"
#include "tools/ppu_elf_builder.h"

namespace {

// ppu_run is given the address of a descriptor, not of code: tw_test_put_opd stores the code
// address and kToc there, and the entry finds kToc in r2.
constexpr uint32_t kOpd = 0x00030000;
constexpr uint32_t kToc = 0x00038000;
constexpr uint32_t kTop = 0x0FF00000;
const std::string kDefaultBoot = "/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN";

// What the entry function saw when it ran.
struct entry_view {
  bool ran = false;
  ppu_context ctx;
  bool main_context_was_it = false;
  std::vector<std::string> args;
  std::vector<uint32_t> arg_addr;
  // Both start at 1, so a 0 seen later was read from guest memory and is not the default.
  uint64_t argv_end = 1, envp0 = 1;
  bool zero_head = false;
};
entry_view g_seen;
ppu_fn g_tail_next = nullptr;
int g_tail_ran = 0;

// Records the registers and walks the argument block while the run is live, as ppu_main_context is
// null again once ppu_run is back. The argument vectors are appended to, so g_seen has to be reset
// before this entry runs again.
static void func_00010000(ppu_context* ctx) {
  g_seen.ran = true;
  g_seen.ctx = *ctx;
  g_seen.main_context_was_it = ppu_main_context == ctx && ppu_tb.current == ctx;
  uint32_t argc = uint32_t(ctx->gpr[3]), argv = uint32_t(ctx->gpr[4]);
  for (uint32_t k = 0; k < argc; k++) {
    uint32_t hi = guest_read32(argv + 8 * k), lo = guest_read32(argv + 8 * k + 4);
    EXPECT_EQ(hi, 0u);
    g_seen.arg_addr.push_back(lo);
    g_seen.args.push_back(guest_read_string(lo, 4096));
  }
  g_seen.argv_end = guest_read64(argv + 8 * argc);
  g_seen.envp0 = guest_read64(uint32_t(ctx->gpr[5]));
  g_seen.zero_head = true;
  // The 0x80 bytes from r1 up to argv have to be zero; one nonzero byte clears the flag.
  for (uint32_t off = 0; off < 0x80; off++)
    if (guest_read8(uint32_t(ctx->gpr[1]) + off)) g_seen.zero_head = false;
  ppu_tb.tail_call_slot = g_tail_next;
}
static void func_00010100(ppu_context* ctx) {
  g_tail_ran++;
  // ppu_run still answers 0 after this, so the guest's r3 is not its result.
  ctx->gpr[3] = 7;
}
static void func_00010200(ppu_context*) { throw ppu_thread_exit_unwind{5}; }

// Rounds v up to a multiple of a, which has to be a power of two: 36 with 16 gives 51 & ~15 = 48.
uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

class PpuRun : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    ppu_func_hash_clear();
    ppu_func_register(0x00010000, func_00010000);
    tw_test_put_opd(kOpd, 0x00010000, kToc);
    ::unsetenv("PS3_ARGV");
    ::unsetenv("PS3_BOOT_PATH");
    // Environment values are cached, so a setenv or unsetenv needs this reset before the next run.
    env_cache_reset();
    ppu_loaded_segments.clear();
    ppu_tls_template = {};
    g_seen = entry_view{};
    g_tail_next = nullptr;
    g_tail_ran = 0;
  }
  // Runs even when an ASSERT leaves the test early, so a limit set there can't reach the next
  // test.
  void TearDown() override { vm_set_fast_limit(0); }
  int run(std::string* err, uint32_t top = kTop) {
    ::testing::internal::CaptureStderr();
    int rc = ppu_run(kOpd, top);
    *err = ::testing::internal::GetCapturedStderr();
    return rc;
  }
  // The block's layout, recomputed from its rule, against what the entry saw.
  void expect_block(const std::vector<std::string>& args, uint32_t top = kTop) {
    ASSERT_TRUE(g_seen.ran);
    const ppu_context& c = g_seen.ctx;
    uint32_t argc = uint32_t(args.size());
    // u covers the argc pointers, the null that ends argv and a null envp slot. For the default
    // boot path alone u = round_up(24, 32) = 32, its 35 characters and terminator take 48, and w =
    // round_up(128 + 32 + 48, 32) = 224.
    uint32_t u = round_up(8 * argc + 16, 32), strings = 0;
    for (const std::string& a : args) strings += round_up(uint32_t(a.size()) + 1, 16);
    uint32_t w = round_up(128 + u + strings, 32), base = (top & ~31u) - w;
    EXPECT_EQ(c.gpr[1], base);
    EXPECT_EQ(c.gpr[3], argc);
    EXPECT_EQ(c.gpr[4], base + 0x80);
    EXPECT_EQ(c.gpr[5], base + 0x80 + 8 * argc + 8);
    EXPECT_EQ(c.gpr[6], 0u);
    EXPECT_EQ(c.tid, 1u);  // on every run, not only the one that took the main slot
    EXPECT_EQ(g_seen.args, args);
    uint32_t at = base + 0x80 + u;
    for (uint32_t k = 0; k < argc && k < g_seen.arg_addr.size(); k++) {
      EXPECT_EQ(g_seen.arg_addr[k], at) << k;
      at += round_up(uint32_t(args[k].size()) + 1, 16);
    }
    EXPECT_LE(at, top & ~31u);
    EXPECT_EQ(g_seen.argv_end, 0u);
    EXPECT_EQ(g_seen.envp0, 0u);
    EXPECT_TRUE(g_seen.zero_head);
  }
};

TEST_F(PpuRun, DefaultBootPathBlockMatchesTheWorkedExample) {
  std::string err;
  ASSERT_EQ(run(&err), 0);
  const ppu_context& c = g_seen.ctx;
  EXPECT_EQ(c.gpr[1], kTop - 224u);
  EXPECT_EQ(c.gpr[4], c.gpr[1] + 0x80);
  EXPECT_EQ(c.gpr[5], c.gpr[1] + 0x90);
  ASSERT_EQ(g_seen.arg_addr.size(), 1u);
  EXPECT_EQ(g_seen.arg_addr[0], c.gpr[1] + 0xA0);
  expect_block({kDefaultBoot});
  EXPECT_EQ(c.gpr[2], kToc);
  EXPECT_EQ(c.gpr[7], 1u);
  EXPECT_EQ(c.gpr[12], 0x100000u);
  EXPECT_EQ(c.tid, 1u);
  EXPECT_EQ(c.entry, 0u);
  // Without a TLS segment: r8-r10 and r13 stay 0 and no TLS line.
  EXPECT_EQ(c.gpr[8] | c.gpr[9] | c.gpr[10] | c.gpr[13], 0u);
  EXPECT_EQ(err.find("TLS image"), std::string::npos);
  EXPECT_TRUE(g_seen.main_context_was_it);
  EXPECT_EQ(ppu_main_context, nullptr);
  char line[128];
  std::snprintf(line, sizeof line, "[ppu] argv[0] @0x%08X = \"%s\"\n", uint32_t(c.gpr[1] + 0xA0), kDefaultBoot.c_str());
  EXPECT_NE(err.find(line), std::string::npos) << err;
  std::snprintf(line, sizeof line, "[ppu] argc=1 argv=0x%08X\n[ppu] run: code 0x00010000, toc 0x%08X, sp 0x%08X\n",
                uint32_t(c.gpr[1] + 0x80), kToc, uint32_t(c.gpr[1]));
  EXPECT_NE(err.find(line), std::string::npos) << err;
}

TEST_F(PpuRun, ArgvPiecesFollowTheSplitRule) {
  std::string forty;
  std::vector<std::string> forty_args = {kDefaultBoot};
  // 40 pieces are given but only 31 entries are wanted: the boot path and arg0 to arg29. The rest
  // are dropped without failing the run.
  for (int i = 0; i < 40; i++) {
    forty += (i ? ";" : "") + std::string("arg") + std::to_string(i);
    if (forty_args.size() < 31) forty_args.push_back("arg" + std::to_string(i));
  }
  // A trailing ';' adds no piece, while nothing between two separators is kept as an empty string.
  // An empty variable leaves argv[0] alone.
  struct row {
    const char* argv;
    std::vector<std::string> want;
  } rows[] = {
      {"one;two;", {kDefaultBoot, "one", "two"}},
      {"one;;two", {kDefaultBoot, "one", "", "two"}},
      {"a much longer first piece than sixteen;x", {kDefaultBoot, "a much longer first piece than sixteen", "x"}},
      {"", {kDefaultBoot}},
      {forty.c_str(), forty_args},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.argv);
    ::setenv("PS3_ARGV", r.argv, 1);
    env_cache_reset();
    g_seen = entry_view{};
    std::string err;
    ASSERT_EQ(run(&err), 0);
    expect_block(r.want);
  }
}

TEST_F(PpuRun, BootPathSwitchReplacesArgvZero) {
  ::setenv("PS3_BOOT_PATH", "/dev_hdd0/game/TEST00000/USRDIR/EBOOT.BIN", 1);
  ::setenv("PS3_ARGV", "x", 1);
  env_cache_reset();
  std::string err;
  ASSERT_EQ(run(&err, 0x0FF0001F), 0);  // the top is rounded down to 32
  expect_block({"/dev_hdd0/game/TEST00000/USRDIR/EBOOT.BIN", "x"}, 0x0FF0001F);
}

// The image starts at 0x10F00000 and r13 points 0x7000 past that. With 8 file bytes and a size of
// 0x40, bytes 8 to 0x3F must be cleared, since the window can hold old data; the 0xAA at 0x40
// shows that nothing past the image is written.
TEST_F(PpuRun, TlsImageIsTheTemplateCopiedAndZeroExtended) {
  const uint8_t tdata[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  guest_write_bytes(0x00040000, tdata, 8);
  guest_fill(0x10F00000, 0xAA, 0x100);  // left over from an earlier run
  ppu_tls_template = {0x00040000, 8, 0x40};
  std::string err;
  ASSERT_EQ(run(&err), 0);
  const ppu_context& c = g_seen.ctx;
  EXPECT_EQ(c.gpr[13], 0x10F07000u);
  EXPECT_EQ(c.gpr[8], 0x00040000u);
  EXPECT_EQ(c.gpr[9], 8u);
  EXPECT_EQ(c.gpr[10], 0x40u);
  EXPECT_EQ(std::memcmp(vm_base + 0x10F00000, tdata, 8), 0);
  for (uint32_t i = 8; i < 0x40; i++) ASSERT_EQ(vm_base[0x10F00000 + i], 0) << i;
  EXPECT_EQ(vm_base[0x10F00040], 0xAA);
  EXPECT_NE(err.find("[ppu] TLS image 0x10F00000 (r13/TP=0x10F07000)\n"), std::string::npos);
}

TEST_F(PpuRun, TlsFileSizeIsClampedToTheMemorySizeAndTheGuestSpace) {
  // copied counts the template bytes that reach the image. The first row is cut to memsz, 0x20.
  // The second has 0x100000000 - 0xFFFFFFF0 = 0x10 bytes before the 32-bit space ends, and the
  // rest of its 0x40 is zeroed.
  struct row {
    ppu_tls_template_t t;
    uint32_t copied;
  } rows[] = {
      {{0x00040000, 0x80, 0x20}, 0x20},   // file part larger than the image
      {{0xFFFFFFF0, 0x40, 0x40}, 0x10},   // template at the top of the space
  };
  for (const row& r : rows) {
    guest_fill(0x10F00000, 0xAA, 0x100);
    guest_fill(0x00040000, 0x5C, 0x100);
    guest_fill(0xFFFFFFF0, 0x5C, 0x10);
    ppu_tls_template = r.t;
    g_seen = entry_view{};
    std::string err;
    ASSERT_EQ(run(&err), 0);
    EXPECT_EQ(g_seen.ctx.gpr[13], 0x10F07000u);
    EXPECT_EQ(g_seen.ctx.gpr[9], r.t.filesz);  // the template's word, whatever was copied
    for (uint32_t i = 0; i < r.copied; i++) ASSERT_EQ(vm_base[0x10F00000 + i], 0x5C) << i;
    for (uint32_t i = r.copied; i < r.t.memsz; i++) ASSERT_EQ(vm_base[0x10F00000 + i], 0) << i;
    EXPECT_EQ(vm_base[0x10F00000 + r.t.memsz], 0xAA);
  }
}

// An image that does not fit is no error: the entry still runs, and r10 still carries the
// template's size.
TEST_F(PpuRun, TlsImageThatDoesNotFitTheWindowLeavesR13Zero) {
  ppu_tls_template = {0x00040000, 0x10, 0x100000};
  std::string err;
  ASSERT_EQ(run(&err), 0);
  EXPECT_EQ(g_seen.ctx.gpr[13], 0u);
  EXPECT_EQ(g_seen.ctx.gpr[10], 0x100000u);
  EXPECT_EQ(err.find("TLS image"), std::string::npos);
}

// A refused start answers -1 and logs a reason. What one step changed is put back before the next,
// so that each can fail for its own reason only.
TEST_F(PpuRun, RefusesToStartWithoutAnEntryOrASoundArgumentBlock) {
  std::string err;
  tw_test_put_opd(kOpd, 0x00012340, kToc);
  EXPECT_EQ(run(&err), -1);
  EXPECT_NE(err.find("[ppu] entry code 0x00012340 not registered\n"), std::string::npos) << err;
  tw_test_put_opd(kOpd, 0x00010000, kToc);

  // The default block takes 224 bytes, so its base would be 0x00010080 - 0xE0 = 0xFFA0.
  EXPECT_EQ(run(&err, 0x00010080), -1);  // no room below the stack top
  EXPECT_NE(err.find("[ppu] invalid entry argument stack reservation\n"), std::string::npos);

  ::setenv("PS3_BOOT_PATH", std::string(70000, 'p').c_str(), 1);  // a block above 64 KiB
  env_cache_reset();
  EXPECT_EQ(run(&err), -1);
  EXPECT_NE(err.find("[ppu] invalid entry argument stack reservation\n"), std::string::npos);
  ::unsetenv("PS3_BOOT_PATH");
  env_cache_reset();

  vm_set_fast_limit(0x0F000000);  // stack top above the bound
  EXPECT_EQ(run(&err), -1);
  EXPECT_NE(err.find("[ppu] invalid entry argument stack reservation\n"), std::string::npos);
  vm_set_fast_limit(0);

  // A segment is a start and an exclusive end. The block fills 0x0FEFFF20 up to 0x0FF00000, so
  // this segment lies inside it, while the next one, ending at 0x0FEFFF20, touches it without
  // overlapping.
  ppu_loaded_segments = {{0x0FEFFF80, 0x0FEFFF90}};
  EXPECT_EQ(run(&err), -1);
  EXPECT_NE(err.find("[ppu] entry argument stack overlaps loaded image\n"), std::string::npos);
  ppu_loaded_segments = {{0x0FE00000, kTop - 224}};  // ends where the block starts
  EXPECT_EQ(run(&err), 0);
  EXPECT_TRUE(g_seen.ran);
}

TEST_F(PpuRun, DrainsTheTailSlotAndTakesThreadExitAsAReturn) {
  ppu_func_register(0x00010100, func_00010100);
  g_tail_next = func_00010100;
  std::string err;
  ASSERT_EQ(run(&err), 0);
  EXPECT_EQ(g_tail_ran, 1);
  EXPECT_EQ(ppu_tb.tail_call_slot, nullptr);

  // The thrown unwind has to be caught inside ppu_run, which answers 0 and not the 5 it carries,
  // and still clears the main and current contexts.
  ppu_func_register(0x00010200, func_00010200);
  tw_test_put_opd(kOpd, 0x00010200, kToc);
  EXPECT_EQ(run(&err), 0);
  EXPECT_EQ(ppu_main_context, nullptr);
  EXPECT_EQ(ppu_tb.current, nullptr);
}

// The root rule against three dirname steps, and where the two part ways.
TEST(VfsRoot, DropsTheLastThreeComponentsOfTheExecutablePath) {
  const char* same_as_dirname[] = {
      "/home/u/disc/PS3_GAME/USRDIR/EBOOT.BIN",
      "disc/PS3_GAME/USRDIR/EBOOT.BIN",
      "/PS3_GAME/USRDIR/EBOOT.BIN",
      "/a/b/c/d/e/f",
      "./x/y/z",
      "EBOOT.BIN",
      "USRDIR/EBOOT.BIN",
      "//srv/x/y/z",
      "disc//PS3_GAME/USRDIR/EBOOT.BIN",
      "/srv/disc/PS3_GAME//USRDIR/EBOOT.BIN",
      "a/b/c/",
      "x/y//",
      "/",
      "///",
      ".",
  };
  for (const char* p : same_as_dirname) {
    std::string s = p;
    // dirname may change its argument, so each step works on a copy and takes the result out
    // before that copy is gone. "/PS3_GAME/USRDIR/EBOOT.BIN" becomes "/PS3_GAME/USRDIR",
    // "/PS3_GAME" and then "/". A bare file name settles on ".".
    for (int i = 0; i < 3; i++) {
      std::string t = s;
      s = std::string(::dirname(t.data()));
    }
    char out[1024];
    EXPECT_TRUE(vfs_root_from_path(p, out, sizeof out));
    EXPECT_EQ(std::string(out), s) << p;
  }
  // Backslashes count as separators here, unlike in POSIX dirname, and come out as forward
  // slashes.
  struct row {
    const char* path;
    const char* root;
  } rows[] = {
      {"C:\\games\\disc\\PS3_GAME\\USRDIR\\EBOOT.BIN", "C:/games/disc"},
      {"disc\\PS3_GAME/USRDIR\\EBOOT.BIN", "disc"},
      {"", "."},
  };
  for (const row& r : rows) {
    char out[1024];
    vfs_root_from_path(r.path, out, sizeof out);
    EXPECT_STREQ(out, r.root) << r.path;
  }
  // A path too long for the buffer is cut before components are dropped: "/abcdef" is left, which
  // has one component, so the root is "/". With size 0 there is no room even for the terminator,
  // and the answer is false.
  char small[8];
  vfs_root_from_path("/abcdefghijkl/PS3_GAME/USRDIR/EBOOT.BIN", small, sizeof small);
  EXPECT_STREQ(small, "/");  // only the first 7 characters are read
  EXPECT_FALSE(vfs_root_from_path("x", small, 0));
}

// The runner's main, run in this process on a fixture ELF.

struct boot_view {
  bool ran = false;
  std::string vfs_root;
  bool call_hook_installed = false, main_context_is_it = false, syscalls_filled = false;
  uint32_t stack_base = 0, stack_size = 0;
  size_t segments = 0;
};
boot_view g_boot;
int64_t g_exit_code_to_record = kNoExitCode;

// Samples the state in mid-run, which shows that the start-up steps were done before the entry was
// dispatched.
static void func_00011000(ppu_context* ctx) {
  g_boot.ran = true;
  g_boot.vfs_root = vfs_root;
  g_boot.call_hook_installed = g_guest_call_hook == guest_call_thunk;
  g_boot.main_context_is_it = ppu_main_context == ctx;
  g_boot.syscalls_filled = lv2_syscall_table[41] != nullptr;
  // The call takes its output address in r3, so it gets a context of its own and the entry's
  // registers stay as they were. Base and size come back as two 32-bit words.
  ppu_context probe{};
  probe.gpr[3] = 0x00031000;
  sys_ppu_thread_get_stack_information(&probe);
  g_boot.stack_base = guest_read32(0x00031000);
  g_boot.stack_size = guest_read32(0x00031004);
  g_boot.segments = ppu_loaded_segments.size();
  // What an exit call on another guest thread leaves behind when that thread is
  // parked instead of ending the process.
  if (g_exit_code_to_record != kNoExitCode) ppu_recorded_exit_code = g_exit_code_to_record;
}

class TwMain : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tw_main_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    ::setenv("PS3_STDIO_UNBUFFERED", "1", 1);
    ::unsetenv("PS3_VFS_ROOT");
    ::unsetenv("PS3_ARGV");
    ::unsetenv("PS3_BOOT_PATH");
    env_cache_reset();
    // The process ends right after the boot: no GPU start-up may be under way then.
    render_legacy_enabled = false;
    gcm_legacy_renderer = {};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A disc tree whose executable's entry runs func_00011000 (or the code at `code`).
  std::string write_disc(uint32_t code = 0x00011000) {
    ppu_image data(0x00030000);
    data.put_opd(0x00030000, code, 0x00038000);
    ppu_elf_builder b;
    b.entry = 0x00030000;
    b.load(data, 0x2000);
    // The executable lies three components below disc, so the root derived from its path is
    // dir_/disc.
    std::string path = (dir_ / "disc/PS3_GAME/USRDIR/EBOOT.BIN").string();
    EXPECT_TRUE(b.write(path));
    // Registered whatever code was asked for, so a start at another address, such as 0x00012340,
    // finds no function.
    ppu_func_register(0x00011000, func_00011000);
    return path;
  }
  // argv points into the strings' own buffers, so args is a copy that stays alive and writable
  // during tw_main. The closing null is not counted in argc; with no args, argv[0] is that null.
  int run_main(std::vector<std::string> args, std::string* out) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    int rc = tw_main(int(args.size()), argv.data());
    *out = ::testing::internal::GetCapturedStdout();
    return rc;
  }
  std::filesystem::path dir_;
};

TEST_F(TwMain, WithoutAnArgumentReturns2AndReservesNothing) {
  // An earlier test in the same process may have reserved guest memory already, so vm_base tells
  // something only if it was null before.
  const bool reserved_before = vm_base != nullptr;
  std::string out;
  EXPECT_EQ(run_main({"runner"}, &out), 2);
  EXPECT_EQ(out, "usage: runner <PPU ELF>\n");
  EXPECT_EQ(run_main({}, &out), 2);
  EXPECT_EQ(out, "usage: tarnwheel <PPU ELF>\n");
  if (!reserved_before) { EXPECT_EQ(vm_base, nullptr); }
}

TEST_F(TwMain, RunsTheEntryAfterEveryStartUpStepAndAnswersZeroWithoutAnExitCode) {
  std::string path = write_disc(), out;
  ASSERT_EQ(run_main({"runner", path}, &out), 0) << out;
  ASSERT_TRUE(g_boot.ran) << out;
  EXPECT_EQ(g_boot.vfs_root, (dir_ / "disc").string());
  EXPECT_TRUE(g_boot.call_hook_installed);
  EXPECT_TRUE(g_boot.main_context_is_it);
  EXPECT_TRUE(g_boot.syscalls_filled);
  // 0x0FE00000 + 0x100000 = 0x0FF00000, the stack top named in the dispatch line.
  EXPECT_EQ(g_boot.stack_base, 0x0FE00000u);
  EXPECT_EQ(g_boot.stack_size, 0x100000u);
  EXPECT_EQ(g_boot.segments, 1u);
  EXPECT_EQ(vm_fast_limit, 0u);
  // find gives npos, the largest size_t, for absent text. A missing line thus fails the comparison
  // with the one after it, but a missing last line would pass, so that one has its own check.
  size_t banner = out.find("=== tarnwheel game runner ===\n");
  size_t root = out.find("[boot] VFS root: " + (dir_ / "disc").string() + "\n");
  size_t dispatch = out.find("\n[boot] dispatching entry OPD 0x00030000 (stack top 0x0FF00000)\n\n");
  size_t returned = out.find("\n[boot] ppu_run returned 0 (entry function unwound)\n");
  EXPECT_LT(banner, root) << out;
  EXPECT_LT(root, dispatch) << out;
  EXPECT_LT(dispatch, returned) << out;
  EXPECT_NE(returned, std::string::npos) << out;
}

// Every int is a code the title may exit with, negative ones too.
TEST_F(TwMain, ReturnsTheRecordedExitCodeWhenTheEntryReturnsAfterIt) {
  g_exit_code_to_record = -3;
  std::string path = write_disc(), out;
  EXPECT_EQ(run_main({"runner", path}, &out), -3) << out;
  EXPECT_TRUE(g_boot.ran);
}

// A stop of the process's end, for whether the end's path ran.
int g_end_stops = 0;
bool count_end_stop() {
  g_end_stops++;
  return true;
}

// A start whose entry cannot run ends as an orderly exit does: the side threads are
// at rest before main's return runs the exit handlers.
TEST_F(TwMain, AnEntryThatCannotStartReturns1WithTheSideThreadsAtRest) {
  // Added before the boot, so a count of 1 shows that the end's path ran once although the entry
  // never did. The -1 from ppu_run becomes 1 as main's result.
  process_exit_stop_add(count_end_stop);
  std::string path = write_disc(0x00012340), out;
  EXPECT_EQ(run_main({"runner", path}, &out), 1) << out;
  EXPECT_FALSE(g_boot.ran);
  EXPECT_NE(out.find("\n[boot] ppu_run returned -1 (entry function unwound)\n"), std::string::npos) << out;
  EXPECT_EQ(g_end_stops, 1);
}

}  // namespace
