// The sys_fs system calls: descriptors of their own (files 3-258, directories 1-64),
// host files reached through the sys_fs translation rules.
#include <algorithm>
#include <cstring>

#include "core/env.h"
#include "core/syscall.h"
#include "host/backtrace.h"
#include "host/time.h"
#include "system/cell_fs.h"
#include "system/system_services.h"

namespace {

// Presence switches, read once.
const env_cached_flag g_mune_fsdbg{"MUNE_FSDBG", 0};
const env_cached_flag g_mune_titlefix{"MUNE_TITLEFIX", 0};
const env_cached_flag g_mune_titleopen{"MUNE_TITLEOPEN", 0};

struct sysfs_file {
  std::unique_ptr<fs_stream> stream;
  std::string host;  // for reports
  uint32_t flags = 0;
};
// Each table's lock guards handing descriptors out and taking them back; users
// hold the shared pointer, so a close never frees a stream in use.
lv2_object_table<sysfs_file, 256, 3> g_files;
lv2_object_table<fs_dir, 64, 1> g_dirs;
// Numbers the reads of all threads for the trace. Relaxed order is enough, because no other data
// depends on the counter.
std::atomic<uint64_t> g_read_count{0};

// Gives the spacing of the read trace: unset means 0 and no trace, "50" reports every 50th read,
// and text that is no number or is below 1 falls back to 200.
env_cached<uint32_t> g_fstrace{[] {
  const char* v = env_str("PS3_FSTRACE");
  if (!v) return 0u;
  long n = std::strtol(v, nullptr, 10);
  return n < 1 ? 200u : uint32_t(n);
}};

// An early look only: the lock is released on return, so a free slot may be gone before insert
// runs and insert's result must still be checked.
template <typename Table>
bool has_free(Table& t) {
  std::lock_guard<std::mutex> g(t.lock);
  return std::any_of(std::begin(t.slots), std::end(t.slots), [](const auto& s) { return !s; });
}
// Returns the new descriptor, or 0 when the table is full; 0 is free for this because the tables
// number from 3 and from 1.
template <typename Table, typename T>
uint32_t insert(Table& t, std::shared_ptr<T> obj) {
  std::lock_guard<std::mutex> g(t.lock);
  return t.insert_locked(std::move(obj));
}

// Takes the low 32 bits, which suits addresses, descriptors and flags. Counts, file offsets and
// the addresses given to 64-bit fs_out calls are read from gpr directly.
uint32_t arg(ppu_context* c, int r) { return uint32_t(c->gpr[r]); }

struct sysfs_mode {
  unsigned host;
  const char* stream;
};
// Translates guest flags into host open bits and the matching C stream mode, which must agree with
// each other. 0x200 is tested first and wins over 0x2000: 0x202 gives read, write, create and
// truncate with "w+b". Without either flag nothing is created, and access 1 or 2 opens an existing
// file for both reading and writing with its contents kept.
sysfs_mode sysfs_open_mode(uint32_t flags) {
  uint32_t acc = flags & 3;
  const unsigned rw = host_open_read | host_open_write;
  if (flags & 0x200)
    return acc == 2 ? sysfs_mode{rw | host_open_create | host_open_truncate, "w+b"}
                    : sysfs_mode{host_open_write | host_open_create | host_open_truncate, "wb"};
  if (flags & 0x2000)
    return acc == 2 ? sysfs_mode{rw | host_open_create | host_open_append, "a+b"}
                    : sysfs_mode{host_open_write | host_open_create | host_open_append, "ab"};
  if (acc == 1 || acc == 2) return {rw, "r+b"};
  return {host_open_read, "rb"};
}

// The stream of an open, or null with *status telling why. A directory answers is_dir.
FILE* open_stream(const vfs_path& p, const sysfs_mode& m, host_fs_status* status) {
  host_fd fd;
  *status = vfs_open(p, m.host, &fd);
  if (*status != host_fs_status::ok) return nullptr;
  // Some hosts let a directory be opened for reading, so the kind is checked on the open handle
  // before a stream is made from it.
  host_stat st;
  if (host_file_stat(fd, &st) == host_fs_status::ok && st.kind == host_stat::dir) {
    *status = host_fs_status::is_dir;
    return nullptr;
  }
  FILE* f = host_file_stream(&fd, m.stream);
  if (!f) *status = host_fs_status::io;
  return f;
}

void title_open_report(ppu_context* c, const std::string& guest) {
  bool slash = !guest.empty() && guest.back() == '/';
  std::fprintf(stderr, "[TITLEOPEN] path='%s' (len=%zu, ends_slash=%d) guest_lr=0x%08X\n", guest.c_str(),
               guest.size(), slash ? 1 : 0, uint32_t(c->lr));
  std::fflush(stderr);
  void* ra[30];
  int n = host_backtrace(ra, 30);
  std::fprintf(stderr, "[TITLEOPEN-bt] rva:");
  // Return addresses are printed relative to the executable's base, so they stay comparable
  // between runs that load it at different places.
  uintptr_t base = host_executable_base();
  for (int i = 0; i < n; i++) std::fprintf(stderr, " %llX", (unsigned long long)(uintptr_t(ra[i]) - base));
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Translates the path, opens the host file, then puts the stream into the table and writes the
// descriptor to the guest. An open that fails with a directory at the path answers kFsEisdir, and
// other failed opens answer kFsEnoent; the host's own status appears only in the message.
uint64_t sys_fs_open(ppu_context* c) {
  uint32_t flags = arg(c, 4);
  if (!arg(c, 3) || !arg(c, 5)) return lv2_err(kFsEinval);
  vfs_path p;
  std::string guest;
  fs_guest_lookup(vfs_rules::sysfs, arg(c, 3), &p, &guest);
  if (g_mune_titleopen.get() && guest.find("Titles") != std::string::npos) title_open_report(c, guest);
  // A directory named where the title file was meant.
  if (g_mune_titlefix.get() && p.ok() && p.trailing && !p.names.empty() && p.names.back() == "Titles") {
    p = vfs_child(p, "Titles_English.xml");
    std::fprintf(stderr, "[TITLEFIX] redirected empty-filename title open -> %s\n", vfs_text(p).c_str());
    std::fflush(stderr);
  }
  std::string host = vfs_text(p);
  // Tested before the host is touched, so a full table does not leave behind a file that was just
  // created or truncated.
  if (!has_free(g_files)) return lv2_err(kFsEmfile);
  sysfs_mode m = sysfs_open_mode(flags);
  host_fs_status s;
  FILE* f = open_stream(p, m, &s);
  // Retried only while the host says the file is busy elsewhere: a missing file or a
  // refused permission will not change by waiting.
  if (!f && s == host_fs_status::busy && !(flags & (0x100 | 0x200 | 0x1))) {
    // Up to 3000 tries with a sleep of 1 ms each, so a file that stays busy holds the calling
    // thread for at least three seconds.
    for (int i = 0; i < 3000 && !f && s == host_fs_status::busy; i++) {
      host_sleep_ms(1);
      f = open_stream(p, m, &s);
    }
    if (f) std::fprintf(stderr, "[sys_fs] open recovered after retry: %s\n", host.c_str());
  }
  // Creation comes second so that an existing file is first opened with its contents kept. With
  // flags 0x102 and no such file, "r+b" fails and this "w+b" makes it.
  if (!f && s != host_fs_status::is_dir && (flags & 0x100))
    f = open_stream(p, {host_open_read | host_open_write | host_open_create | host_open_truncate, "w+b"}, &s);
  if (!f) {
    host_stat st;
    bool exists = vfs_stat(p, &st) == host_fs_status::ok;
    if (exists && st.kind == host_stat::dir) {
      std::fprintf(stderr, "[sys_fs] open -> EISDIR (directory): %s\n", host.c_str());
      return lv2_err(kFsEisdir);
    }
    std::fprintf(stderr, "[sys_fs] open FAILED: %s (errno=%d %s, exists=%d, size=%lld)\n", host.c_str(), int(s),
                 host_fs_status_text(s), exists ? 1 : 0, exists ? (long long)st.size : -1LL);
    return lv2_err(kFsEnoent);
  }
  std::fprintf(stderr, "[sys_fs] open OK: %s\n", host.c_str());
  auto file = std::make_shared<sysfs_file>();
  file->stream = std::make_unique<fs_stream>(f);
  file->host = host.substr(0, 511);
  file->flags = flags;
  uint32_t fd = insert(g_files, std::move(file));
  // Another thread may have taken the last slot since has_free looked.
  if (!fd) return lv2_err(kFsEmfile);
  fs_out<uint32_t>(arg(c, 5), fd);
  return 0;
}

// Reads at the stream's current position and reports the byte count through the address in gpr[6].
// A short count at the end of the file is still a success.
uint64_t sys_fs_read(ppu_context* c) {
  uint32_t fd = arg(c, 3), buf = arg(c, 4);
  uint64_t count = c->gpr[5];
  std::shared_ptr<sysfs_file> file = g_files.get(fd);
  if (!file) return lv2_err(kFsBadDescriptor);
  // The check gets count by address and may change it, so the messages below print gpr[5] as the
  // size asked for.
  if (!fs_guest_span(buf, &count)) return lv2_err(kFsEfault);
  // A C stream open for update needs a flush or a reposition between writing and reading, so the
  // switch has to come before the position is taken and the data is read.
  fs_stream_switch(file->stream.get(), kFsOpRead);
  FILE* f = file->stream->f;
  long long pos = ftello(f);
  uint64_t n = fs_stream_read(f, buf, count);
  // fetch_add gives the old value, so the first read is number 1; with a spacing of 200 the reads
  // 200, 400 and so on are printed.
  uint64_t ordinal = g_read_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (uint32_t every = g_fstrace.get(); every && ordinal % every == 0)
    std::fprintf(stderr, "[fs] n=%llu fd=%d off=%lld size=%llu -> %llu\n", (unsigned long long)ordinal, int(fd), pos,
                 (unsigned long long)c->gpr[5], (unsigned long long)n);
  fs_out<uint64_t>(c->gpr[6], n);
  if (g_mune_fsdbg.get()) {
    uint8_t h[4];
    // Bytes past the end of a short read are shown as 0 instead of what the guest buffer held
    // before.
    for (int i = 0; i < 4; i++) h[i] = uint64_t(i) < n ? guest_read8(buf + uint32_t(i)) : 0;
    std::fprintf(stderr, "[FSDBG] read fd=%d '%s' pos=%lld want=%llu got=%llu head=%02X%02X%02X%02X lr=0x%08X\n", int(fd),
                 file->host.c_str(), pos, (unsigned long long)c->gpr[5], (unsigned long long)n, h[0], h[1], h[2], h[3],
                 uint32_t(c->lr));
  }
  return 0;
}

uint64_t sys_fs_write(ppu_context* c) {
  uint32_t buf = arg(c, 4);
  uint64_t count = c->gpr[5];
  std::shared_ptr<sysfs_file> file = g_files.get(arg(c, 3));
  // An unknown descriptor is not an error here: the full count is reported as written and the call
  // succeeds.
  if (file) {
    if (!fs_guest_span(buf, &count)) return lv2_err(kFsEfault);
    fs_stream_switch(file->stream.get(), kFsOpWrite);
    count = fs_stream_write(file->stream->f, buf, count);
    // Pushes the data out of the stream buffer at once, so the host file and its size are up to
    // date for later calls.
    std::fflush(file->stream->f);
  }
  fs_out<uint64_t>(c->gpr[6], count);
  return 0;
}

// Takes a descriptor back; the object goes when its last user lets go.
template <typename Table>
uint64_t take_back(Table& t, uint32_t id) {
  std::unique_lock<std::mutex> g(t.lock);
  // The removed pointer lives past the unlock, so when it is the last one, the object is destroyed
  // without holding up other users of the table.
  auto gone = t.remove_locked(id);
  g.unlock();
  return gone ? 0 : lv2_err(kFsBadDescriptor);
}

uint64_t sys_fs_close(ppu_context* c) { return take_back(g_files, arg(c, 3)); }

uint64_t sys_fs_opendir(ppu_context* c) {
  if (!arg(c, 3) || !arg(c, 4)) return lv2_err(kFsEinval);
  vfs_path p;
  fs_guest_lookup(vfs_rules::sysfs, arg(c, 3), &p);
  if (!has_free(g_dirs)) return lv2_err(kFsEmfile);
  auto d = std::make_shared<fs_dir>();
  // The entries are collected here, once; sys_fs_readdir then steps through this list, so later
  // changes in the directory do not alter which names it returns.
  if (fs_open_listing(p, &d->dir, &d->entries) != host_fs_status::ok) return lv2_err(kFsEnoent);
  d->path = std::move(p);
  uint32_t id = insert(g_dirs, std::move(d));
  if (!id) return lv2_err(kFsEmfile);
  fs_out<uint32_t>(arg(c, 4), id);
  return 0;
}

uint64_t sys_fs_readdir(ppu_context* c) {
  std::shared_ptr<fs_dir> d = g_dirs.get(arg(c, 3));
  if (!d) return lv2_err(kFsBadDescriptor);
  std::string name;
  {
    // Covers reading and advancing the position together, so two threads sharing a descriptor do
    // not get the same entry.
    std::lock_guard<std::mutex> g(d->lock);
    if (d->next < d->entries.size()) name = d->entries[d->next++].name;
  }
  // The end of the list is a success with a length of 0.
  if (name.empty()) {
    fs_out<uint64_t>(c->gpr[5], 0);
    return 0;
  }
  size_t len = std::min<size_t>(name.size(), 255);
  // With a null address the entry is still used up and its length reported, but no record is
  // written.
  if (uint32_t ea = arg(c, 4)) {
    host_stat st;
    fs_put_dirent(ea, fs_entry_stat(*d, name, &st) == host_fs_status::ok && st.kind == host_stat::dir, name);
  }
  // The reported length is the name, cut to 255 bytes, plus 2: "abc" gives 5.
  fs_out<uint64_t>(c->gpr[5], len + 2);
  return 0;
}

uint64_t sys_fs_closedir(ppu_context* c) { return take_back(g_dirs, arg(c, 3)); }

// Only the times, the size and the choice between the two modes come from the host; the other
// values are fixed.
fs_stat_record sysfs_record(const host_stat& st) {
  bool is_dir = st.kind == host_stat::dir;
  return {uint32_t(is_dir ? 0x41E4 : 0x81A4), 0, 0, uint64_t(st.atime), uint64_t(st.mtime), uint64_t(st.ctime),
          st.size, 4096};
}

uint64_t sys_fs_stat(ppu_context* c) {
  if (!arg(c, 3) || !arg(c, 4)) return lv2_err(kFsEinval);
  vfs_path p;
  host_stat st;
  // A path that cannot be translated and a file that cannot be examined give the same answer.
  if (!fs_guest_lookup(vfs_rules::sysfs, arg(c, 3), &p) || vfs_stat(p, &st) != host_fs_status::ok)
    return lv2_err(kFsEnoent);
  fs_put_stat(arg(c, 4), sysfs_record(st));
  return 0;
}

uint64_t sys_fs_fstat(ppu_context* c) {
  std::shared_ptr<sysfs_file> file = g_files.get(arg(c, 3));
  host_stat st;
  // Asks the open stream instead of the stored path, so the answer concerns the file that was
  // opened even if its name has changed.
  if (!file || host_stream_stat(file->stream->f, &st) != host_fs_status::ok) return lv2_err(kFsBadDescriptor);
  fs_put_stat(arg(c, 4), sysfs_record(st));
  return 0;
}

uint64_t sys_fs_mkdir(ppu_context* c) {
  if (!arg(c, 3)) return lv2_err(kFsEinval);
  vfs_path p;
  if (!fs_guest_lookup(vfs_rules::sysfs, arg(c, 3), &p)) return lv2_err(kFsEnoent);
  host_fs_status s = vfs_mkdir(p);
  if (s == host_fs_status::ok) return 0;
  host_stat st;
  // kFsEexist is given only when a directory already has the name; a plain file there answers
  // kFsEnoent like the other failures.
  if (s == host_fs_status::exists && vfs_stat(p, &st) == host_fs_status::ok && st.kind == host_stat::dir)
    return lv2_err(kFsEexist);
  return lv2_err(kFsEnoent);
}

uint64_t sys_fs_rename(ppu_context* c) {
  if (!arg(c, 3) || !arg(c, 4)) return lv2_err(kFsEinval);
  vfs_path from, to;
  if (!fs_guest_lookup(vfs_rules::sysfs, arg(c, 3), &from) || !fs_guest_lookup(vfs_rules::sysfs, arg(c, 4), &to) ||
      vfs_rename(from, to) != host_fs_status::ok)
    return lv2_err(kFsEnoent);
  return 0;
}

// One body for removing files and directories. The host function is a template argument, so each
// instance keeps the plain signature that a table row needs.
template <host_fs_status (*Remove)(const vfs_path&)>
uint64_t sys_fs_remove(ppu_context* c) {
  if (!arg(c, 3)) return lv2_err(kFsEinval);
  vfs_path p;
  if (!fs_guest_lookup(vfs_rules::sysfs, arg(c, 3), &p) || Remove(p) != host_fs_status::ok) return lv2_err(kFsEnoent);
  return 0;
}

uint64_t sys_fs_lseek(ppu_context* c) {
  std::shared_ptr<sysfs_file> file = g_files.get(arg(c, 3));
  uint32_t whence = arg(c, 5);
  // An unknown descriptor reports position 0 and succeeds, while a known one with a whence above 2
  // is refused.
  if (!file) {
    fs_out<uint64_t>(c->gpr[6], 0);
    return 0;
  }
  if (whence > 2) return lv2_err(kFsEinval);
  FILE* f = file->stream->f;
  // The offset is taken as signed, so -16 with whence 2 lands 16 bytes before the end. If the seek
  // fails, ftello below reports the position that still holds.
  fseeko(f, int64_t(c->gpr[4]), whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET);
  long long pos = ftello(f);
  fs_out<uint64_t>(c->gpr[6], uint64_t(pos < 0 ? 0 : pos));
  return 0;
}

uint64_t sys_fs_resize(ppu_context* c) {
  std::shared_ptr<sysfs_file> file = g_files.get(arg(c, 3));
  if (!file) return lv2_err(kFsBadDescriptor);
  // Buffered bytes must go out before the size changes; written afterwards, they could make a
  // shortened file grow again.
  std::fflush(file->stream->f);
  return host_stream_resize(file->stream->f, c->gpr[4]) == host_fs_status::ok ? 0 : lv2_err(kFsEinval);
}

// Both tables start empty whenever the family is installed.
void sys_fs_reset() {
  g_files.clear();
  g_dirs.clear();
}

}  // namespace

// Pairs each system call with its handler. rmdir and unlink are the two instances of
// sys_fs_remove, and ftruncate is served by sys_fs_resize.
const lv2_syscall_row sys_fs_rows[] = {
    TW_LV2_ROW(sys_fs_open, sys_fs_open),
    TW_LV2_ROW(sys_fs_read, sys_fs_read),
    TW_LV2_ROW(sys_fs_write, sys_fs_write),
    TW_LV2_ROW(sys_fs_close, sys_fs_close),
    TW_LV2_ROW(sys_fs_opendir, sys_fs_opendir),
    TW_LV2_ROW(sys_fs_readdir, sys_fs_readdir),
    TW_LV2_ROW(sys_fs_closedir, sys_fs_closedir),
    TW_LV2_ROW(sys_fs_stat, sys_fs_stat),
    TW_LV2_ROW(sys_fs_fstat, sys_fs_fstat),
    TW_LV2_ROW(sys_fs_mkdir, sys_fs_mkdir),
    TW_LV2_ROW(sys_fs_rename, sys_fs_rename),
    TW_LV2_ROW(sys_fs_rmdir, sys_fs_remove<vfs_rmdir>),
    TW_LV2_ROW(sys_fs_unlink, sys_fs_remove<vfs_unlink>),
    TW_LV2_ROW(sys_fs_lseek, sys_fs_lseek),
    TW_LV2_ROW(sys_fs_ftruncate, sys_fs_resize),
};
const lv2_syscall_family sys_fs_family = lv2_family_of("file system", sys_fs_rows, sys_fs_reset);

void sys_fs_install(lv2_syscall_fn* table) { lv2_install_family(table, sys_fs_family); }
