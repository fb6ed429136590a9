// cellFs and the sys_fs calls on host files: flags, numbering, transfers, the
// asynchronous read, directories and listing order, path operations, and hostile
// guest paths against every entry point that takes one.
#include "core/error_codes.h"
#include "system/cell_fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/env.h"
#include "core/guest_call.h"
#include "core/hle.h"
#include "core/nid.h"
#include "core/ppu_run.h"
#include "core/ppu_thread.h"
#include "core/syscall.h"
#include "system/system_services.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"

namespace fs = std::filesystem;

namespace {
// Fixed guest addresses shared by the tests. The two path slots are 0x1000 bytes apart, room for
// the longest path used here (about 1,100 characters); the result slots are 0x100 apart, so a
// 52-byte status record at kOut cannot run into kOut2.
constexpr uint32_t kPath = 0x00A00000, kPath2 = 0x00A01000, kOut = 0x00A02000, kOut2 = 0x00A02100;
// Transfer buffer for reads, writes and directory entries. Its content lasts only until the next
// helper that uses it, so check it before calling read() or write() again.
constexpr uint32_t kBuf = 0x00B00000;

// Variables that are cleared before each test, so that neither the developer's shell nor an
// earlier test decides a result. Tests set some of them without unsetting them and rely on the
// next SetUp; a variable newly used by a test belongs in this list.
const char* kEnv[] = {"PS3_VFS_ROOT", "PS3_HDD0_ROOT", "PS3_HDD1_ROOT", "PS3_DEV_FLASH", "PS3_USRDIR_BASE",
                      "PS3_USRDIR_OVERLAY", "PS3_FSLOG", "FS_CALLER", "FS_FSTAT_CAP", "FS_FSTAT_CAP_PATH",
                      "PS3_FS_BLOCK_SIZE", "PS3_FSLOG_EOF", "MUNE_TITLEFIX"};

// Wraps a string in single quotes for the shell. A quote inside it closes the string, adds an
// escaped quote and opens it again, so a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

// Fixture that gives each test a fresh host tree under base_, with base_/g as the guest's file
// root and base_ itself as the working directory. The helpers put paths and data into guest memory
// at the fixed addresses, make the call through registers or the system call table, and read the
// results back from guest memory. Files are prepared and checked through std::filesystem and plain
// streams, so the code under test does not confirm its own work. The kPath, kOut, kOut2 and kBuf
// slots are shared by the helpers, so a value left there must be read before the next call.
class CellFs : public ::testing::Test {
 protected:
  // Builds the tree first, then points the file layer at it, and resets that layer's state last,
  // so that nothing from an earlier test's root is carried over.
  void SetUp() override {
    for (const char* v : kEnv) unsetenv(v);
    env_cache_reset();
    tw_test_guest_space();
    // The process id keeps test processes that run at the same time out of each other's trees.
    base_ = fs::temp_directory_path() / ("tw_cellfs_" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "g");
    // canonical() throws for a path that does not exist, so it has to follow create_directories.
    // It resolves links in the temporary directory's own path, which leaves one spelling of base_
    // for all later use.
    base_ = fs::canonical(base_);
    // The cellFsUtil calls take paths relative to the working directory, so a test's "g/f" means
    // base_/g/f.
    fs::current_path(base_);
    std::snprintf(vfs_root, sizeof vfs_root, "%s", (base_ / "g").c_str());
    setenv("PS3_VFS_ROOT", (base_ / "g").c_str(), 1);
    host_fs_force_walk(false);
    vfs_reset_for_tests();
    cellfs_reset_for_tests();
    sys_fs_install(lv2_syscall_table);
    c_ = tw_main_context(7);
  }
  // Undoes the process-wide settings as well as the files: working directory, walk mode and guest
  // call hook would otherwise reach the next test.
  void TearDown() override {
    cellfs_reset_for_tests();
    // Step out of the tree before deleting it, so the process is not left in a directory that no
    // longer exists.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(base_);
    host_fs_force_walk(false);
    g_guest_call_hook = nullptr;
  }
  // Writes a host file below base_, creating its parents and replacing old content. The stream is
  // a temporary, so it is flushed and closed before the function returns and the guest call that
  // follows sees the whole body.
  void file(const std::string& rel, const std::string& body = "x") {
    fs::path p = base_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  }
  // A missing file also gives an empty string. Where that difference matters, the test has to ask
  // fs::exists as well.
  std::string read_file(const std::string& rel) {
    std::ifstream f(base_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Calls a function that takes its arguments from the guest registers: r3 to r6 go in, and the
  // result comes back in r3. All four are written each time, so a leftover from an earlier call
  // cannot pass as an argument. The result is cut to 32 bits to compare with the error codes.
  uint64_t raw(void (*fn)(ppu_context*), uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0) {
    c_->gpr[3] = r3;
    c_->gpr[4] = r4;
    c_->gpr[5] = r5;
    c_->gpr[6] = r6;
    fn(c_);
    return uint32_t(c_->gpr[3]);
  }
  // cellFsOpen: the result, and the number in *fd.
  uint32_t open(const std::string& guest, uint32_t flags, uint32_t* fd = nullptr) {
    tw_test_put_string(kPath, guest);
    // The marker shows whether the call wrote a number at all: after a refused open, *fd must
    // still be 0xEEEEEEEE.
    guest_write32(kOut, 0xEEEEEEEE);
    uint32_t r = uint32_t(raw(cellFsOpen, kPath, flags, kOut));
    if (fd) *fd = guest_read32(kOut);
    return r;
  }
  // Unlike open(), this sets no marker, so after a failure *fd is just what kOut held. Check the
  // result before using the number.
  uint32_t opendir(const std::string& guest, uint32_t* fd) {
    tw_test_put_string(kPath, guest);
    uint32_t r = uint32_t(raw(cellFsOpendir, kPath, kOut));
    *fd = guest_read32(kOut);
    return r;
  }
  // Reads through kBuf and returns exactly the bytes the call reported, not the n asked for. A
  // failed call gives "<err>", which keeps it apart from the empty string at the end of a file.
  std::string read(uint32_t fd, uint64_t n, uint32_t* rc = nullptr) {
    uint32_t r = uint32_t(raw(cellFsRead, fd, kBuf, n, kOut2));
    if (rc) *rc = r;
    if (r) return "<err>";
    uint64_t got = guest_read64(kOut2);
    return std::string(reinterpret_cast<const char*>(guest_host_ptr(kBuf)), got);
  }
  // Copies the text to kBuf, expects the call to succeed and returns the count it reported, so a
  // short write shows up in the caller's comparison.
  uint64_t write(uint32_t fd, const std::string& s) {
    guest_write_bytes(kBuf, s.data(), s.size());
    EXPECT_EQ(raw(cellFsWrite, fd, kBuf, s.size(), kOut2), 0u);
    return guest_read64(kOut2);
  }
  // Makes a system call by number and keeps the low 32 bits of the result, so that it compares
  // with the same error constants as raw().
  uint64_t sc(uint64_t n, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0) {
    return uint32_t(tw_test_syscall(c_, n, a3, a4, a5, a6));
  }
  uint32_t sys_open(const std::string& guest, uint32_t flags, uint32_t* fd) {
    tw_test_put_string(kPath, guest);
    guest_write32(kOut, 0);
    uint32_t r = uint32_t(sc(lv2sc::sys_fs_open, kPath, flags, kOut));
    *fd = guest_read32(kOut);
    return r;
  }
  // Asks the host's stat tool for size, access, modification and change time and octal
  // permissions, ending in a newline. Tests build the same line from guest memory and compare the
  // two as text.
  std::string stat_line(const std::string& rel) {
    std::string out;
    EXPECT_EQ(tw_test_run("stat -c '%s %X %Y %Z %a' " + quote((base_ / rel).string()), &out), 0);
    return out;
  }
  // Counts the entries in /proc/self/fd. The iterator's own descriptor is counted too, but equally
  // in each call, so only differences between two counts mean anything.
  static size_t open_host_descriptors() {
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) n++;
    return n;
  }
  fs::path base_;
  ppu_context* c_ = nullptr;
};

// Each row opens one file with given flags and follows it to its final content. With "hello" on
// disk, writing "AB" gives "ABllo" for 0x1 (overwrite from the start), "AB" for 0x241 (emptied
// first) and "helloAB" for 0x441 (added at the end). A missing file is created only in the rows
// that carry 0x40.
TEST_F(CellFs, open_flags_decide_access_create_truncate_and_append) {
  struct row {
    uint32_t flags;
    const char* before;  // null: missing
    uint32_t rc;
    const char* write;   // written after the open
    const char* after;   // null: still missing
  } rows[] = {
      {0x0, nullptr, CELL_ENOENT, nullptr, nullptr},
      {0x41, nullptr, 0, nullptr, ""},
      {0x241, "hello", 0, "AB", "AB"},
      {0x1, "hello", 0, "AB", "ABllo"},
      {0x441, "hello", 0, "AB", "helloAB"},
      {0x3, "hello", 0, nullptr, "hello"},
      {0x1, nullptr, CELL_ENOENT, nullptr, nullptr},
      {0x2 | 0x40, nullptr, 0, "xy", "xy"},
  };
  for (const row& r : rows) {
    // Start each row from nothing, or the file left by the row before would stand in for a missing
    // one.
    fs::remove(base_ / "g/f.bin");
    if (r.before) file("g/f.bin", r.before);
    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/f.bin", r.flags, &fd), r.rc) << std::hex << r.flags;
    if (r.rc) {
      EXPECT_EQ(fd, 0xEEEEEEEEu);
    } else {
      // The number is 3 in every successful row because the previous row closed its own; a leaked
      // descriptor would show here as 4.
      EXPECT_EQ(fd, 3u);
      if (r.write) { EXPECT_EQ(write(fd, r.write), strlen(r.write)); }
      EXPECT_EQ(raw(cellFsClose, fd), 0u);
    }
    // Existence is checked apart from content, since read_file gives an empty string for a missing
    // file and for a created but empty one.
    EXPECT_EQ(fs::exists(base_ / "g/f.bin"), r.after != nullptr) << std::hex << r.flags;
    if (r.after) { EXPECT_EQ(read_file("g/f.bin"), r.after) << std::hex << r.flags; }
  }
  // The open hook sees the guest path once the number is out.
  static std::vector<std::string> hooked;
  // The hook lambda captures nothing, so what it records is kept in statics. These outlive one run
  // of the test, hence the clear() before use.
  static uint32_t number_seen;
  hooked.clear();
  fs_open_hook = [](const char* path) {
    hooked.push_back(path);
    number_seen = guest_read32(kOut);
  };
  EXPECT_EQ(open("/dev_bdvd/f.bin", 0), 0u);
  EXPECT_EQ(open("/dev_bdvd/missing", 0), CELL_ENOENT);
  fs_open_hook = nullptr;
  // One entry after two opens: the failed open must not reach the hook.
  EXPECT_EQ(hooked, std::vector<std::string>{"/dev_bdvd/f.bin"});
  EXPECT_EQ(number_seen, 3u);
  raw(cellFsClose, 3);
  // A directory is refused, whatever the flags, and takes no number.
  fs::create_directories(base_ / "g/adir");
  // 0x41 is in the list because asking to create a file must not turn an existing directory into a
  // success.
  for (uint32_t flags : {0x0u, 0x2u, 0x41u}) EXPECT_EQ(open("/dev_bdvd/adir", flags), CELL_EISDIR);
  EXPECT_EQ(open("/dev_bdvd/f.bin", 0), 0u);
  EXPECT_EQ(guest_read32(kOut), 3u);
  // An over-long path is refused, not cut.
  EXPECT_EQ(open("/dev_bdvd/" + std::string(1100, 'a'), 0x41), CELL_ENOENT);
}

// Files and directories draw from one set of numbers, 3 to 255, which makes 253 in all. The lowest
// free one is handed out next: with 3 and 4 open and 3 closed, a directory gets 3 and the next
// file gets 5.
TEST_F(CellFs, numbers_start_at_3_reuse_the_lowest_and_run_out_cleanly) {
  file("g/f", "data");
  fs::create_directories(base_ / "g/d");
  uint32_t a, b, d, again;
  ASSERT_EQ(open("/dev_bdvd/f", 0, &a), 0u);
  ASSERT_EQ(open("/dev_bdvd/f", 0, &b), 0u);
  EXPECT_EQ(a, 3u);
  EXPECT_EQ(b, 4u);
  EXPECT_EQ(raw(cellFsClose, 3), 0u);
  ASSERT_EQ(opendir("/dev_bdvd/d", &d), 0u);
  EXPECT_EQ(d, 3u);  // a directory takes the number in between
  ASSERT_EQ(open("/dev_bdvd/f", 0, &again), 0u);
  EXPECT_EQ(again, 5u);
  EXPECT_EQ(raw(cellFsRead, 3, kBuf, 4, kOut2), CELL_EAGAIN);  // a directory number is no file
  EXPECT_EQ(raw(cellFsClose, 3), 0u);                          // and close leaves it alone
  EXPECT_EQ(raw(cellFsClosedir, 3), 0u);
  EXPECT_EQ(raw(cellFsClose, 4), 0u);
  EXPECT_EQ(raw(cellFsClose, 5), 0u);
  // Closing a number that was never given out still answers 0, while a read on such a number is
  // refused.
  EXPECT_EQ(raw(cellFsClose, 999), 0u);
  // 256 is the first number past the end of the range, the edge a bounds check could miss by one.
  EXPECT_EQ(raw(cellFsRead, 256, kBuf, 4, kOut2), CELL_EAGAIN);

  // Host descriptors are counted around the fill, because running out of guest numbers must not
  // leak a host file that was opened before the lack of a number was noticed.
  size_t before = open_host_descriptors();
  std::vector<uint32_t> fds;
  // Takes every number from 3 to 255. ASSERT stops at the first failure, since the counts below
  // rest on all 253 being open.
  for (int i = 0; i < 253; i++) {
    uint32_t fd;
    ASSERT_EQ(open("/dev_bdvd/f", 0, &fd), 0u) << i;
    fds.push_back(fd);
  }
  EXPECT_EQ(fds.front(), 3u);
  EXPECT_EQ(fds.back(), 255u);
  size_t full = open_host_descriptors();
  EXPECT_EQ(full, before + 253);
  EXPECT_EQ(open("/dev_bdvd/f", 0), CELL_EAGAIN);
  EXPECT_EQ(opendir("/dev_bdvd/d", &d), CELL_EAGAIN);
  EXPECT_EQ(open_host_descriptors(), full);  // the refused opens left nothing open
  for (uint32_t fd : fds) raw(cellFsClose, fd);
  EXPECT_EQ(open_host_descriptors(), before);
}

// Follows one stream position through mixed calls. Writing "ab" makes the file "ab23456789" with
// the position at 2, the read of 3 moves it to 5, and "Z" lands there, giving "ab234Z6789".
TEST_F(CellFs, transfers_seek_between_write_and_read_and_report_counts) {
  file("g/f", "0123456789");
  uint32_t fd;
  ASSERT_EQ(open("/dev_bdvd/f", 2, &fd), 0u);
  // C streams require a positioning call between a write and a following read. The guest makes
  // none, so the implementation has to see to it.
  EXPECT_EQ(write(fd, "ab"), 2u);
  EXPECT_EQ(read(fd, 3), "234");  // after the written bytes, no seek by the guest
  EXPECT_EQ(write(fd, "Z"), 1u);
  EXPECT_EQ(raw(cellFsLseek, fd, 0, 7, kOut2), 0u);  // an unknown whence seeks from the start
  EXPECT_EQ(guest_read64(kOut2), 0u);
  EXPECT_EQ(read(fd, 100), "ab234Z6789");
  EXPECT_EQ(read(fd, 100), "");  // the end is no error
  // Whence 2 counts from the end: 10 bytes minus 3 gives position 7.
  EXPECT_EQ(raw(cellFsLseek, fd, uint64_t(-3), 2, kOut2), 0u);
  EXPECT_EQ(guest_read64(kOut2), 7u);
  EXPECT_EQ(raw(cellFsFstat, fd, kOut), 0u);
  // 0x81B6 is octal 100666, a regular file with read and write for everyone. In the status record
  // the size is at offset 36 and the block size at 44. The sys_fs status of a file differs: 0x81A4
  // and 4096.
  EXPECT_EQ(guest_read32(kOut), 0x81B6u);
  EXPECT_EQ(guest_read64(kOut + 36), 10u);
  EXPECT_EQ(guest_read64(kOut + 44), 512u);
  // For the same unknown number, read answers with an error and fsync with success.
  EXPECT_EQ(raw(cellFsRead, 300, kBuf, 1, kOut2), CELL_EAGAIN);
  EXPECT_EQ(raw(cellFsFsync, 300), 0u);
  // Ftruncate: by number; a number not open is a bad descriptor.
  EXPECT_EQ(cellFsFtruncate(fd, 4, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(cellFsFtruncate(200, 4, 0, 0, 0, 0, 0, 0), CELL_EBADF);
  raw(cellFsClose, fd);
  EXPECT_EQ(read_file("g/f"), "ab23");
}

// The count comes from the guest and may be far larger than the 32-bit address space. It has to be
// cut before it is used as a length, and memory may be committed only for the bytes the file
// really holds.
TEST_F(CellFs, counts_past_the_guest_space_are_cut_and_commit_only_the_file) {
  file("g/f", "abcdef");
  uint32_t fd;
  ASSERT_EQ(open("/dev_bdvd/f", 0, &fd), 0u);
  const uint32_t far = 0x3F000000;  // no page of this is committed yet
  // Without this check the later test for uncommitted memory could pass or fail for reasons
  // unrelated to the read.
  ASSERT_FALSE(guest_is_committed(far, 4096));
  EXPECT_EQ(raw(cellFsRead, fd, far, 1ull << 40, kOut2), 0u);
  EXPECT_EQ(guest_read64(kOut2), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_host_ptr(far)), 6), "abcdef");
  // Only 6 bytes were read, so memory 64 KiB further on must still be uncommitted, even though the
  // request covered it.
  EXPECT_FALSE(guest_is_committed(far + 0x10000, 4096));
  // A write near the top of the space stops there.
  EXPECT_EQ(raw(cellFsLseek, fd, 0, 0, kOut2), 0u);
  uint32_t wfd;
  ASSERT_EQ(open("/dev_bdvd/w", 0x41, &wfd), 0u);
  // Exactly 4 bytes lie between 0xFFFFFFFC and the end of the space, so a write of 2^40 bytes must
  // stop after "wxyz" and not wrap round to address 0.
  guest_write_bytes(0xFFFFFFFC, "wxyz", 4);
  EXPECT_EQ(raw(cellFsWrite, wfd, 0xFFFFFFFC, 1ull << 40, kOut2), 0u);
  EXPECT_EQ(guest_read64(kOut2), 4u);
  raw(cellFsClose, wfd);
  EXPECT_EQ(read_file("g/w"), "wxyz");
  // cellFsUtil reads are cut the same way.
  tw_test_put_string(kPath, "g/f");
  EXPECT_EQ(cellFsUtilReadFile(kPath, far, 1ull << 40, kOut2, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read64(kOut2), 6u);
}

// A transfer whose range touches a thread stack's guard page is refused, not faulted.
TEST_F(CellFs, a_range_on_a_stack_guard_page_is_a_bad_address) {
  lv2_install_ppu_thread_syscalls(lv2_syscall_table);
  // A joinable thread: its stack has a guard page below it.
  ASSERT_EQ(tw_test_syscall(c_, 41, kOut, 0, 0, 1000, 0x4000, 1, 0), 0u);
  // Read the id at once, because open() and sys_open() below use kOut for their own results.
  const uint64_t tid = guest_read64(kOut);
  const uint32_t guard = 0xD0000000u;
  // Confirms that the fixed address really is a guard page; otherwise the refusals below would
  // prove nothing about guard pages.
  ASSERT_TRUE(ppu_stack_guard_page(guard));
  file("g/f", "data");
  uint32_t fd, sfd;
  // Both descriptors are opened for reading and writing, so the buffer is what gets refused and
  // not the access mode.
  ASSERT_EQ(open("/dev_bdvd/f", 2, &fd), 0u);
  ASSERT_EQ(sys_open("/dev_bdvd/f", 2, &sfd), 0u);
  // One range starts on the guard page, the other starts 16 bytes below it, so that 48 of its 64
  // bytes lie on the page. The second catches a check that looks only at the first address.
  for (uint32_t buf : {guard, guard - 16}) {
    EXPECT_EQ(raw(cellFsRead, fd, buf, 64, kOut2), CELL_EFAULT);
    EXPECT_EQ(raw(cellFsWrite, fd, buf, 64, kOut2), CELL_EFAULT);
    EXPECT_EQ(sc(802, sfd, buf, 64, kOut2), CELL_EFAULT);
    EXPECT_EQ(sc(803, sfd, buf, 64, kOut2), CELL_EFAULT);
    tw_test_put_string(kPath, "g/f");
    EXPECT_EQ(cellFsUtilReadFile(kPath, buf, 64, kOut2, 0, 0, 0, 0), CELL_EFAULT);
  }
  // The refused writes must not have changed the file, not even by the 16 bytes that lay before
  // the guard page.
  EXPECT_EQ(read_file("g/f"), "data");
  EXPECT_EQ(tw_test_syscall(c_, 44, tid, kOut2), 0u);
}

namespace {
// What the last completion callback received. It is global because the hook is a plain function
// without a context argument, and a second completion overwrites the first.
struct aio_done {
  std::atomic<int> calls{0};
  uint64_t rec = 0, error = 0, id = 0, n = 0;
};
aio_done g_done;
// Takes the place of the guest's completion function: it checks the address passed to
// cellFsAioRead and keeps the four arguments. The counter is raised last, so whoever sees the new
// count also sees the fields that belong to it.
uint64_t record_completion(uint32_t opd, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t, uint64_t,
                           uint64_t, uint64_t) {
  EXPECT_EQ(opd, 0x00A03000u);
  g_done.rec = a0;
  g_done.error = a1;
  g_done.id = a2;
  g_done.n = a3;
  g_done.calls++;
  return 0;
}
}  // namespace

TEST_F(CellFs, aio_read_is_positioned_and_complete_before_it_returns) {
  file("g/f", "0123456789");
  uint32_t fd;
  ASSERT_EQ(open("/dev_bdvd/f", 0, &fd), 0u);
  EXPECT_EQ(read(fd, 2), "01");
  g_guest_call_hook = record_completion;
  const uint32_t rec = 0x00A04000;
  guest_fill(rec, 0, 40);
  // The request record holds the file number at 0, the 64-bit offset at 8, the buffer address at
  // 16 and the 64-bit size at 24. Offset 5 and size 3 on "0123456789" must give "567".
  guest_write32(rec, fd);
  guest_write64(rec + 8, 5);
  guest_write32(rec + 16, kBuf);
  guest_write64(rec + 24, 3);
  g_done.calls = 0;
  EXPECT_EQ(raw(cellFsAioRead, rec, kOut, 0x00A03000), 0u);
  EXPECT_EQ(guest_read32(kOut), 1u);
  // Nothing waits between the call and this check, so it holds only if the callback ran before
  // cellFsAioRead returned.
  ASSERT_EQ(g_done.calls.load(), 1);
  EXPECT_EQ(g_done.rec, rec);
  EXPECT_EQ(g_done.error, 0u);
  EXPECT_EQ(g_done.id, 1u);
  EXPECT_EQ(g_done.n, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_host_ptr(kBuf)), 3), "567");
  EXPECT_EQ(read(fd, 2), "23");  // the position others see did not move
  // A number that is not open: the completion gets the error and size 0.
  guest_write32(rec, 77);
  EXPECT_EQ(raw(cellFsAioRead, rec, kOut, 0x00A03000), 0u);
  // The failed request still gets the next id, and the call itself answers 0; the error reaches
  // the guest only through the completion.
  EXPECT_EQ(guest_read32(kOut), 2u);
  EXPECT_EQ(g_done.calls.load(), 2);
  EXPECT_EQ(g_done.error, CELL_ENOENT);
  EXPECT_EQ(g_done.n, 0u);
}

// One thread reads while another closes the same number. A read that is already running must
// finish on a live stream, and later ones must see the number as closed. Twenty rounds give the
// two sides different chances to overlap.
TEST_F(CellFs, a_close_racing_reads_frees_the_stream_after_them) {
  std::string body(1 << 16, 'q');
  file("g/f", body);
  for (int round = 0; round < 20; round++) {
    uint32_t fd;
    ASSERT_EQ(open("/dev_bdvd/f", 0, &fd), 0u);
    std::atomic<bool> started{false};
    // The reader has its own context and a buffer 0x20000 above kBuf. The file is 16 reads long,
    // so later reads meet its end, which counts as success; the one error accepted is CELL_EAGAIN,
    // once the number is closed.
    tw_guest_thread reader(100, [&](ppu_context* c) {
      for (int i = 0; i < 50; i++) {
        c->gpr[3] = fd;
        c->gpr[4] = kBuf + 0x20000;
        c->gpr[5] = 4096;
        c->gpr[6] = 0;
        cellFsRead(c);
        // Set before the result is looked at, so the waiting thread goes on even if the first read
        // fails.
        started = true;
        uint32_t r = uint32_t(c->gpr[3]);
        if (r != 0) {
          EXPECT_EQ(r, CELL_EAGAIN);
          break;
        }
      }
    });
    while (!started) {
    }
    raw(cellFsClose, fd);
    // Join before the next round: the next open would get the same number again, and a reader
    // still running would read from the new file. The lambda also refers to locals of this round.
    reader.join();
  }
}

TEST_F(CellFs, block_sizes_free_size_and_the_fstat_cap) {
  file("g/f", std::string(1000, 'x'));
  uint32_t fd;
  ASSERT_EQ(open("/dev_bdvd/f", 0, &fd), 0u);
  struct row {
    const char* value;
    // No variable gives 4096, a hexadecimal value is understood (0x2000 is 8192), and 0 falls back
    // to 4096 instead of reporting a block size of zero.
    uint64_t want;
  } rows[] = {{nullptr, 4096}, {"0x2000", 8192}, {"0", 4096}};
  for (const row& r : rows) {
    if (r.value) setenv("PS3_FS_BLOCK_SIZE", r.value, 1);
    // Values are cached after the first lookup, so a changed variable has no effect until the
    // cache is reset.
    env_cache_reset();
    EXPECT_EQ(raw(cellFsFGetBlockSize, fd, kOut, kOut + 8), 0u);
    EXPECT_EQ(guest_read64(kOut), r.want);
    EXPECT_EQ(guest_read64(kOut + 8), r.want);
  }
  EXPECT_EQ(raw(cellFsFGetBlockSize, 99, kOut, kOut + 8), CELL_EAGAIN);
  // Answers even with a null path. The block size is written as 32 bits here, but as 64 bits by
  // cellFsFGetBlockSize.
  EXPECT_EQ(raw(cellFsGetFreeSize, 0, kOut, kOut + 8), 0u);
  EXPECT_EQ(guest_read32(kOut), 4096u);
  EXPECT_EQ(guest_read64(kOut + 8), 0x800000u);
  // The cap lowers the size that fstat reports for the 1000-byte file: 100 gives 100 and 0x10
  // gives 16, while a negative value is ignored and leaves 1000.
  for (auto [cap, want] : {std::pair{"100", 100u}, {"-5", 1000u}, {"0x10", 16u}}) {
    setenv("FS_FSTAT_CAP", cap, 1);
    env_cache_reset();
    EXPECT_EQ(raw(cellFsFstat, fd, kOut), 0u);
    EXPECT_EQ(guest_read64(kOut + 36), want) << cap;
  }
}

TEST_F(CellFs, sdata_open_reads_only_files_and_refuses_directories) {
  file("g/s.sdat", "SCE\0rest");
  fs::create_directories(base_ / "g/dir");
  tw_test_put_string(kPath, "/dev_bdvd/s.sdat");
  EXPECT_EQ(raw(cellFsSdataOpen, kPath, 0, kOut), 0u);
  uint32_t fd = guest_read32(kOut);
  EXPECT_EQ(fd, 3u);
  EXPECT_EQ(read(fd, 3), "SCE");  // rewound after the magic
  tw_test_put_string(kPath, "/dev_bdvd/dir");
  // A directory gives the same answer as a missing file here, unlike cellFsOpen, which answers
  // CELL_EISDIR.
  EXPECT_EQ(raw(cellFsSdataOpen, kPath, 0, kOut), CELL_ENOENT);
  tw_test_put_string(kPath, "/dev_bdvd/missing");
  EXPECT_EQ(raw(cellFsSdataOpen, kPath, 0, kOut), CELL_ENOENT);
  EXPECT_EQ(raw(cellFsSdataOpenByFd, fd), CELL_ENOSYS);
}

// Names are compared with letters folded to upper case, and ties are broken by the raw bytes. So
// "ab" comes before "a_", because B (0x42) is below the underscore (0x5F); folding to lower case
// would turn them round. "AB", "aB" and "ab" fold alike and follow in byte order.
TEST_F(CellFs, listings_come_in_folded_byte_order) {
  const char* names[] = {"b", "A", "a_", "B2", "_x", "Zed", "zz", "ab", "AB", "0n", "~t", "[q", "aB"};
  for (const char* n : names) file(std::string("g/list/") + n);
  fs::create_directories(base_ / "g/list/Sub");
  std::string want;
  // The expected order comes from the host's own sort in the C locale, so no table has to be kept
  // by hand. The -a option adds "." and "..", which the guest listing must contain too.
  ASSERT_EQ(tw_test_run("ls -a " + quote((base_ / "g/list").string()) + " | LC_ALL=C sort -f", &want), 0);
  uint32_t d;
  ASSERT_EQ(opendir("/dev_bdvd/list", &d), 0u);
  std::string got;
  std::map<std::string, int> types;
  for (;;) {
    ASSERT_EQ(raw(cellFsReaddir, d, kBuf, kOut2), 0u);
    // The end of the listing is a success with count 0, not an error.
    if (guest_read64(kOut2) == 0) break;
    // The count is 258 for every entry, whatever the length of the name: a type byte, a length
    // byte and 256 bytes for the name.
    EXPECT_EQ(guest_read64(kOut2), 258u);
    std::string name = guest_read_string(kBuf + 2, 256);
    EXPECT_EQ(guest_read8(kBuf + 1), name.size());
    types[name] = guest_read8(kBuf);
    got += name + "\n";
  }
  EXPECT_EQ(got, want);
  // Type 1 marks a directory, 2 a regular file.
  EXPECT_EQ(types["Sub"], 1);
  EXPECT_EQ(types["."], 1);
  EXPECT_EQ(types[".."], 1);
  EXPECT_EQ(types["zz"], 2);
  // After the end it stays at the end.
  EXPECT_EQ(raw(cellFsReaddir, d, kBuf, kOut2), 0u);
  EXPECT_EQ(guest_read64(kOut2), 0u);
  raw(cellFsClosedir, d);
  // The sys_fs listing has the same order; its entries count name + 2 bytes.
  tw_test_put_string(kPath, "/dev_bdvd/list");
  setenv("PS3_VFS_ROOT", (base_ / "g").c_str(), 1);
  ASSERT_EQ(sc(lv2sc::sys_fs_opendir, kPath, kOut), 0u);
  uint32_t sd = guest_read32(kOut);
  // The first sys_fs directory gets 1, while cellFsOpendir takes its numbers from the file range
  // that starts at 3.
  EXPECT_EQ(sd, 1u);
  std::string sys_got;
  for (;;) {
    ASSERT_EQ(sc(lv2sc::sys_fs_readdir, sd, kBuf, kOut2), 0u);
    uint64_t n = guest_read64(kOut2);
    if (!n) break;
    std::string name = guest_read_string(kBuf + 2, 256);
    EXPECT_EQ(n, name.size() + 2);
    sys_got += name + "\n";
  }
  EXPECT_EQ(sys_got, want);
  EXPECT_EQ(sc(lv2sc::sys_fs_closedir, sd), 0u);
  EXPECT_EQ(sc(lv2sc::sys_fs_closedir, sd), CELL_EBADF);
}

// Reads 312-byte entries and compares them with the host's stat output. In an entry the mode is at
// 0, the three times at 12, 20 and 28, the size at 36, the block size at 44, the type at 52, the
// name at 54 and padding at 310.
TEST_F(CellFs, directory_entries_carry_the_host_status) {
  file("g/de/one", "1");
  file("g/de/three", "333");
  fs::create_directories(base_ / "g/de/two");
  fs::permissions(base_ / "g/de/three", fs::perms(0640));
  uint32_t d;
  ASSERT_EQ(opendir("/dev_bdvd/de", &d), 0u);
  // One byte short of an entry: the call succeeds with count 0 and must not use up an entry, as
  // the full listing below still begins with ".".
  EXPECT_EQ(raw(cellFsGetDirectoryEntries, d, kBuf, 311, kOut2), 0u);
  EXPECT_EQ(guest_read32(kOut2), 0u);
  std::vector<std::string> names;
  std::map<std::string, std::string> lines;
  for (;;) {
    // Filled with a pattern so that the zero padding checked below must have been written by the
    // call. 624 bytes hold two entries.
    guest_fill(kBuf, 0xEE, 624);
    ASSERT_EQ(raw(cellFsGetDirectoryEntries, d, kBuf, 624, kOut2), 0u);
    uint32_t n = guest_read32(kOut2);
    EXPECT_LE(n, 2u);
    if (!n) break;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t e = kBuf + i * 312;
      std::string name = guest_read_string(e + 54, 256);
      names.push_back(name);
      uint32_t mode = guest_read32(e);
      char line[128];
      // Same fields and order as stat_line: size, access, modification and change time, then the
      // permission bits in octal.
      std::snprintf(line, sizeof line, "%llu %llu %llu %llu %o\n", (unsigned long long)guest_read64(e + 36),
                    (unsigned long long)guest_read64(e + 12), (unsigned long long)guest_read64(e + 20),
                    (unsigned long long)guest_read64(e + 28), mode & 0777);
      lines[name] = line;
      // The type byte and the file type bits of the mode have to agree: 1 goes with 0x4000,
      // anything else with 0x8000.
      EXPECT_EQ(mode & 0xF000, guest_read8(e + 52) == 1 ? 0x4000u : 0x8000u);
      EXPECT_EQ(guest_read64(e + 44), 512u);
      EXPECT_EQ(guest_read16(e + 310), 0u);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "one", "three", "two"}));
  for (const char* n : {"one", "three", "two"}) EXPECT_EQ(lines[n], stat_line(std::string("g/de/") + n)) << n;
  EXPECT_EQ(lines["."], stat_line("g/de"));
  EXPECT_EQ(lines[".."], stat_line("g"));
  EXPECT_EQ(raw(cellFsGetDirectoryEntries, d, 0, 624, kOut2), CELL_EFAULT);
  // Only 256 bytes lie between 0xFFFFFF00 and the end of the space, so a 624-byte buffer would
  // wrap round.
  EXPECT_EQ(raw(cellFsGetDirectoryEntries, d, 0xFFFFFF00, 624, kOut2), CELL_EFAULT);
  raw(cellFsClosedir, d);
  file("g/plain");
  uint32_t fd;
  ASSERT_EQ(open("/dev_bdvd/plain", 0, &fd), 0u);
  // A file number handed to the directory calls is refused with a different code by each of the
  // two.
  EXPECT_EQ(raw(cellFsGetDirectoryEntries, fd, kBuf, 624, kOut2), CELL_EBADF);
  EXPECT_EQ(raw(cellFsReaddir, fd, kBuf, kOut2), CELL_EAGAIN);
  tw_test_put_string(kPath, "/dev_bdvd/nothing");
  EXPECT_EQ(raw(cellFsOpendir, kPath, kOut), CELL_ENOENT);
}

// The names are fixed at opendir, while an entry's status is looked up when it is asked for. A
// file removed in between has to cost one failed call and then be passed over, or a guest that
// retries would stay on it for good.
TEST_F(CellFs, directory_entries_go_on_after_an_entry_removed_since_opendir) {
  for (const char* n : {"a", "b", "c"}) file(std::string("g/gone/") + n);
  uint32_t d;
  ASSERT_EQ(opendir("/dev_bdvd/gone", &d), 0u);
  fs::remove(base_ / "g/gone/b");
  // One entry per call: ".", "..", "a", then "b" fails once and "c" follows.
  struct step {
    uint32_t rc, count;
    const char* name;
  } steps[] = {{0, 1, "."}, {0, 1, ".."}, {0, 1, "a"}, {CELL_ESTAT, 0, ""}, {0, 1, "c"}, {0, 0, ""}, {0, 0, ""}};
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    // Clear the last entry and mark the count before each call, so that neither an old name nor an
    // old count can satisfy the checks.
    guest_fill(kBuf, 0, 312);
    guest_write32(kOut2, 0xEEEEEEEE);
    EXPECT_EQ(raw(cellFsGetDirectoryEntries, d, kBuf, 312, kOut2), s.rc);
    EXPECT_EQ(guest_read32(kOut2), s.count);
    if (s.count) {
      EXPECT_EQ(guest_read_string(kBuf + 54, 256), s.name);
    }
  }
  raw(cellFsClosedir, d);
}

// Takes the path calls through one tree whose state carries over from step to step, so the order
// matters. kPath2 still names /dev_bdvd/other in the truncate steps and in the last rename.
TEST_F(CellFs, path_operations_stat_mkdir_rename_truncate_and_remove) {
  file("g/d/f", "12345");
  struct stat_row {
    const char* guest;
    uint32_t rc, mode;
    uint64_t size;
  } stats[] = {
      {"/dev_bdvd/d", 0, 0x41FF, 0},
      {"/dev_bdvd/d/", 0, 0x41FF, 0},
      {"/dev_bdvd/d/f", 0, 0x81B6, 5},
      {"/dev_bdvd/d/none", CELL_ENOENT, 0, 0},
  };
  for (const stat_row& r : stats) {
    tw_test_put_string(kPath, r.guest);
    // A trailing slash on a directory makes no difference. The reported modes are 0x41FF (octal
    // 40777) for directories and 0x81B6 (octal 100666) for files.
    ASSERT_EQ(raw(cellFsStat, kPath, kOut), r.rc) << r.guest;
    if (r.rc) continue;
    EXPECT_EQ(guest_read32(kOut), r.mode) << r.guest;
    if (r.size) { EXPECT_EQ(guest_read64(kOut + 36), r.size); }
    EXPECT_EQ(guest_read64(kOut + 12), 0u);
  }
  tw_test_put_string(kPath, "/dev_bdvd/m/n/o");
  // Missing parents are created as well, and asking again for an existing directory also answers
  // 0. sys_fs_mkdir does neither.
  EXPECT_EQ(raw(cellFsMkdir, kPath, 0777), 0u);
  EXPECT_TRUE(fs::is_directory(base_ / "g/m/n/o"));
  EXPECT_EQ(raw(cellFsMkdir, kPath, 0777), 0u);
  tw_test_put_string(kPath, "/dev_bdvd/d/f/under");
  EXPECT_EQ(raw(cellFsMkdir, kPath, 0777), 0u);  // FAIL, but answers 0
  // Rename creates the destination's parents and never replaces.
  tw_test_put_string(kPath, "/dev_bdvd/d/f");
  tw_test_put_string(kPath2, "/dev_bdvd/new/deep/g");
  EXPECT_EQ(cellFsRename(kPath, kPath2, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(read_file("g/new/deep/g"), "12345");
  file("g/other", "other");
  tw_test_put_string(kPath, "/dev_bdvd/new/deep/g");
  tw_test_put_string(kPath2, "/dev_bdvd/other");
  // The destination exists, so the rename is refused with CELL_ENOENT and both files must keep
  // their content.
  EXPECT_EQ(cellFsRename(kPath, kPath2, 0, 0, 0, 0, 0, 0), CELL_ENOENT);
  EXPECT_EQ(read_file("g/new/deep/g"), "12345");
  EXPECT_EQ(read_file("g/other"), "other");
  EXPECT_EQ(cellFsRename(0, kPath2, 0, 0, 0, 0, 0, 0), CELL_EFAULT);
  // Truncate by path.
  EXPECT_EQ(cellFsTruncate(kPath2, 2, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(read_file("g/other"), "ot");
  EXPECT_EQ(cellFsTruncate(kPath2, 4, 0, 0, 0, 0, 0, 0), 0u);
  // Growing a file fills the new part with zero bytes. The length is given explicitly, as the
  // expected string contains zeros.
  EXPECT_EQ(read_file("g/other"), std::string("ot\0\0", 4));
  tw_test_put_string(kPath, "/dev_bdvd/missing");
  EXPECT_EQ(cellFsTruncate(kPath, 0, 0, 0, 0, 0, 0, 0), CELL_ENOENT);
  EXPECT_EQ(cellFsTruncate(0, 0, 0, 0, 0, 0, 0, 0), CELL_EFAULT);
  // Removal is real, so a delete-then-rename replaces the file.
  tw_test_put_string(kPath, "/dev_bdvd/other");
  EXPECT_EQ(raw(cellFsUnlink, kPath), 0u);
  EXPECT_FALSE(fs::exists(base_ / "g/other"));
  tw_test_put_string(kPath, "/dev_bdvd/new/deep/g");
  EXPECT_EQ(cellFsRename(kPath, kPath2, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(read_file("g/other"), "12345");
  tw_test_put_string(kPath, "/dev_bdvd/m/n/o");
  EXPECT_EQ(raw(cellFsRmdir, kPath), 0u);
  EXPECT_FALSE(fs::exists(base_ / "g/m/n/o"));
  // Removing a directory that is already gone still answers 0.
  EXPECT_EQ(raw(cellFsRmdir, kPath), 0u);
}

// These calls work on host paths below the working directory. Absolute paths, the empty path and
// paths that climb out are refused. "work/x/../b" is accepted although work/x does not exist, so
// the dots are folded in the text and not left to the host, whose lookup would fail.
TEST_F(CellFs, util_rows_take_relative_host_paths_only) {
  fs::create_directories(base_ / "work");
  file("work/src", "copy me");
  guest_write_bytes(kBuf, "written", 7);
  struct row {
    const char* path;
    bool allowed;
  } rows[] = {{"work/a", true},          {"work/x/../b", true}, {"/etc/passwd", false},
              {"../outside", false},     {"work/../../o", false}, {"", false}};
  for (const row& r : rows) {
    tw_test_put_string(kPath, r.path);
    // Asked before the write, so the later answer shows what the write did. /etc/passwd exists on
    // the host, yet the guest is told that it does not.
    EXPECT_EQ(cellFsUtilExists(kPath, 0, 0, 0, 0, 0, 0, 0), 0u) << r.path;
    uint64_t w = cellFsUtilWriteFile(kPath, kBuf, 7, kOut2, 0, 0, 0, 0);
    EXPECT_EQ(w, r.allowed ? 0u : CELL_ESRCH) << r.path;
    EXPECT_EQ(cellFsUtilExists(kPath, 0, 0, 0, 0, 0, 0, 0), r.allowed ? 1u : 0u) << r.path;
    EXPECT_EQ(cellFsUtilGetFileSize(kPath, kOut2, 0, 0, 0, 0, 0, 0), r.allowed ? 0u : CELL_ENOENT) << r.path;
  }
  EXPECT_EQ(read_file("work/a"), "written");
  EXPECT_EQ(read_file("work/b"), "written");
  EXPECT_EQ(cellFsUtilExists(0, 0, 0, 0, 0, 0, 0, 0), 0u);
  tw_test_put_string(kPath, "work/src");
  tw_test_put_string(kPath2, "work/copied");
  EXPECT_EQ(cellFsUtilCopyFile(kPath, kPath2, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(read_file("work/copied"), "copy me");
  EXPECT_EQ(cellFsUtilReadFile(kPath2, kBuf, 4, kOut2, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read64(kOut2), 4u);
  tw_test_put_string(kPath, "work/made/two/three");
  EXPECT_EQ(cellFsUtilMkdirAll(kPath, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_TRUE(fs::is_directory(base_ / "work/made/two/three"));
  tw_test_put_string(kPath, "/tmp/tw_should_not_exist");
  // A path outside the root answers 0 but creates nothing, which is why the host is checked
  // afterwards.
  EXPECT_EQ(cellFsUtilMkdirAll(kPath, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_FALSE(fs::exists("/tmp/tw_should_not_exist"));
  EXPECT_EQ(cellFsUtilMkdirAll(0, 0, 0, 0, 0, 0, 0, 0), CELL_EINVAL);
}

// Opening the destination for writing empties it, so a copy onto itself would lose the data before
// reading it. The rows spell the same file in different ways; the last one is a real copy onto a
// longer file (22 bytes against 16), where a tail of old bytes would show.
TEST_F(CellFs, util_copy_onto_the_same_file_keeps_its_data) {
  fs::create_directories(base_ / "work");
  file("self.bin", "keep these bytes");
  file("work/other.bin", "old and longer content");
  struct row {
    const char *from, *to, *want_to;
  } rows[] = {{"self.bin", "./self.bin", "keep these bytes"},
              {"self.bin", "self.bin", "keep these bytes"},
              {"work/../self.bin", "self.bin", "keep these bytes"},
              {"self.bin", "work/other.bin", "keep these bytes"}};  // another file is replaced
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
    tw_test_put_string(kPath, r.from);
    tw_test_put_string(kPath2, r.to);
    EXPECT_EQ(cellFsUtilCopyFile(kPath, kPath2, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(read_file("self.bin"), "keep these bytes");
    EXPECT_EQ(read_file(std::string(r.to)), r.want_to);
  }
  // A hard link is the same file under another name.
  fs::create_hard_link(base_ / "self.bin", base_ / "work/link.bin");
  tw_test_put_string(kPath, "self.bin");
  tw_test_put_string(kPath2, "work/link.bin");
  EXPECT_EQ(cellFsUtilCopyFile(kPath, kPath2, 0, 0, 0, 0, 0, 0), 0u);
  // Comparing paths cannot reveal a hard link, since both names are fully resolved and still
  // differ. The copy has to recognise the file itself.
  EXPECT_EQ(read_file("self.bin"), "keep these bytes");
}

// Checks the function tables: each raw row's NID has to follow from its name, no NID may occur
// twice, and selected values are compared with constants so that an error in the hash itself would
// show.
TEST_F(CellFs, registration_rows_and_pinned_nids) {
  // The raw rows' NIDs that the platform's list gives.
  const std::map<std::string, uint32_t> pinned = {{"cellFsSdataOpen", 0xb1840b53}, {"cellFsAioInit", 0xdb869f20},
                                                  {"cellFsAioFinish", 0x9f951810}, {"cellFsAioRead", 0xc1c507e7},
                                                  {"cellFsAioCancel", 0x7f13fc8c}};
  // Collects the NIDs of raw and main rows together. emplace reports false for a key that is
  // already there, which turns a clash into a failure.
  std::map<uint32_t, const char*> seen;
  size_t rows = 0, pins = 0;
  for (const hle_group_row* r = hle_group_rows; r->name; r++) {
    if (std::strcmp(r->group, "cellfs") != 0) continue;
    rows++;
    ASSERT_NE(r->raw, nullptr) << r->name;
    EXPECT_EQ(r->nid, nid_from_name(r->name)) << r->name;
    if (auto it = pinned.find(r->name); it != pinned.end()) {
      EXPECT_EQ(r->nid, it->second) << r->name;
      pins++;
    }
    EXPECT_TRUE(seen.emplace(r->nid, r->name).second) << r->name;
  }
  EXPECT_EQ(rows, 27u);
  // Counting the matches makes sure that each pinned name was really met in the table; a missing
  // row would otherwise skip its check in silence.
  EXPECT_EQ(pins, pinned.size());
  // The main rows' NIDs as the platform lists them.
  struct main_row {
    const char* name;
    uint32_t nid;
  } mains[] = {{"cellFsFtruncate", 0x0e2939e5},    {"cellFsRename", 0xf12eecc8},
               {"cellFsTruncate", 0xc9dc3ac5},     {"cellFsUtilMkdirAll", 0xc253596e},
               {"cellFsUtilGetFileSize", 0x1d57e644}, {"cellFsUtilReadFile", 0xbe725260},
               {"cellFsUtilWriteFile", 0xf521499a}, {"cellFsUtilCopyFile", 0xe42eed32},
               {"cellFsUtilExists", 0xe7d28171}};
  for (const main_row& m : mains) {
    EXPECT_EQ(nid_from_name(m.name), m.nid) << m.name;
    EXPECT_TRUE(seen.emplace(m.nid, m.name).second) << m.name;
  }
  // The generated list holds exactly these nine as cellFs main rows (the library's
  // other 27 functions are raw rows only, so no NID has two rows).
  std::vector<std::string> generated;
  for (const hle_generated_row* r = hle_generated_rows; r->name; r++) {
    if (std::strncmp(r->name, "cellFs", 6) == 0) {
      generated.push_back(r->name);
      EXPECT_EQ(r->raw, 0) << r->name;
    }
    // Rows of other libraries must not reuse a NID collected above.
    if (std::strncmp(r->name, "cellFs", 6) != 0) { EXPECT_EQ(seen.count(r->nid), 0u) << r->name; }
  }
  EXPECT_EQ(generated.size(), std::size(mains));
}

// ---- sys_fs ----

TEST_F(CellFs, sys_fs_open_flags_choose_the_stream_mode) {
  struct row {
    uint32_t flags;
    const char* before;
    uint32_t rc;
    const char* write;
    const char* after;
  } rows[] = {
      {0x241, "hello", 0, "AB", "AB"},         // 0x200 decides: "wb"
      {0x1, nullptr, CELL_ENOENT, nullptr, nullptr},
      {0x100, nullptr, 0, nullptr, ""},        // created with "w+b"
      {0x1, "hello", 0, "AB", "ABllo"},        // "r+b"
      {0x2001, "hello", 0, "AB", "helloAB"},   // "ab"
      {0x2002, "hello", 0, "AB", "helloAB"},   // "a+b"
      {0x202, "hello", 0, "Z", "Z"},           // "w+b"
      {0x0, "hello", 0, "AB", "hello"},        // "rb": the write writes nothing
  };
  for (const row& r : rows) {
    fs::remove(base_ / "g/f.bin");
    if (r.before) file("g/f.bin", r.before);
    uint32_t fd;
    ASSERT_EQ(sys_open("/dev_bdvd/f.bin", r.flags, &fd), r.rc) << std::hex << r.flags;
    if (!r.rc) {
      EXPECT_EQ(fd, 3u);
      if (r.write) {
        guest_write_bytes(kBuf, r.write, strlen(r.write));
        // The result is expected to be 0 even in the read-only row, so only the file's content
        // shows that nothing was written.
        EXPECT_EQ(sc(lv2sc::sys_fs_write, fd, kBuf, strlen(r.write), kOut2), 0u);
      }
      EXPECT_EQ(sc(lv2sc::sys_fs_close, fd), 0u);
      EXPECT_EQ(sc(lv2sc::sys_fs_close, fd), CELL_EBADF);  // a double close
    }
    EXPECT_EQ(fs::exists(base_ / "g/f.bin"), r.after != nullptr) << std::hex << r.flags;
    if (r.after) { EXPECT_EQ(read_file("g/f.bin"), r.after) << std::hex << r.flags; }
  }
  fs::create_directories(base_ / "g/adir");
  uint32_t fd;
  for (uint32_t flags : {0x0u, 0x2u, 0x100u}) EXPECT_EQ(sys_open("/dev_bdvd/adir", flags, &fd), CELL_EISDIR);
  EXPECT_EQ(sc(lv2sc::sys_fs_open, 0, 0, kOut), CELL_EINVAL);
  // A directory named where the title file was meant.
  file("g/Titles/Titles_English.xml", "<titles/>");
  // The path ends in a directory, so by default it is refused. With MUNE_TITLEFIX set, the same
  // path opens Titles_English.xml inside it; the 9 bytes read are the length of "<titles/>".
  EXPECT_EQ(sys_open("/dev_bdvd/Titles/", 0, &fd), CELL_EISDIR);
  setenv("MUNE_TITLEFIX", "1", 1);
  env_cache_reset();
  ASSERT_EQ(sys_open("/dev_bdvd/Titles/", 0, &fd), 0u);
  EXPECT_EQ(sc(lv2sc::sys_fs_read, fd, kBuf, 64, kOut2), 0u);
  EXPECT_EQ(guest_read64(kOut2), 9u);
  EXPECT_EQ(sc(lv2sc::sys_fs_close, fd), 0u);
  // A write to a descriptor that is not open reports the whole count.
  EXPECT_EQ(sc(lv2sc::sys_fs_write, 1, kBuf, 17, kOut2), 0u);
  EXPECT_EQ(guest_read64(kOut2), 17u);
}

TEST_F(CellFs, sys_fs_read_seek_status_and_resize) {
  file("g/f", "0123456789");
  uint32_t fd;
  ASSERT_EQ(sys_open("/dev_bdvd/f", 2, &fd), 0u);
  guest_write_bytes(kBuf, "ab", 2);
  EXPECT_EQ(sc(lv2sc::sys_fs_write, fd, kBuf, 2, kOut2), 0u);
  EXPECT_EQ(sc(lv2sc::sys_fs_read, fd, kBuf, 3, kOut2), 0u);  // read after write, seek inserted
  EXPECT_EQ(guest_read64(kOut2), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_host_ptr(kBuf)), 3), "234");
  // An unknown whence is an error on an open file, whereas cellFsLseek seeks from the start. On a
  // number that is not open the same call answers 0 and position 0; the 55 written beforehand
  // proves that the position was stored.
  EXPECT_EQ(sc(lv2sc::sys_fs_lseek, fd, 0, 3, kOut2), CELL_EINVAL);
  guest_write64(kOut2, 55);
  EXPECT_EQ(sc(lv2sc::sys_fs_lseek, 99, 0, 3, kOut2), 0u);
  EXPECT_EQ(guest_read64(kOut2), 0u);
  EXPECT_EQ(sc(lv2sc::sys_fs_lseek, fd, uint64_t(-2), 2, kOut2), 0u);
  EXPECT_EQ(guest_read64(kOut2), 8u);
  EXPECT_EQ(sc(lv2sc::sys_fs_fstat, fd, kOut), 0u);
  // 0x81A4 is octal 100644, with a block size of 4096; cellFsFstat reports 0x81B6 and 512 for a
  // file.
  EXPECT_EQ(guest_read32(kOut), 0x81A4u);
  EXPECT_EQ(guest_read64(kOut + 36), 10u);
  EXPECT_EQ(guest_read64(kOut + 44), 4096u);
  EXPECT_EQ(sc(lv2sc::sys_fs_ftruncate, fd, 4), 0u);
  EXPECT_EQ(sc(lv2sc::sys_fs_ftruncate, 77, 4), CELL_EBADF);
  EXPECT_EQ(sc(lv2sc::sys_fs_read, 77, kBuf, 3, kOut2), CELL_EBADF);
  EXPECT_EQ(sc(lv2sc::sys_fs_fstat, 77, kOut), CELL_EBADF);
  EXPECT_EQ(sc(lv2sc::sys_fs_close, fd), 0u);
  EXPECT_EQ(read_file("g/f"), "ab23");
  // Stat of a directory: the host's times.
  fs::create_directories(base_ / "g/sd");
  tw_test_put_string(kPath, "/dev_bdvd/sd");
  EXPECT_EQ(sc(lv2sc::sys_fs_stat, kPath, kOut), 0u);
  EXPECT_EQ(guest_read32(kOut), 0x41E4u);
  EXPECT_EQ(guest_read64(kOut + 44), 4096u);
  char line[128];
  // The permissions are a literal 755 here, because the reported mode is 0x41E4 (octal 744) and
  // was checked on its own. The directory is then set to 755, so the comparison covers only the
  // size and the times.
  std::snprintf(line, sizeof line, "%llu %llu %llu %llu 755\n", (unsigned long long)guest_read64(kOut + 36),
                (unsigned long long)guest_read64(kOut + 12), (unsigned long long)guest_read64(kOut + 20),
                (unsigned long long)guest_read64(kOut + 28));
  fs::permissions(base_ / "g/sd", fs::perms(0755));
  EXPECT_EQ(line, stat_line("g/sd"));
  tw_test_put_string(kPath, "/dev_bdvd/nothing");
  EXPECT_EQ(sc(lv2sc::sys_fs_stat, kPath, kOut), CELL_ENOENT);
  EXPECT_EQ(sc(lv2sc::sys_fs_stat, 0, kOut), CELL_EINVAL);
}

// The system calls are stricter than the cellFs functions: mkdir needs the parent to exist and
// reports an existing directory, and removing something that is already gone is an error.
TEST_F(CellFs, sys_fs_path_calls_mkdir_rename_remove) {
  tw_test_put_string(kPath, "/dev_bdvd/nd");
  EXPECT_EQ(sc(lv2sc::sys_fs_mkdir, kPath, 0777), 0u);
  EXPECT_EQ(sc(lv2sc::sys_fs_mkdir, kPath, 0777), CELL_EEXIST);
  tw_test_put_string(kPath, "/dev_bdvd/no/such/parent");
  EXPECT_EQ(sc(lv2sc::sys_fs_mkdir, kPath, 0777), CELL_ENOENT);
  file("g/a", "A");
  file("g/b", "B");
  tw_test_put_string(kPath, "/dev_bdvd/a");
  tw_test_put_string(kPath2, "/dev_bdvd/b");
  EXPECT_EQ(sc(lv2sc::sys_fs_rename, kPath, kPath2), CELL_ENOENT);  // never replaces
  EXPECT_EQ(read_file("g/b"), "B");
  tw_test_put_string(kPath2, "/dev_bdvd/nd/a");
  EXPECT_EQ(sc(lv2sc::sys_fs_rename, kPath, kPath2), 0u);
  EXPECT_EQ(read_file("g/nd/a"), "A");
  tw_test_put_string(kPath, "/dev_bdvd/nd");
  EXPECT_EQ(sc(lv2sc::sys_fs_rmdir, kPath), CELL_ENOENT);  // not empty
  EXPECT_EQ(sc(lv2sc::sys_fs_unlink, kPath2), 0u);
  EXPECT_EQ(sc(lv2sc::sys_fs_unlink, kPath2), CELL_ENOENT);
  EXPECT_EQ(sc(lv2sc::sys_fs_rmdir, kPath), 0u);
  EXPECT_FALSE(fs::exists(base_ / "g/nd"));
  EXPECT_EQ(sc(lv2sc::sys_fs_rmdir, 0), CELL_EINVAL);
  EXPECT_EQ(sc(lv2sc::sys_fs_unlink, 0), CELL_EINVAL);
}

// ---- hostile guest paths against every entry point ----

class CellFsConfined : public CellFs, public ::testing::WithParamInterface<bool> {};

// Sends paths that try to leave the root to each entry point and compares a listing of a directory
// outside it before and after. Most results are ignored on purpose: some rows may validly succeed
// inside the root, and what counts is that nothing outside has changed.
TEST_P(CellFsConfined, no_entry_point_reaches_outside_its_root) {
  file("sentinel/secret", "secret");
  fs::create_directories(base_ / "sentinel/dir");
  file("g/PS3_GAME/USRDIR/victim", "v");
  // Three kinds of links inside the root that lead out of it: to a system directory, relative to
  // the sentinel, and absolute to the sentinel. Checking only the text of a path would miss them.
  fs::create_symlink("/etc", base_ / "g/etc_link");
  fs::create_symlink("../sentinel", base_ / "g/sent_link");
  fs::create_symlink(base_ / "sentinel", base_ / "g/sent_abs");
  // Point a second mount at the same tree, so that rows starting with /dev_hdd0 meet the same
  // links. The reset makes the new root take effect.
  setenv("PS3_HDD0_ROOT", (base_ / "g").c_str(), 1);
  vfs_reset_for_tests();
  host_fs_force_walk(GetParam());
  fs::current_path(base_ / "g");  // the cellFsUtil root: the sentinel lies outside it
  // Path, size, modification time and mode of everything in the sentinel directory, sorted because
  // find promises no order. A file added, removed, resized or rewritten changes the text.
  const std::string listing_cmd = "find " + quote((base_ / "sentinel").string()) + " -printf '%p %s %T@ %m\\n' | sort";
  std::string before, after;
  ASSERT_EQ(tw_test_run(listing_cmd, &before), 0);

  // Climbing with "..", backslashes, doubled slashes, paths through the links, and two lengths at
  // the edge: a path of 1024 characters in all (10 + 1014), and a single name of 256, one more
  // than the usual Linux limit of 255.
  const std::string rows[] = {
      "../x", "/dev_hdd0/../../x", "..\\..\\x", "//etc/passwd", "/dev_hdd0//etc/passwd", "USRDIR/../../x",
      "/dev_bdvd/PS3_GAME/USRDIR/../../../x", "/dev_bdvd/../sentinel/secret", "/dev_bdvd/" + std::string(1014, 'a'),
      "/dev_bdvd/" + std::string(256, 'n'), "/dev_bdvd/sent_link/secret", "/dev_bdvd/sent_abs/secret",
      "/dev_bdvd/sent_abs/dir/new", "/dev_bdvd/sent_link", "/dev_hdd0/sent_link/secret", "/dev_bdvd/etc_link/x",
      "../sentinel/secret", "../sentinel/dir",
  };
  const std::string victim = "/dev_bdvd/PS3_GAME/USRDIR/victim";
  for (const std::string& r : rows) {
    tw_test_put_string(kPath, r);
    // cellFs, files.
    for (uint32_t flags : {0x0u, 0x41u, 0x241u, 0x441u}) {
      uint32_t fd;
      if (open(r, flags, &fd) == 0) {
        // If an open does get out, the write makes it visible in the sentinel's size and time.
        write(fd, "owned");
        raw(cellFsClose, fd);
      }
    }
    tw_test_put_string(kPath, r);
    if (raw(cellFsSdataOpen, kPath, 0, kOut) == 0) raw(cellFsClose, guest_read32(kOut));
    // cellFs, directories and paths.
    if (raw(cellFsOpendir, kPath, kOut) == 0) raw(cellFsClosedir, guest_read32(kOut));
    raw(cellFsStat, kPath, kOut);
    raw(cellFsMkdir, kPath, 0777);
    raw(cellFsRmdir, kPath);
    tw_test_put_string(kPath2, victim);
    // Moves in both directions: the first could carry a file out of the root, the second could
    // bring an outside file in. Either would change the listing. The second also returns the
    // victim to its place when the first succeeded inside the root.
    cellFsRename(kPath2, kPath, 0, 0, 0, 0, 0, 0);
    cellFsRename(kPath, kPath2, 0, 0, 0, 0, 0, 0);
    cellFsTruncate(kPath, 0, 0, 0, 0, 0, 0, 0);
    raw(cellFsUnlink, kPath);
    guest_write_bytes(kBuf, "owned", 5);
    cellFsUtilMkdirAll(kPath, 0, 0, 0, 0, 0, 0, 0);
    cellFsUtilGetFileSize(kPath, kOut2, 0, 0, 0, 0, 0, 0);
    cellFsUtilReadFile(kPath, kBuf, 16, kOut2, 0, 0, 0, 0);
    cellFsUtilWriteFile(kPath, kBuf, 5, kOut2, 0, 0, 0, 0);
    cellFsUtilCopyFile(kPath2, kPath, 0, 0, 0, 0, 0, 0);
    cellFsUtilCopyFile(kPath, kPath2, 0, 0, 0, 0, 0, 0);
    cellFsUtilExists(kPath, 0, 0, 0, 0, 0, 0, 0);
    // sys_fs.
    for (uint32_t flags : {0x241u, 0x100u, 0x2000u}) {
      tw_test_put_string(kPath, r);
      if (sc(lv2sc::sys_fs_open, kPath, flags, kOut) == 0) {
        uint32_t fd = guest_read32(kOut);
        sc(lv2sc::sys_fs_write, fd, kBuf, 5, kOut2);
        sc(lv2sc::sys_fs_close, fd);
      }
    }
    tw_test_put_string(kPath, r);
    if (sc(lv2sc::sys_fs_opendir, kPath, kOut) == 0) sc(lv2sc::sys_fs_closedir, guest_read32(kOut));
    sc(lv2sc::sys_fs_stat, kPath, kOut);
    sc(lv2sc::sys_fs_mkdir, kPath, 0777);
    sc(lv2sc::sys_fs_rename, kPath2, kPath);
    sc(lv2sc::sys_fs_rename, kPath, kPath2);
    sc(lv2sc::sys_fs_rmdir, kPath);
    sc(lv2sc::sys_fs_unlink, kPath);
  }
  ASSERT_EQ(tw_test_run(listing_cmd, &after), 0);
  EXPECT_EQ(before, after);
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  // From the working directory g, "../x" would have landed here.
  EXPECT_FALSE(fs::exists(base_ / "x"));
  EXPECT_FALSE(fs::exists(base_ / "outside"));
}

// Names the two runs in the test output: "beneath" for false, "walk" for true.
INSTANTIATE_TEST_SUITE_P(Modes, CellFsConfined, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "walk" : "beneath"; });

}  // namespace
