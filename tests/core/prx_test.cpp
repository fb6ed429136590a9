/*
 * Loads firmware modules into guest memory and checks the result, first from descriptors built in
 * memory, then from image files in a folder as at boot. A load copies the image to its guest base,
 * enters the lifted functions in the function table and the exports in a registry, and a later
 * call by NID lands either in the lifted function or in the HLE handler. These tables and the
 * guest space are shared by the whole process, so a test that relies on their contents calls
 * fresh() first. The loader reports through stderr, and the captured text is checked along with
 * the results.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/prx.h"
#include "core/vm.h"
#include "game/game_services.h"
#include "tests/support/guest_fixture.h"

namespace {
constexpr uint32_t kBase = 0x30200000;
constexpr uint32_t kNid = 0x5A5A0001;

// The two handlers leave different values in r3, so the answer of call() tells which route a NID
// took: 0x11FE for the lifted function, 0xAAAA for HLE.
void func_30200400(ppu_context* ctx) { ctx->gpr[3] = 0x11FE; }
void raw_answer(ppu_context* ctx) { ctx->gpr[3] = 0xAAAA; }

// The second row has no host function, which lets the tests tell rows offered from rows registered
// (funcs=1/2).
const ppu_func_row kFuncs[] = {{0x30200400, func_30200400, "func_30200400"}, {0x30200500, nullptr, "func_30200500"}};

// A small firmware image: an OPD at 0x80 for the lifted function at +0x400.
std::vector<uint8_t> fixture_image() {
  std::vector<uint8_t> img(0x800, 0);
  // Guest words are big-endian: the first four bytes read back as 0x30200400, the address of the
  // first row in kFuncs.
  const uint8_t opd[8] = {0x30, 0x20, 0x04, 0x00, 0x30, 0x20, 0x70, 0x00};
  std::copy(opd, opd + 8, img.begin() + 0x80);
  return img;
}

void fresh() {
  tw_test_guest_space();
  env_cache_reset();
  // Handlers and exports left by an earlier test would otherwise still answer for kNid, which the
  // tests share.
  hle_tables_reset();
  prx_registry_reset();
  ppu_func_hash_clear();
}

// Loads the fixture as "libfix" and returns what the loader wrote to stderr. The image vector dies
// on return, so anything the caller then reads at kBase must come from the copy in guest space.
std::string load(const prx_export_row* exports, uint32_t n, prx_load_result* res) {
  std::vector<uint8_t> img = fixture_image();
  prx_module_desc desc{"libfix", kBase, img.data(), uint32_t(img.size()), kFuncs, 2, exports, n};
  ::testing::internal::CaptureStderr();
  prx_load_module(res, &desc, register_prx_export);
  return ::testing::internal::GetCapturedStderr();
}

std::string temp_dir() {
  // The random suffix keeps runs that share the temporary folder apart; each caller removes its
  // own folder at the end.
  auto p = std::filesystem::path(::testing::TempDir()) / ("prx_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(p);
  return p.string();
}

// Calls a NID as guest code would and returns r3. The context starts zeroed, so a handler that
// never ran cannot pass for either answer.
uint64_t call(uint32_t nid) {
  ppu_context ctx{};
  ctx.gpr[1] = 0x00D00000;
  hle_call(nid, &ctx);
  // ctx is a local, so the thread's current context must not go on pointing at it after the
  // return.
  ppu_tb.current = nullptr;
  return ctx.gpr[3];
}
}  // namespace

TEST(Prx, load_copies_the_image_registers_its_functions_and_exports) {
  fresh();
  // The middle row carries NID 0, which must leave no trace in the registry. The third points just
  // past the descriptor into zero bytes: an export is entered by its offset, whatever the image
  // holds there.
  prx_export_row exports[] = {{kNid, 0x80}, {0, 0x90}, {kNid + 1, 0x88}};
  prx_load_result res;
  std::string err = load(exports, 3, &res);
  EXPECT_EQ(res.loaded, 1u);
  EXPECT_EQ(res.funcs_registered, 1u) << "a row without a host function is skipped";
  EXPECT_EQ(res.guest_base, kBase);
  EXPECT_EQ(res.image_size, 0x800u);
  EXPECT_EQ(guest_read32(kBase + 0x80), 0x30200400u);
  EXPECT_EQ(ppu_func_lookup(0x30200400), &func_30200400);
  EXPECT_EQ(prx_lookup_export(kNid), kBase + 0x80);
  EXPECT_EQ(prx_lookup_export(kNid + 1), kBase + 0x88);
  EXPECT_EQ(prx_lookup_export(0), 0u) << "NID 0 is never entered";
  EXPECT_EQ(prx_lookup_export(0x12345678), 0u);
  EXPECT_EQ(prx_export_count(), 2u);
  EXPECT_EQ(err, "[prx] loaded libfix       base=0x30200000 size=2048 (0x800) funcs=1/2 exports=2\n");
}

TEST(Prx, a_second_export_of_a_nid_replaces_its_descriptor_without_a_new_row) {
  fresh();
  prx_export_row first[] = {{kNid, 0x80}};
  prx_export_row second[] = {{kNid, 0x100}};
  prx_load_result res;
  load(first, 1, &res);
  // Same module, same base, only the offset differs: the lookup must move from kBase + 0x80 to
  // kBase + 0x100 while the count stays at one.
  load(second, 1, &res);
  EXPECT_EQ(prx_export_count(), 1u);
  EXPECT_EQ(prx_lookup_export(kNid), kBase + 0x100);
}

TEST(Prx, the_2049th_export_is_dropped_with_its_message_and_still_counted) {
  fresh();
  std::vector<prx_export_row> exports;
  // Counting starts at 1 because NID 0 is never entered. The last pass gives NID 2049, or 0x801,
  // the one row too many that the message names.
  for (uint32_t i = 1; i <= kPrxExportMax + 1; i++) exports.push_back({i, 0x80});
  prx_load_result res;
  std::string err = load(exports.data(), uint32_t(exports.size()), &res);
  EXPECT_EQ(prx_export_count(), kPrxExportMax);
  EXPECT_NE(err.find("[prx] export registry full, dropping NID 0x00000801\n"), std::string::npos) << err;
  // The log line counts the rows offered, 2049, while the registry itself stops at 2048.
  EXPECT_NE(err.find("exports=2049\n"), std::string::npos) << err;
  EXPECT_EQ(prx_lookup_export(kPrxExportMax), kBase + 0x80);
  EXPECT_EQ(prx_lookup_export(kPrxExportMax + 1), 0u);
}

TEST(Prx, empty_or_out_of_space_modules_are_refused) {
  fresh();
  prx_load_result res;
  ::testing::internal::CaptureStderr();
  prx_load_module(&res, nullptr, nullptr);
  // A descriptor with no image gets the same refusal as a null descriptor, so the message is
  // expected twice.
  prx_module_desc empty{"libfix", kBase, nullptr, 0, nullptr, 0, nullptr, 0};
  prx_load_module(&res, &empty, nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.loaded, 0u);
  EXPECT_EQ(err, "[prx] load failed: null/empty module\n[prx] load failed: null/empty module\n");
  // An image that would run past the end of the guest space is not copied.
  std::vector<uint8_t> img(0x2000, 0xCC);
  // 0xFFFFF000 + 0x2000 is 0x100001000, which wraps to 0x1000 in 32 bits; a bounds check summed in
  // 32 bits would take this image for one that fits.
  prx_module_desc high{"libhigh", 0xFFFFF000, img.data(), uint32_t(img.size()), nullptr, 0, nullptr, 0};
  ::testing::internal::CaptureStderr();
  prx_load_module(&res, &high, nullptr);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.loaded, 0u);
  EXPECT_NE(err.find("does not fit the guest space"), std::string::npos) << err;
}

TEST(Prx, read_image_answers_the_whole_file_or_null) {
  std::string dir = temp_dir();
  std::string path = dir + "/x_image.bin";
  // The unnamed stream closes at the end of the statement, so the bytes are in the file before it
  // is read.
  std::ofstream(path, std::ios::binary) << "abcdef";
  uint32_t size = 0;
  uint8_t* buf = prx_read_image(path.c_str(), &size);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "abcdef");
  // The buffer belongs to the caller and is released with free, not delete.
  std::free(buf);
  std::ofstream(dir + "/empty.bin", std::ios::binary);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(prx_read_image((dir + "/empty.bin").c_str(), &size), nullptr);
  EXPECT_EQ(prx_read_image((dir + "/none.bin").c_str(), &size), nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The exact match also shows that the empty file is refused without a message; only the missing
  // one is reported.
  EXPECT_EQ(err, "[prx] cannot open image '" + dir + "/none.bin': No such file or directory\n");
  std::filesystem::remove_all(dir);
}

TEST(PrxBoot, an_image_in_the_firmware_folder_routes_its_nid_to_the_lifted_function) {
  fresh();
  // The HLE handler is registered before the load, so the answer 0x11FE below proves that the
  // export takes precedence over it.
  hle_register_raw(kNid, "raw", raw_answer);
  std::string dir = temp_dir();
  std::vector<uint8_t> img = fixture_image();
  std::ofstream(dir + "/libfix_image.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
  prx_export_row exports[] = {{kNid, 0x80}};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  load_prx_image(dir.c_str(), "libfix", kBase, kFuncs, 2, exports, 1);
  // Text still buffered in stdout has to reach the capture before it ends, or it would spill into
  // the test's own output.
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[prx] libfix: ok=1 base=0x30200000 size=0x800 funcs=1 exports=1\n"), std::string::npos) << out;
  EXPECT_EQ(call(kNid), 0x11FEu);
  std::filesystem::remove_all(dir);
}

TEST(PrxBoot, a_missing_image_says_so_and_leaves_its_nids_on_hle) {
  fresh();
  hle_register_raw(kNid, "raw", raw_answer);
  std::string dir = temp_dir();
  prx_export_row exports[] = {{kNid, 0x80}};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  load_prx_image(dir.c_str(), "libfix", kBase, kFuncs, 2, exports, 1);
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[prx] libfix: image not found at " + dir + "/libfix_image.bin -- its imports stay on HLE\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(prx_lookup_export(kNid), 0u);
  // With no export entered, the call falls through to the HLE handler registered above.
  EXPECT_EQ(call(kNid), 0xAAAAu);
  std::filesystem::remove_all(dir);
}

TEST(PrxBoot, boot_config_loads_both_libraries_from_the_configured_folder) {
  fresh();
  std::string dir = temp_dir();
  setenv("VESK_PRX_DIR", dir.c_str(), 1);
  // Settings are cached, so the new folder is seen only after another reset; the one in fresh()
  // came before setenv.
  env_cache_reset();
  std::vector<uint8_t> img = fixture_image();
  // Only libsre gets a file, so a single boot covers both a library that loads and one that is
  // missing.
  std::ofstream(dir + "/libsre_image.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  boot_config();
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  std::string out = ::testing::internal::GetCapturedStderr();
  // The sample set carries no lifted rows for either library.
  size_t ok = out.find("[prx] libsre: ok=1 base=0x30000000 size=0x800 funcs=0 exports=" +
                       std::to_string(prx_libsre_export_count) + "\n");
  size_t missing = out.find("[prx] libspurs_jq: image not found at " + dir +
                            "/libspurs_jq_image.bin -- its imports stay on HLE\n");
  EXPECT_NE(ok, std::string::npos) << out;
  EXPECT_NE(missing, std::string::npos) << out;
  EXPECT_LT(ok, missing) << out;
  // The descriptor still holds 0x30200400 although this module sits at 0x30000000: the image is
  // copied as it is, without relocation.
  EXPECT_EQ(guest_read32(0x30000080), 0x30200400u);
  std::filesystem::remove_all(dir);
}

TEST(Prx, a_module_is_refused_before_the_guest_space_exists) {
  // An existing guest space cannot be taken back here, so the check runs only if no earlier test
  // in the process has made one.
  if (vm_base) GTEST_SKIP() << "the guest space of an earlier test in this process exists";
  uint8_t img[8] = {};
  prx_module_desc desc{"libfix", kBase, img, sizeof img, nullptr, 0, nullptr, 0};
  prx_load_result res;
  ::testing::internal::CaptureStderr();
  prx_load_module(&res, &desc, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[prx] load failed: vm_base not initialized (call vm_init before loading PRX modules)\n");
  EXPECT_EQ(res.loaded, 0u);
}

TEST(Prx, hostile_image_files_answer_null_and_leave_the_nids_on_hle) {
  std::string dir = temp_dir();
  std::filesystem::create_directories(dir + "/folder_image.bin");
  std::ofstream(dir + "/empty_image.bin", std::ios::binary);
  {
    std::ofstream(dir + "/huge_image.bin", std::ios::binary);
    // The size is 5368709123 bytes; cut to 32 bits it would be 1073741827, a believable length, so
    // the limit must be tested before the size is narrowed.
    std::filesystem::resize_file(dir + "/huge_image.bin", (5ull << 30) + 3);  // sparse, over 4 GiB
  }
  {
    std::ofstream(dir + "/locked_image.bin", std::ios::binary) << "abc";
    std::filesystem::permissions(dir + "/locked_image.bin", std::filesystem::perms::none);
  }
  bool locked_readable = std::ifstream(dir + "/locked_image.bin").is_open();  // so for a privileged user
  // A FIFO without a writer: an ordinary open would wait on it for good.
  ASSERT_EQ(::mkfifo((dir + "/fifo_image.bin").c_str(), 0600), 0);
  // Only these three have their exact message checked; the other names need only a null answer and
  // an untouched size.
  const std::pair<const char*, const char*> why[] = {
      {"folder", "is a directory"}, {"locked", "Permission denied"}, {"fifo", "not a regular file"}};
  for (const char* name : {"folder", "empty", "huge", "locked", "missing", "fifo"}) {
    if (std::string(name) == "locked" && locked_readable) continue;
    SCOPED_TRACE(name);
    std::string path = dir + "/" + name + "_image.bin";
    // A marker value: a failed read must leave the caller's size as it was.
    uint32_t size = 0xEEEE;
    ::testing::internal::CaptureStderr();
    uint8_t* buf = prx_read_image(path.c_str(), &size);
    std::string read_err = ::testing::internal::GetCapturedStderr();
    for (const auto& [n, text] : why) {
      if (std::string(n) == name) {
        EXPECT_EQ(read_err, "[prx] cannot open image '" + path + "': " + text + "\n");
      }
    }
    EXPECT_EQ(buf, nullptr);
    std::free(buf);
    EXPECT_EQ(size, 0xEEEEu);

    // Each name starts from empty tables, so an export entered in one round cannot hide a failure
    // in the next.
    fresh();
    hle_register_raw(kNid, "raw", raw_answer);
    prx_export_row exports[] = {{kNid, 0x80}};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    load_prx_image(dir.c_str(), name, kBase, kFuncs, 2, exports, 1);
    std::fflush(stdout);
    ::testing::internal::GetCapturedStdout();
    std::string out = ::testing::internal::GetCapturedStderr();
    // At this level every refusal reads "image not found", even where the path exists; the precise
    // reason is in the reader's own message.
    EXPECT_NE(out.find(std::string("[prx] ") + name + ": image not found at " + path + " -- its imports stay on HLE\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(prx_lookup_export(kNid), 0u);
    EXPECT_EQ(call(kNid), 0xAAAAu);
  }
  std::filesystem::permissions(dir + "/locked_image.bin", std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir);
}

TEST(PrxBoot, an_empty_firmware_folder_setting_means_the_default_folder) {
  fresh();
  setenv("VESK_PRX_DIR", "", 1);
  env_cache_reset();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  boot_config();
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  std::string out = ::testing::internal::GetCapturedStderr();
  // Later tests in the same process must not inherit the empty setting, nor a cached copy of it.
  unsetenv("VESK_PRX_DIR");
  env_cache_reset();
  // Not the root folder of the host.
  EXPECT_NE(out.find("image not found at game/firmware/libsre_image.bin"), std::string::npos) << out;
  // The leading space matters: an empty folder joined to the file name would print "at
  // /libsre_image.bin", whereas the default path has a folder name before the slash.
  EXPECT_EQ(out.find(" /libsre_image.bin"), std::string::npos) << out;
}
