// cellFs: the descriptor table that files and directories share, and what the
// file, directory and sys_fs handlers have in common (guest transfers, the status
// record, listing order). Handlers of the library are declared for its registration
// and for tests; the guest reaches them through hle_call.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "core/env.h"
#include "core/guest_mem.h"
#include "core/ppu_context.h"
#include "host/fs.h"
#include "kernel/object_table.h"
#include "system/vfs.h"

// Result codes of the file-system functions: the platform's codes of
// core/error_codes.h under the meaning the file system gives them.
constexpr uint32_t kFsOk = CELL_OK;
constexpr uint32_t kFsEbadf = CELL_EAGAIN;  // cellFs: no free number / number not open
constexpr uint32_t kFsEinval = CELL_EINVAL;
constexpr uint32_t kFsEnosys = CELL_ENOSYS;
constexpr uint32_t kFsEmfile = CELL_ENOMEM;
constexpr uint32_t kFsEio = CELL_ESRCH;
constexpr uint32_t kFsEnoent = CELL_ENOENT;
constexpr uint32_t kFsEfault = CELL_EFAULT;
constexpr uint32_t kFsEisdir = CELL_EISDIR;
constexpr uint32_t kFsEexist = CELL_EEXIST;
constexpr uint32_t kFsBadDescriptor = CELL_EBADF;
constexpr uint32_t kFsEstat = CELL_ESTAT;

// The last transfer on an open stream: a switch between reading and writing needs a
// seek in between on a buffered stream.
enum : uint8_t { kFsOpNone = 0, kFsOpRead = 1, kFsOpWrite = 2 };

// An open host file behind a buffered stream; closed when the last user lets go.
struct fs_stream {
  FILE* f = nullptr;
  std::atomic<uint8_t> last_op{kFsOpNone};
  explicit fs_stream(FILE* s) : f(s) {}
  ~fs_stream() {
    if (f) std::fclose(f);
  }
  fs_stream(const fs_stream&) = delete;
  fs_stream& operator=(const fs_stream&) = delete;
};

// An open directory: its handle (entry status is asked beneath it), the listing in
// the order the guest sees, and the read position.
struct fs_dir {
  host_fd dir;
  vfs_path path;
  std::vector<host_dirent> entries;
  std::mutex lock;  // the position
  size_t next = 0;
};

// One number of the cellFs table: a file or a directory.
struct fs_slot {
  std::unique_ptr<fs_stream> file;
  std::unique_ptr<fs_dir> dir;
  bool movie = false;  // the guest path named a ".usm" movie
  std::string path;    // the guest path given to the open (191 characters)
};

// Numbers 3-255. Handlers hold a slot's shared pointer while they use it, so a close
// racing a read frees the stream only after the read.
using fs_file_table_t = lv2_object_table<fs_slot, 253, 3>;
extern fs_file_table_t fs_file_table;
std::shared_ptr<fs_slot> fs_slot_of(uint64_t number);

// A guest transfer [buf, buf+count): count cut at the end of the guest space; false
// when the range lies on a guard page (or no guest space is reserved).
bool fs_guest_span(uint32_t buf, uint64_t* count);
// Reads up to count bytes of the stream straight into guest memory, committing only
// what the file still holds; breaks the reservations of the lines it wrote.
uint64_t fs_stream_read(FILE* f, uint32_t buf, uint64_t count);
uint64_t fs_stream_write(FILE* f, uint32_t buf, uint64_t count);
// The seek a buffered stream needs between a read and a write.
void fs_stream_switch(fs_stream* s, uint8_t op);

// The guest status record: 52 bytes, big-endian, fields packed in this order.
struct fs_stat_record {
  uint32_t mode, uid, gid;
  uint64_t atime, mtime, ctime, size, blksize;
};
constexpr size_t kFsStatBytes = 52;
void fs_stat_bytes(const fs_stat_record& r, uint8_t out[kFsStatBytes]);
bool fs_put_stat(uint32_t ea, const fs_stat_record& r);

// The guest path at ea looked up by rules; false (and *text empty) when the text is
// over 1023 bytes or unterminated. text receives the guest text when given.
bool fs_guest_lookup(vfs_rules rules, uint32_t ea, vfs_path* out, std::string* text = nullptr);

// The cellFsUtil paths: host text resolved beneath the working directory; absolute
// and escaping texts are refused.
vfs_path fs_util_path(uint32_t ea, std::string* text = nullptr);

// Every listing the guest sees: ".", "..", then the names by their upper-cased
// bytes (the original host's order), ties by the bytes themselves.
void fs_listing_order(std::vector<host_dirent>* list);
// The entry record of a directory read: type (1 directory, 2 other), name length
// (at most 255), the name and a zero byte.
void fs_put_dirent(uint32_t ea, bool is_dir, const std::string& name);
// Opens a directory for listing: its handle and its ordered entries.
host_fs_status fs_open_listing(const vfs_path& p, host_fd* dir, std::vector<host_dirent>* entries);
// The status of one listed entry, asked beneath the open directory ("." and ".."
// answer the directory's own, or its parent's, status).
host_fs_status fs_entry_stat(const fs_dir& d, const std::string& name, host_stat* out);

// PS3_FSLOG: the file system's debug lines.
extern const env_cached_flag g_fslog;

// Guest arguments.
inline uint32_t fs_arg32(const ppu_context* c, int r) { return uint32_t(c->gpr[r]); }
template <typename T>
inline void fs_out(uint64_t ea, T v) {
  guest_ptr<T>(ea).put(v);
}

// The raw handlers (cell_fs.cpp: files; cell_fs_dir.cpp: directories and paths).
void cellFsOpen(ppu_context* c);
void cellFsSdataOpen(ppu_context* c);
void cellFsClose(ppu_context* c);
void cellFsRead(ppu_context* c);
void cellFsWrite(ppu_context* c);
void cellFsLseek(ppu_context* c);
void cellFsFGetBlockSize(ppu_context* c);
void cellFsGetBlockSize(ppu_context* c);
void cellFsFstat(ppu_context* c);
void cellFsFsync(ppu_context* c);
void cellFsSdataOpenByFd(ppu_context* c);
void cellFsAllocateFileAreaWithoutZeroFill(ppu_context* c);
void cellFsAioInit(ppu_context* c);
void cellFsAioFinish(ppu_context* c);
void cellFsAioRead(ppu_context* c);
void cellFsAioCancel(ppu_context* c);
void cellFsStat(ppu_context* c);
void cellFsOpendir(ppu_context* c);
void cellFsGetDirectoryEntries(ppu_context* c);
void cellFsReaddir(ppu_context* c);
void cellFsClosedir(ppu_context* c);
void cellFsMkdir(ppu_context* c);
void cellFsRmdir(ppu_context* c);
void cellFsUnlink(ppu_context* c);
void cellFsGetFreeSize(ppu_context* c);
void cellFsChmod(ppu_context* c);
void cellFsUtime(ppu_context* c);

// The main-table handlers.
uint64_t cellFsFtruncate(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellFsRename(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellFsTruncate(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellFsUtilMkdirAll(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellFsUtilGetFileSize(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellFsUtilReadFile(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellFsUtilWriteFile(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellFsUtilCopyFile(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellFsUtilExists(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);


// Tests: empty both tables and forget the counters.
void cellfs_reset_for_tests();
