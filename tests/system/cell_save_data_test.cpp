// The save-data library against a host save tree: the directory operation driven by
// scripted guest callbacks (fixture functions called through guest_call), the flows'
// choice of a directory, refused names, the user rows' userdata, and a save killed
// at fixed points and at random moments.
#include "system/cell_save_data.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/fs.h"
#include "host/thread.h"
#include "host/time.h"
#include "system/cell_sysutil.h"
#include "system/save_dir.h"
#include "tests/support/guest_fixture.h"

namespace fs = std::filesystem;

// The flow entry points are called here as plain functions with eight 64-bit register arguments.
// The tests pass the set-list and set-buffer addresses, then the callbacks as descriptor addresses
// rather than host pointers. For the auto flow the eighth argument is the userdata that funcStat
// finds at cb + 16.
uint64_t cellSaveDataListSave2(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellSaveDataListLoad2(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellSaveDataFixedSave2(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellSaveDataFixedLoad2(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellSaveDataAutoSave2(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellSaveDataAutoLoad2(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellSaveData_set_scratch_region(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t);
// These two take the whole register context instead: arguments come from the gpr array, further
// ones from the guest stack at gpr[1], and the result is left in gpr[3].
void cellSaveDataListAutoLoad(ppu_context* ctx);
void cellSaveDataUserAutoSave(ppu_context* ctx);

namespace {
constexpr uint32_t kToc = 0x00888000;
// Each address holds a function descriptor, 16 bytes apart, that SetUp fills with a code address
// and kToc. The flows are given these addresses, never the code addresses.
constexpr uint32_t kStat = 0x00300000, kFile = 0x00300010, kList = 0x00300020, kFixed = 0x00300030;
constexpr uint32_t kSetBuf = 0x00A00000, kSetList = 0x00A00100, kParams = 0x00A01000, kNames = 0x00A02000;
constexpr uint32_t kBuf = 0x00B00000, kDirBuf = 0x00B80000;

// One scripted answer of funcFile. The tests fill it by position, so the member order is part of
// every table below; a row that stops after data gets result 0 and buffer kBuf.
struct file_req {
  uint32_t op, type;
  std::string name;  // "" with name_ptr false: pointer 0
  uint32_t off, size, buf_size;
  std::vector<uint8_t> data;  // written to the buffer before the request
  int32_t cb = 0;             // the callback's result for this call
  uint32_t buf = kBuf;
};

// Copies of what funcStat was shown, taken during the call, so a test can check them after the
// operation has returned.
struct seen_stat {
  uint32_t is_new = 0, found = 0, listed = 0, list_ptr = 0, userdata = 0;
  uint64_t times[3] = {};
  std::string title, dir;
  uint32_t attribute = 0;
  std::vector<std::pair<uint32_t, std::string>> files;
  std::vector<uint64_t> sizes;
};

// The scripted game.
int32_t g_stat_result;
// When false, funcStat leaves the parameter pointer in its set block alone, so a later load shows
// what was stored on disk and not what the script supplied.
bool g_stat_params;
seen_stat g_seen;
std::vector<file_req> g_script;
// Index of the next request in g_script. A test that runs a second operation must set it back to
// 0, or funcFile takes the new script as finished.
size_t g_next;
// funcFile adds an entry on each call, including the last one that ends the loop, so a script of
// two requests gives three entries: 0 for the first call, then the two results.
std::vector<uint32_t> g_prev;  // previous results seen by funcFile
std::vector<uint32_t> g_file_userdata;
struct hook_call {
  std::string text, file;
  uint32_t op;
  int32_t result;
};
std::vector<hook_call> g_hook1, g_hook2;
// funcList / funcFixed
int32_t g_list_result;
// g_focus, g_fixed and g_newdata_name are guest addresses, with 0 for none; g_fixed_n is the count
// that makes g_fixed take effect.
uint32_t g_focus, g_fixed_n, g_fixed, g_newdata_name;
uint32_t g_fixed_dir, g_fixed_option;
uint32_t g_list_dirnum, g_list_listed;
std::vector<std::string> g_list_names;

void func_00013000(ppu_context* c) {  // funcStat
  // As in the other callbacks, r3 is the result block, r4 the block to read and r5 the block to
  // fill.
  uint32_t cb = uint32_t(c->gpr[3]), get = uint32_t(c->gpr[4]), set = uint32_t(c->gpr[5]);
  // Starts from empty so nothing from an earlier operation survives, above all in the file
  // vectors, which are only appended to.
  g_seen = {};
  g_seen.userdata = guest_read32(cb + 16);
  g_seen.is_new = guest_read32(get + 4);
  for (int i = 0; i < 3; i++) g_seen.times[i] = guest_read64(get + 8 + 8 * i);
  g_seen.dir = guest_read_string(get + 32, 32);
  g_seen.title = guest_read_string(get + 64, 128);
  g_seen.attribute = guest_read32(get + 64 + 1280);
  g_seen.found = guest_read32(get + 1628);
  g_seen.listed = guest_read32(get + 1632);
  g_seen.list_ptr = guest_read32(get + 1636);
  // Walks the listed count and not the found count, because the array holds only what fitted the
  // capacity. An entry is 56 bytes: type at 0, size at 8, name at 40 in 13 bytes, which is 12
  // characters and a terminator.
  for (uint32_t i = 0; i < g_seen.listed; i++) {
    uint32_t e = g_seen.list_ptr + 56 * i;
    g_seen.files.push_back({guest_read32(e), guest_read_string(e + 40, 13)});
    g_seen.sizes.push_back(guest_read64(e + 8));
  }
  // Negative results travel as their 32-bit pattern, so -4 is stored as 0xFFFFFFFC.
  guest_write32(cb, uint32_t(g_stat_result));
  // Replaces the caller's userdata with a marker; the bounded-read test expects funcFile to find
  // 0x5150 here, which shows the value is carried from one callback to the next.
  guest_write32(cb + 16, 0x5150);
  if (g_stat_params) guest_write32(set, kParams);
  c->gpr[3] = 0;
}

void func_00013100(ppu_context* c) {  // funcFile
  uint32_t cb = uint32_t(c->gpr[3]), get = uint32_t(c->gpr[4]), set = uint32_t(c->gpr[5]);
  // Recorded before the end-of-script check, so the result of the last request is captured too.
  g_prev.push_back(guest_read32(get));
  g_file_userdata.push_back(guest_read32(cb + 16));
  // Result 1 ends the file loop with success, while result 0, the default in file_req, asks for
  // the request to be carried out.
  if (g_next >= g_script.size()) {
    guest_write32(cb, 1);
    return;
  }
  const file_req& r = g_script[g_next++];
  guest_write32(cb, uint32_t(r.cb));
  guest_write32(set, r.op);
  guest_write32(set + 8, r.type);
  // g_next has already moved on, so the first name goes to kNames + 64 and leaves kNames to op().
  // A fourth request writes at kNames + 0x100, where the flow tests keep their directory name, so
  // scripts for the flows stay at three requests or fewer.
  uint32_t name = kNames + 64 * uint32_t(g_next);
  if (!r.name.empty()) tw_test_put_string(name, r.name);
  guest_write32(set + 28, r.name.empty() ? 0 : name);
  guest_write32(set + 32, r.off);
  guest_write32(set + 36, r.size);
  guest_write32(set + 40, r.buf_size);
  guest_write32(set + 44, r.buf);
  // Skipped when there is no data, so a read keeps the fill pattern the test put in the buffer,
  // and the row with buffer 0 does not write to address 0.
  if (!r.data.empty()) guest_write_bytes(r.buf, r.data.data(), r.data.size());
  c->gpr[3] = 0;
}

void func_00013200(ppu_context* c) {  // funcList
  uint32_t cb = uint32_t(c->gpr[3]), get = uint32_t(c->gpr[4]), set = uint32_t(c->gpr[5]);
  g_list_dirnum = guest_read32(get);
  g_list_listed = guest_read32(get + 4);
  g_list_names.clear();
  // Directory entries are 48 bytes with the name first. The names are kept in the order given,
  // since the tests check that order as well.
  for (uint32_t i = 0; i < g_list_listed; i++) g_list_names.push_back(guest_read_string(guest_read32(get + 8) + 48 * i, 32));
  guest_write32(cb, uint32_t(g_list_result));
  guest_write32(set + 4, g_focus);
  guest_write32(set + 8, g_fixed_n);
  guest_write32(set + 12, g_fixed);
  // The new-data field points to a block, not to the name: the block is at kNames + 0x800 and its
  // second word holds the name's address. A null pointer here means no new-data choice, whatever
  // the block contains.
  guest_write32(set + 16, g_newdata_name ? kNames + 0x800 : 0);
  guest_write32(kNames + 0x804, g_newdata_name);
}

// The fill block differs from funcList's: the directory name pointer is its first word and the
// option is at offset 8.
void func_00013300(ppu_context* c) {  // funcFixed
  uint32_t cb = uint32_t(c->gpr[3]), get = uint32_t(c->gpr[4]), set = uint32_t(c->gpr[5]);
  g_list_dirnum = guest_read32(get);
  g_list_listed = guest_read32(get + 4);
  guest_write32(cb, uint32_t(g_list_result));
  guest_write32(set, g_fixed_dir);
  guest_write32(set + 8, g_fixed_option);
}

// Keeps the directory text, file name, operation and result of each finished request, so a test
// can count requests and see their results without reading the tree.
int hook1(const char* t, const char* f, uint32_t op, int32_t r) {
  g_hook1.push_back({t, f, op, r});
  return 0;
}
// The second hook reads the file at the directory path: it must be in place.
std::vector<std::string> g_hook2_content;
// A file that cannot be opened gives an empty string, so a content check fails if the hook runs
// before the file has reached its final name.
int hook2(const char* t, const char* f, uint32_t op, int32_t r) {
  g_hook2.push_back({t, f, op, r});
  std::ifstream in(std::string(t) + "/" + f, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  g_hook2_content.push_back(s.str());
  return 0;
}

class SaveData : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process id and the test name keep the trees of parallel runs and of the quit test's
    // child process apart.
    base_ = fs::temp_directory_path() / ("tw_save_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(base_);
    fs::create_directories(base_);
    setenv("PS3_GAMEDATA_ROOT", base_.c_str(), 1);
    unsetenv("PS3_SAVEDATA_ARG9_OFF");
    // The environment is read through a cache, so this reset has to follow the changes above; the
    // user-row test does the same after its own change.
    env_cache_reset();
    savedata_reset_for_tests();
    root_ = base_ / "dev_hdd0/home/00000001/savedata";
    // Two steps make a callback reachable: the code address is bound to a host function here, then
    // a descriptor in guest memory is pointed at that address.
    ppu_func_register(0x13000, func_00013000);
    ppu_func_register(0x13100, func_00013100);
    ppu_func_register(0x13200, func_00013200);
    ppu_func_register(0x13300, func_00013300);
    tw_test_put_opd(kStat, 0x13000, kToc);
    tw_test_put_opd(kFile, 0x13100, kToc);
    tw_test_put_opd(kList, 0x13200, kToc);
    tw_test_put_opd(kFixed, 0x13300, kToc);
    g_guest_call_hook = guest_call;
    savedata_fileop_hook = hook1;
    savedata_fileop_hook2 = hook2;
    g_stat_result = 0;
    g_stat_params = false;
    g_script.clear();
    g_next = 0;
    g_prev.clear();
    g_file_userdata.clear();
    g_hook1.clear();
    g_hook2.clear();
    g_hook2_content.clear();
    g_list_result = 0;
    g_focus = g_fixed_n = g_fixed = g_newdata_name = g_fixed_dir = g_fixed_option = 0;
    guest_fill(kSetBuf, 0, 64);
    guest_fill(kSetList, 0, 16);
    guest_write32(kSetBuf + 4, 16);  // file capacity
    guest_fill(kParams, 0, kSaveParamsSize);
    tw_test_put_string(kParams, "Saved Title");
    // The attribute sits at offset 1280 of the parameter block. funcStat reads it back at get + 64
    // + 1280, because its block embeds the same layout at offset 64.
    guest_write32(kParams + 1280, 9);
  }
  void TearDown() override {
    g_guest_call_hook = nullptr;
    savedata_fileop_hook = savedata_fileop_hook2 = nullptr;
    unsetenv("PS3_GAMEDATA_ROOT");
    env_cache_reset();
    savedata_reset_for_tests();
    fs::remove_all(base_);
  }
  // A missing file reads as an empty string, so a comparison with expected content fails instead
  // of throwing.
  static std::string get(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  // A directory counts as a save once it has a PARAM.SFO, so that is the only file written. The
  // assertions return from this helper alone; the calling test runs on after a failure.
  void make_save(const std::string& dir) {
    fs::create_directories(root_ / dir);
    save_params p;
    std::strcpy(p.title, "Old");
    host_fd d;
    ASSERT_EQ(host_fs_open_root((root_ / dir).c_str(), false, &d), host_fs_status::ok);
    ASSERT_TRUE(save_sfo_write(d, p, dir));
  }
  // Runs the directory operation directly, without a flow choosing the directory. The 0x77 is the
  // userdata that funcStat must see.
  uint32_t op(const char* dir, int save, uint32_t file = kFile) {
    tw_test_put_string(kNames, dir);
    return savedata_dir_op(dir, save, kSetBuf, kStat, file, 0x77);
  }
  static std::vector<uint8_t> bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }
  fs::path base_, root_;
};
}  // namespace

TEST_F(SaveData, load_of_a_directory_without_param_sfo_is_new) {
  put(root_ / "S1" / "DATA", "x");  // files but no PARAM.SFO
  // funcStat is called even when there is no save and its answer decides the outcome: -4 comes
  // back as kSaveErrNoData.
  g_stat_result = -4;
  EXPECT_EQ(op("S1", 0), kSaveErrNoData);
  EXPECT_EQ(g_seen.is_new, 1u);
  EXPECT_EQ(g_seen.times[0] | g_seen.times[1] | g_seen.times[2], 0u);
  EXPECT_EQ(g_seen.listed, 0u);
  EXPECT_EQ(g_seen.list_ptr, 0u);
  EXPECT_EQ(g_seen.dir, "S1");
  EXPECT_EQ(g_seen.userdata, 0x77u);
}

TEST_F(SaveData, save_with_status_result_1_writes_only_param_sfo) {
  // A status result of 1 finishes the operation successfully before the file loop, so the
  // parameters are written but funcFile is not called.
  g_stat_result = 1;
  g_stat_params = true;
  EXPECT_EQ(op("S2", 1), 0u);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(root_ / "S2")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"PARAM.SFO"});
  EXPECT_EQ(fs::file_size(root_ / "S2" / "PARAM.SFO"), kSaveSfoImageSize);
  EXPECT_TRUE(g_prev.empty());  // funcFile never ran
  // The save now loads: its parameters come back through the reader.
  g_stat_result = 1;
  g_stat_params = false;
  EXPECT_EQ(op("S2", 0), 0u);
  EXPECT_EQ(g_seen.is_new, 0u);
  EXPECT_EQ(g_seen.title, "Saved Title");
  EXPECT_EQ(g_seen.attribute, 9u);
  EXPECT_NE(g_seen.times[1], 0u);
}

TEST_F(SaveData, write_truncates_at_offset_0_and_op_3_keeps_the_rest) {
  for (uint32_t o : {1u, 3u}) {
    SCOPED_TRACE(o);
    put(root_ / "S3" / "F", std::string(400, 'o'));
    g_script = {{o, 1, "F", 0, 100, 100, bytes(100, 'n')}};
    g_next = 0;
    EXPECT_EQ(op("S3", 1), 0u);
    // Operation 1 at offset 0 leaves only the 100 new bytes; operation 3 leaves 100 new and the
    // last 300 old ones, so the file stays at 400.
    std::string want = o == 1 ? std::string(100, 'n') : std::string(100, 'n') + std::string(300, 'o');
    EXPECT_EQ(get(root_ / "S3" / "F"), want);
  }
  // A write at a non-zero offset keeps the rest even as operation 1.
  put(root_ / "S3" / "F", std::string(400, 'o'));
  // Five bytes at offset 10 leave 10 old bytes before and 385 after, again 400 in total.
  g_script = {{1, 1, "F", 10, 5, 5, bytes(5, 'n')}};
  g_next = 0;
  EXPECT_EQ(op("S3", 1), 0u);
  EXPECT_EQ(get(root_ / "S3" / "F"), std::string(10, 'o') + std::string(5, 'n') + std::string(385, 'o'));
}

TEST_F(SaveData, a_read_is_bounded_by_the_buffer_and_its_count_fed_back) {
  make_save("S4");
  std::string content;
  for (int i = 0; i < 1000; i++) content += char('a' + i % 26);
  put(root_ / "S4" / "F", content);
  guest_fill(kBuf, 0xEE, 400);
  // Both reads ask for 1000 bytes into a 200-byte buffer. At offset 3 there are 997 bytes left, so
  // the buffer is the limit and 200 are read; at offset 990 the file is the limit and 10 are read.
  g_script = {{0, 1, "F", 3, 1000, 200, {}}, {0, 1, "F", 990, 1000, 200, {}}};
  EXPECT_EQ(op("S4", 0), 0u);
  ASSERT_EQ(g_prev.size(), 3u);
  EXPECT_EQ(g_prev[0], 0u);
  EXPECT_EQ(g_prev[1], 200u);
  EXPECT_EQ(g_prev[2], 10u);  // 10 bytes left at 990
  // Both reads land at kBuf, so its first 10 bytes now hold the second read's data.
  std::string got(10, 0);
  guest_read_bytes(kBuf, got.data(), 10);
  EXPECT_EQ(got, content.substr(990, 10));
  EXPECT_EQ(guest_read8(kBuf + 200), 0xEE);  // nothing past the buffer
  EXPECT_EQ(g_file_userdata[0], 0x5150u);    // funcStat's userdata carried on
}

TEST_F(SaveData, bad_requests_end_with_0x8002b404_after_both_hooks) {
  // Each row breaks one rule. The 13-character name is one over the 12 that fit; the last buffer
  // starts at 0xFFFFF800 and, with 0x1000 bytes, would end at 0x100000800, beyond 32-bit
  // addresses.
  struct row {
    file_req req;
    const char* why;
  } rows[] = {
      {{1, 1, "ABCDEFGHIJKLM", 0, 4, 4, bytes(4, 1)}, "13 characters"},
      {{1, 6, "", 0, 4, 4, bytes(4, 1)}, "type 6"},
      {{1, 1, "", 0, 4, 4, bytes(4, 1)}, "no name"},
      {{1, 1, "..", 0, 4, 4, bytes(4, 1)}, "dot-dot"},
      {{1, 1, "a/b", 0, 4, 4, bytes(4, 1)}, "slash"},
      {{1, 1, "a\\b", 0, 4, 4, bytes(4, 1)}, "backslash"},
      {{4, 1, "F", 0, 4, 4, bytes(4, 1)}, "operation 4"},
      {{1, 1, "F", 0, 4, 4, {}, 0, 0}, "no buffer"},
      {{0, 1, "F", 0, 0x1000, 0x1000, {}, 0, 0xFFFFF800u}, "buffer past the guest space"},
  };
  make_save("S5");
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    g_script = {r.req};
    g_next = 0;
    g_hook1.clear();
    g_hook2.clear();
    EXPECT_EQ(op("S5", 1), kSaveErrParam);
    // A refused request is still reported once to each hook and ends the operation there; a loop
    // that went on would call funcFile again and return 0.
    ASSERT_EQ(g_hook1.size(), 1u);
    ASSERT_EQ(g_hook2.size(), 1u);
    EXPECT_EQ(g_hook1[0].result, int32_t(kSaveErrParam));
    // The hooks see the directory differently: the first gets the name the game used, the second
    // the full host path.
    EXPECT_EQ(g_hook1[0].text, "S5");
    EXPECT_EQ(g_hook2[0].text, (root_ / "S5").string());
    EXPECT_EQ(g_hook1[0].op, r.req.op);
  }
  // No refused request may have left a file behind, not even an empty one.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(root_ / "S5")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"PARAM.SFO"});
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

TEST_F(SaveData, deleting_a_missing_file_gives_0_and_the_loop_goes_on) {
  make_save("S6");
  put(root_ / "S6" / "GONE", "x");
  // Deletes carry no buffer. Buffer 0 is accepted here, though the same value is refused for a
  // write in the test above.
  g_script = {{2, 1, "NOPE", 0, 0, 0, {}, 0, 0}, {2, 1, "GONE", 0, 0, 0, {}, 0, 0}};
  EXPECT_EQ(op("S6", 1), 0u);
  ASSERT_EQ(g_prev.size(), 3u);
  EXPECT_EQ(g_hook1[0].result, 0);
  EXPECT_EQ(g_hook1[1].result, 0);
  EXPECT_FALSE(fs::exists(root_ / "S6" / "GONE"));
}

TEST_F(SaveData, file_types_come_from_pfd_and_content_names_after_a_reload) {
  g_stat_params = true;
  // One request per kind: type 0 is a protected file, type 1 a plain one, and types 2 and 5 are
  // content files whose names the library supplies. Only the type 0 name goes into PARAM.PFD,
  // which is how the reload tells SECURE from PLAIN.
  g_script = {{1, 0, "SECURE", 0, 8, 8, bytes(8, 's')},
              {1, 1, "PLAIN", 0, 3, 3, bytes(3, 'p')},
              {1, 2, "", 0, 5, 5, bytes(5, 'i')},
              {1, 5, "", 0, 2, 2, bytes(2, 'a')}};
  EXPECT_EQ(op("S7", 1), 0u);
  EXPECT_EQ(get(root_ / "S7" / "PARAM.PFD"), "SECURE\n");
  // Each hook saw the file already at its final name.
  ASSERT_EQ(g_hook2_content.size(), 4u);
  EXPECT_EQ(g_hook2_content[0], std::string(8, 's'));
  EXPECT_EQ(g_hook2[2].file, "");  // content files: the game gave no name
  g_script.clear();
  g_next = 0;
  g_stat_params = false;
  g_stat_result = 1;
  EXPECT_EQ(op("S7", 0), 0u);
  // PARAM.SFO and PARAM.PFD are in the directory too but are not counted, so four written files
  // give four.
  EXPECT_EQ(g_seen.found, 4u);
  std::map<std::string, uint32_t> types;
  for (auto& f : g_seen.files) types[f.second] = f.first;
  EXPECT_EQ(types["SECURE"], 0u);
  EXPECT_EQ(types["PLAIN"], 1u);
  EXPECT_EQ(types["ICON0.PNG"], 2u);
  EXPECT_EQ(types["SND0.AT3"], 5u);
}

TEST_F(SaveData, file_capacity_bounds_the_list_and_is_checked) {
  make_save("S8");
  for (int i = 0; i < 5; i++) put(root_ / "S8" / ("F" + std::to_string(i)), "x");
  put(root_ / "S8" / ".tw-replace.F0", "half");  // an interrupted save's leftover
  // Five files against a capacity of two: the found count stays 5 so the game can tell the list
  // was cut, while only two entries are delivered.
  guest_write32(kSetBuf + 4, 2);
  g_stat_result = 1;
  EXPECT_EQ(op("S8", 0), 0u);
  EXPECT_EQ(g_seen.found, 5u);
  EXPECT_EQ(g_seen.listed, 2u);
  // Opening the save, even for a load, removes the leftover, and it was not counted among the five
  // above.
  EXPECT_FALSE(fs::exists(root_ / "S8" / ".tw-replace.F0"));
  guest_write32(kSetBuf + 4, 2049);
  EXPECT_EQ(op("S8", 0), kSaveErrParam);
}

TEST_F(SaveData, list_flow_chooses_by_precedence) {
  for (const char* d : {"B_SAVE", "A_SAVE", "C_OTHER"}) make_save(d);
  tw_test_put_string(kNames + 0x100, "FOCUS");
  tw_test_put_string(kNames + 0x200, "NEWDATA");
  // A fixed-list entry has the same 48-byte shape as a listed directory, with the name at its
  // start.
  uint32_t fixed_list = kNames + 0x300;
  guest_fill(fixed_list, 0, 48);
  tw_test_put_string(fixed_list, "FIXED");
  // The order is fixed list, then new data, then focus, then the first directory listed. In the
  // first row three choices are set at once and FIXED wins; with a fixed count of 0, NEWDATA wins
  // although the fixed pointer is still set.
  struct row {
    int save;
    uint32_t focus, fixed_n, newdata;
    const char* want;
  } rows[] = {
      {1, kNames + 0x100, 1, kNames + 0x200, "FIXED"},
      {1, kNames + 0x100, 0, kNames + 0x200, "NEWDATA"},
      {0, kNames + 0x100, 0, kNames + 0x200, "NEWDATA"},
      {0, kNames + 0x100, 1, kNames + 0x200, "FIXED"},
      {0, kNames + 0x100, 1, 0, "FIXED"},
      {0, kNames + 0x100, 0, 0, "FOCUS"},
      {1, 0, 0, 0, "A_SAVE"},  // nothing chosen: the first directory in listing order
  };
  guest_write32(kSetBuf, 8);  // dirListMax
  // Room for eight 48-byte entries, 384 bytes, which is more than the three directories need.
  guest_write32(kSetBuf + 32, 48 * 8);
  guest_write32(kSetBuf + 36, kDirBuf);
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    g_focus = r.focus, g_fixed_n = r.fixed_n, g_fixed = fixed_list, g_newdata_name = r.newdata;
    g_stat_result = 1;
    // Cleared for each row, so a flow that never reaches funcStat cannot pass on the previous
    // row's directory.
    g_seen = {};
    auto fn = r.save ? cellSaveDataListSave2 : cellSaveDataListLoad2;
    EXPECT_EQ(fn(0, kSetList, kSetBuf, kList, kStat, kFile, 0, 3), 0u);
    EXPECT_EQ(g_seen.dir, r.want);
    // Stays at 3 for every row, so the saves aimed at new names must not leave a directory that
    // later rows would list.
    EXPECT_EQ(g_list_dirnum, 3u);
    EXPECT_EQ(g_list_names, (std::vector<std::string>{"A_SAVE", "B_SAVE", "C_OTHER"}));
  }
  // A prefix narrows the list; an empty tree with nothing chosen has no directory.
  tw_test_put_string(kNames + 0x400, "B_");
  // The prefix is read through this pointer on each call, so rewriting the string below is enough
  // to change the filter.
  guest_write32(kSetList + 8, kNames + 0x400);
  g_focus = g_fixed_n = g_newdata_name = 0;
  EXPECT_EQ(cellSaveDataListLoad2(0, kSetList, kSetBuf, kList, kStat, kFile, 0, 3), 0u);
  EXPECT_EQ(g_list_dirnum, 1u);
  EXPECT_EQ(g_seen.dir, "B_SAVE");
  tw_test_put_string(kNames + 0x400, "Z_");
  // No directory matches and nothing was chosen, so the flow itself answers with no data.
  EXPECT_EQ(cellSaveDataListLoad2(0, kSetList, kSetBuf, kList, kStat, kFile, 0, 3), kSaveErrNoData);
}

TEST_F(SaveData, every_flow_refuses_names_that_leave_the_save_root) {
  // The sentinel is placed one level above the save root, the place a name beginning with dot-dot
  // would reach.
  put(base_ / "dev_hdd0/home/00000001/sentinel", "keep");
  const char* names[] = {"../x", "..", "a/b", "a\\b", ""};
  g_stat_params = true;
  g_stat_result = 0;
  g_script = {{1, 1, "F", 0, 1, 1, bytes(1, 'x')}};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    uint32_t name = kNames + 0x100;
    tw_test_put_string(name, n);
    // Rewinds the script so that a flow which wrongly accepted the name would go on to write F,
    // and the checks at the end would see it.
    g_next = 0;
    // auto
    EXPECT_EQ(cellSaveDataAutoSave2(0, name, 0, kSetBuf, kStat, kFile, 0, 0), kSaveErrParam);
    // list (the focus name)
    g_focus = name, g_fixed_n = 0, g_newdata_name = 0;
    // The empty name is the exception: an empty focus counts as no choice, and with no directories
    // to fall back on the result is no data instead of a parameter error.
    EXPECT_EQ(cellSaveDataListSave2(0, kSetList, kSetBuf, kList, kStat, kFile, 0, 0),
              std::strlen(n) ? kSaveErrParam : kSaveErrNoData);
    // fixed
    g_fixed_dir = name;
    EXPECT_EQ(cellSaveDataFixedSave2(0, kSetList, kSetBuf, kFixed, kStat, kFile, 0, 0), kSaveErrParam);
    // user (raw): r5 the name, userdata from the stack
    ppu_context c{};
    // The user flow reads its userdata relative to gpr[1], so the register must hold a usable
    // guest stack address.
    c.gpr[1] = 0x00C00000;
    c.gpr[5] = name, c.gpr[7] = kSetBuf, c.gpr[8] = kStat, c.gpr[9] = kFile;
    cellSaveDataUserAutoSave(&c);
    EXPECT_EQ(uint32_t(c.gpr[3]), kSaveErrParam);
  }
  EXPECT_EQ(get(base_ / "dev_hdd0/home/00000001/sentinel"), "keep");
  // fs::is_empty throws on a missing path, so the root has to exist and hold nothing.
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_TRUE(g_hook1.empty());
}

TEST_F(SaveData, fixed_flow_checks_its_name_and_option) {
  make_save("GOOD");
  // A name has at most 31 characters, which with the terminator fill 32 bytes, so 32 are refused.
  // Callback result 1 passes just as 0 does, but -4 from funcFixed becomes kSaveErrCallback,
  // unlike -4 from funcStat.
  struct row {
    std::string name;
    uint32_t option;
    int32_t cb;
    uint32_t want;
  } rows[] = {
      {"GOOD", 0, 0, 0},
      {"GOOD", 1, 0, 0},
      {"GOOD", 2, 0, kSaveErrParam},
      {std::string(32, 'a'), 0, 0, kSaveErrParam},
      {std::string(31, 'a'), 0, 0, 0},
      {"GOOD", 0, 1, 0},
      {"GOOD", 0, -4, kSaveErrCallback},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name + " " + std::to_string(r.option));
    tw_test_put_string(kNames + 0x100, r.name);
    g_fixed_dir = kNames + 0x100, g_fixed_option = r.option, g_list_result = r.cb;
    g_stat_result = 1;
    EXPECT_EQ(cellSaveDataFixedLoad2(0, kSetList, kSetBuf, kFixed, kStat, kFile, 0, 0), r.want);
  }
  // The first word is the directory list maximum, 0 in the rows above; with 2049 the fixed flow
  // refuses the call.
  guest_write32(kSetBuf, 2049);
  EXPECT_EQ(cellSaveDataFixedLoad2(0, kSetList, kSetBuf, kFixed, kStat, kFile, 0, 0), kSaveErrParam);
}

TEST_F(SaveData, auto_load_of_a_missing_save_answers_0_and_auto_save_creates_it) {
  tw_test_put_string(kNames + 0x100, "AUTO");
  // Through the auto flow the same -4 gives 0, whereas the bare directory operation returns
  // kSaveErrNoData for it.
  g_stat_result = -4;
  EXPECT_EQ(cellSaveDataAutoLoad2(0, kNames + 0x100, 0, kSetBuf, kStat, kFile, 0, 0), 0u);
  g_stat_result = 0;
  g_stat_params = true;
  g_script = {{1, 0, "SYS", 0, 16, 16, bytes(16, 'q')}};
  EXPECT_EQ(cellSaveDataAutoSave2(0, kNames + 0x100, 0, kSetBuf, kStat, kFile, 0, 0x99), 0u);
  EXPECT_EQ(g_seen.userdata, 0x99u);
  EXPECT_EQ(get(root_ / "AUTO" / "SYS"), std::string(16, 'q'));
  EXPECT_EQ(get(root_ / "AUTO" / "PARAM.PFD"), "SYS\n");
}

TEST_F(SaveData, user_rows_take_userdata_from_the_stack) {
  make_save("USER");
  tw_test_put_string(kNames + 0x100, "USER");
  // The order matters: the empty entry runs while the variable is still unset from SetUp, and
  // nothing unsets it between passes.
  for (const char* off : {"", "0x78"}) {
    SCOPED_TRACE(off);
    if (*off) setenv("PS3_SAVEDATA_ARG9_OFF", off, 1);
    env_cache_reset();
    const uint32_t sp = 0x00C00000;
    guest_fill(sp, 0, 256);
    // The two slots hold different values, so the result shows which was read: offset 112 by
    // default, or 0x78, which is 120, when the variable is set.
    guest_write64(sp + 112, 0xAAAA0112);
    guest_write64(sp + 120, 0xAAAA0120);
    ppu_context c{};
    c.gpr[1] = sp, c.gpr[5] = kNames + 0x100, c.gpr[7] = kSetBuf, c.gpr[8] = kStat, c.gpr[9] = kFile;
    g_stat_result = 1;
    cellSaveDataUserAutoSave(&c);
    EXPECT_EQ(c.gpr[3], 0u);
    EXPECT_EQ(g_seen.userdata, *off ? 0xAAAA0120u : 0xAAAA0112u);
  }
}

TEST_F(SaveData, scratch_region_is_checked) {
  // Three refusals in turn: a base that is not aligned, a size one byte short of 0x20000, and a
  // region from 0xFFFF0000 that would end at 0x100010000, past 32 bits.
  EXPECT_EQ(cellSaveData_set_scratch_region(0x10000008, 0x20000, 0, 0, 0, 0, 0, 0), kSaveErrParam);
  EXPECT_EQ(cellSaveData_set_scratch_region(0x10000000, 0x1FFFF, 0, 0, 0, 0, 0, 0), kSaveErrParam);
  EXPECT_EQ(cellSaveData_set_scratch_region(0xFFFF0000, 0x20000, 0, 0, 0, 0, 0, 0), kSaveErrParam);
  // Refused calls leave the default region in place.
  EXPECT_EQ(save_scratch_region().base, 0x024E0000u);
  EXPECT_EQ(cellSaveData_set_scratch_region(0x10000000, 0x20000, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(save_scratch_region().base, 0x10000000u);
  g_stat_result = 1;
  tw_test_put_string(kNames + 0x100, "SCR");
  EXPECT_EQ(cellSaveDataAutoSave2(0, kNames + 0x100, 0, kSetBuf, kStat, kFile, 0, 0), 0u);
}

TEST_F(SaveData, rows_of_the_library) {
  std::map<std::string, int> rows;
  // The table ends with a row whose name is null.
  for (const hle_generated_row* r = hle_generated_rows; r->name; r++)
    if (std::strncmp(r->name, "cellSaveData", 12) == 0) rows[r->name] = r->raw;
  if (rows.empty()) GTEST_SKIP() << "this test binary links no generated list";
  EXPECT_EQ(rows.size(), 19u);
  EXPECT_EQ(rows["cellSaveDataListAutoLoad"], 1);
}

namespace {
// The files of the crash tests: old versions 'o', new versions 'n'.
const char* const kCrashFiles[] = {"ONE", "TWO", "THREE"};

// The parent calls this once to lay down the old version, and each child calls it in a loop for
// the new one. The files are type 0, so PARAM.PFD is rewritten along with them.
void crash_child_save(char fill) {
  g_stat_params = true;
  g_stat_result = 0;
  g_script.clear();
  for (const char* f : kCrashFiles) g_script.push_back({1, 0, f, 0, 20000, 20000, std::vector<uint8_t>(20000, uint8_t(fill))});
  g_next = 0;
  tw_test_put_string(kNames + 0x100, "CRASH");
  cellSaveDataAutoSave2(0, kNames + 0x100, 0, kSetBuf, kStat, kFile, 0, 0);
}
}  // namespace

TEST_F(SaveData, a_save_killed_at_any_moment_leaves_every_file_whole) {
  // With the hooks left on, every request in the child's endless loop would add to the recording
  // vectors.
  savedata_fileop_hook = savedata_fileop_hook2 = nullptr;
  crash_child_save('o');
  const std::string sfo_old = get(root_ / "CRASH" / "PARAM.SFO");
  std::mt19937 rng(12345);
  // Fixed points: each probe point of each replacement (PARAM.SFO, the files, PARAM.PFD);
  // then random moments.
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    // Rounds 0 to 15 kill at probe call 1 to 16; in later rounds the value is 0 and the parent
    // kills after a delay below 4000 microseconds.
    const int fixed_kill = round < 16 ? round + 1 : 0;
    const unsigned delay_us = round < 16 ? 0 : unsigned(rng() % 4000);
    // Empties the stdio buffers before the fork, so the child does not hold a second copy of
    // pending output.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Static, so the lambda can use it without a capture and still convert to a plain function
      // pointer.
      static int left;
      left = fixed_kill;
      if (left)
        host_fs_replace_probe = [](int) {
          if (--left == 0) raise(SIGKILL);
        };
      // Never returns into the test framework. If one save makes fewer probe calls than the
      // countdown needs, the count runs on into the next save, so the child still dies by the
      // signal.
      for (;;) crash_child_save('n');
    }
    if (!fixed_kill) {
      usleep(delay_us);  // a random moment: what the parent checks does not depend on it
      kill(pid, SIGKILL);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st));
    // The tree is not reset between rounds, and a kill can fall between two files. Old and new
    // files may therefore stand side by side; what must hold is that each single file is entirely
    // one version.
    for (const char* f : kCrashFiles) {
      std::string c = get(root_ / "CRASH" / f);
      EXPECT_TRUE(c == std::string(20000, 'o') || c == std::string(20000, 'n')) << f << " " << c.size();
    }
    EXPECT_EQ(get(root_ / "CRASH" / "PARAM.SFO"), sfo_old);  // the same parameters each time
    std::string pfd = get(root_ / "CRASH" / "PARAM.PFD");
    // Old and new saves protect the same three names in the same order, so this text is the same
    // whichever version survived.
    EXPECT_TRUE(pfd == "ONE\nTWO\nTHREE\n") << pfd;
    // The save still loads, and no temporary is listed.
    g_script.clear();
    g_next = 0;
    // Stops the check after funcStat, so the load does not touch the three files.
    g_stat_result = 1;
    g_stat_params = false;
    tw_test_put_string(kNames + 0x100, "CRASH");
    EXPECT_EQ(cellSaveDataAutoLoad2(0, kNames + 0x100, 0, kSetBuf, kStat, kFile, 0, 0), 0u);
    EXPECT_EQ(g_seen.is_new, 0u);
    EXPECT_EQ(g_seen.found, 3u);
    for (auto& e : fs::directory_iterator(root_ / "CRASH"))
      EXPECT_FALSE(host_fs_is_temp_name(e.path().filename().c_str()));
  }
}

// ---- quit during a save (child process) ----

namespace {
// funcFile of the quit test: asks for the quit from inside the save, then holds the
// save until the quit sequence has waited for it, and ends the save.
void func_00013400(ppu_context* c) {
  uint32_t cb = uint32_t(c->gpr[3]), set = uint32_t(c->gpr[5]);
  // The count lasts for the whole process, so this callback serves a single save: the first call
  // makes the request and the second ends the loop.
  static int calls;
  if (calls++ == 0) {
    sysutil_request_quit("test");
    while (sysutil_quit_save_wait_steps() < 2) host_thread_yield();
    // The parent searches for this text and compares positions. It is flushed at once because the
    // quit sequence may end the process without emptying the buffers.
    std::printf("funcFile released\n");
    std::fflush(stdout);
    tw_test_put_string(kNames + 0x700, "LAST");
    guest_write32(cb, 0);
    guest_write32(set, 1);
    guest_write32(set + 8, 1);
    guest_write32(set + 28, kNames + 0x700);
    guest_write32(set + 36, 4);
    guest_write32(set + 40, 4);
    guest_write32(set + 44, kBuf);
    return;
  }
  guest_write32(cb, 1);
}
}  // namespace

TEST_F(SaveData, quit_child) {
  // In a normal run this test skips itself; only the command built by the next test sets the
  // variable.
  if (!std::getenv("TW_SAVE_QUIT_CHILD")) GTEST_SKIP();
  ppu_func_register(0x13400, func_00013400);
  // A descriptor of its own, so the one at kFile keeps pointing to the scripted callback.
  tw_test_put_opd(kFile + 0x100, 0x13400, kToc);
  g_stat_params = true;
  tw_test_put_string(kNames + 0x100, "QUIT");
  uint32_t r = cellSaveDataAutoSave2(0, kNames + 0x100, 0, kSetBuf, kStat, kFile + 0x100, 0, 0);
  std::printf("save ended rc=0x%X\nchild tree=%s\n", r, base_.c_str());
  std::fflush(stdout);
  // Returning would let the test program finish by itself, and the exit would no longer come from
  // the quit sequence. TearDown is therefore not reached, which is why the tree's path is printed
  // for the parent to remove.
  for (;;) host_sleep_ms(1000);  // the quit sequence ends the process
}

TEST_F(SaveData, a_quit_waits_for_the_save_in_flight) {
  std::string out;
  // The grace time is 0, so only waiting for the save can hold the quit back. Standard error is
  // merged into the output, which puts the lines of both streams in one sequence.
  std::string cmd = "env TW_SAVE_QUIT_CHILD=1 PS3_QUIT_GRACE_MS=0 PS3_GAMEDATA_ROOT=" + tw_sh_quote(base_.string()) +
                    " " + tw_sh_quote(TW_BIN_DIR "/tests/" TW_TEST_EXE) + " --gtest_filter=SaveData.quit_child 2>&1";
  EXPECT_EQ(tw_test_run(cmd, &out), 0) << out;
  size_t released = out.find("funcFile released"), ended = out.find("save ended rc=0x0"),
         quit = out.find("save in flight: no");
  ASSERT_NE(released, std::string::npos) << out;
  ASSERT_NE(ended, std::string::npos) << out;
  ASSERT_NE(quit, std::string::npos) << out;
  // Position in the output stands for time: the callback is released, the save returns 0, and only
  // then does the quit report that no save is in flight.
  EXPECT_LT(released, ended);
  EXPECT_LT(ended, quit);
  EXPECT_NE(out.find("name='LAST' off=0 size=4 buf=4 -> 4"), std::string::npos) << out;
  size_t tree = out.find("child tree=");
  // 11 is the length of the marker text, so the substring runs from just after it to the end of
  // the line. The child's SetUp picks its own root in place of the one passed in, so this is a
  // different tree from base_.
  if (tree != std::string::npos) fs::remove_all(out.substr(tree + 11, out.find('\n', tree) - tree - 11));
}

TEST_F(SaveData, list_flow_lists_with_a_huge_dir_list_max) {
  // The host list is capped as in the fixed flow: a dirListMax the host cannot hold
  // still lists every directory the game's buffer has room for.
  for (const char* d : {"B_SAVE", "A_SAVE"}) make_save(d);
  // The buffer below has room for 384 / 48 = 8 entries, so two directories fit and the huge
  // maximum must not matter. Multiplied by 48, the larger value would not fit in 32 bits.
  for (uint32_t list_max : {0x100000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(list_max);
    guest_write32(kSetBuf, list_max);
    guest_write32(kSetBuf + 32, 48 * 8);
    guest_write32(kSetBuf + 36, kDirBuf);
    g_focus = g_fixed_n = g_newdata_name = 0;
    g_stat_result = 1;
    g_seen = {};
    EXPECT_EQ(cellSaveDataListLoad2(0, kSetList, kSetBuf, kList, kStat, kFile, 0, 3), 0u);
    EXPECT_EQ(g_list_dirnum, 2u);
    EXPECT_EQ(g_list_names, (std::vector<std::string>{"A_SAVE", "B_SAVE"}));
    EXPECT_EQ(g_seen.dir, "A_SAVE");
  }
}
