// cellFs: the shared descriptor table, the file operations (open, read, write,
// seek, status, flush, block sizes, the asynchronous read, truncation by number)
// and the registration of the library's rows.
#include "system/cell_fs.h"

#include <algorithm>
#include <cstring>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/guest_call.h"
#include "core/hle.h"
#include "core/report.h"
#include "diag/diag.h"
#include "host/backtrace.h"
#include "host/time.h"
#include "system/system_services.h"

// Serves the guest's file calls from host stdio streams held in a shared table of numbered slots.
// An open looks up the guest path, opens the host file, refuses directories, wraps the descriptor
// in a stream and publishes the slot; the number goes back through a guest pointer. Later calls
// turn that number into a shared reference, so a stream outlives a close made by another thread
// during a transfer. Reads and writes first cut the count to the guest address space, then settle
// the stream's direction, then move bytes straight between the stream and guest memory. Handlers
// take arguments from the context's registers and leave the status in r3, while byte counts,
// positions and sizes go to guest addresses. Environment switches mostly add reports, but a few
// change what the guest sees: the EOF rule, the fstat cap and the block size.
fs_file_table_t fs_file_table;
const env_cached_flag g_fslog{"PS3_FSLOG", 0};
void (*fs_open_hook)(const char*) = nullptr;

// The number is cut to its low 32 bits. The caller gets a reference of its own, so the slot stays
// valid after the table has dropped it.
std::shared_ptr<fs_slot> fs_slot_of(uint64_t number) { return fs_file_table.get(uint32_t(number)); }

// ---- shared helpers ----

bool fs_guest_span(uint32_t buf, uint64_t* count) {
  if (!vm_base) return false;
  // A vm_fast_limit of 0 means the whole 4 GiB space. With that top, a buffer at 0xFFFFF000 and a
  // count of 0x2000 are cut to 0x1000. A buffer at or past the top gets a count of 0, which is a
  // success that moves nothing.
  uint64_t top = vm_fast_limit ? vm_fast_limit : 0x100000000ull;
  *count = buf >= top ? 0 : std::min<uint64_t>(*count, top - buf);
  // A zero count passes without a range check, so an empty transfer succeeds whatever its buffer
  // address is.
  return *count == 0 || guest_range_ok(buf, *count);
}

// Reads in one go when the destination is already committed, otherwise in rounds that commit just
// what the file can fill. Answers the bytes read; an end of file, a host error or a failed commit
// shows as a short count.
uint64_t fs_stream_read(FILE* f, uint32_t buf, uint64_t count) {
  uint64_t done = 0;
  // A destination already in place takes the read as it is.
  if (guest_is_committed(buf, count) && guest_commit_range(buf, count)) {
    done = std::fread(guest_host_ptr(buf), 1, size_t(count), f);
    // Lowering count to what arrived ends the loop below before it starts, so a short read here is
    // final.
    count = done;
  }
  while (done < count) {
    // Only what the file still holds is committed: a count far past the end of the
    // file commits nothing beyond it.
    host_stat st;
    // The position is asked again in each round because the previous fread moved it.
    long long pos = ftello(f);
    if (pos < 0 || host_stream_stat(f, &st) != host_fs_status::ok) break;
    // A position past the end gives 0 instead of wrapping around: size 100 at position 150 leaves
    // nothing, and the loop stops.
    uint64_t left = st.size > uint64_t(pos) ? st.size - uint64_t(pos) : 0;
    uint64_t n = std::min(count - done, left);
    if (!n) break;
    if (!guest_commit_range(buf + uint32_t(done), n)) break;
    size_t got = std::fread(guest_host_ptr(buf + uint32_t(done)), 1, size_t(n), f);
    done += got;
    if (got < n) break;
  }
  // Reported once for the whole filled part, also when the read stopped early; bytes beyond done
  // were not filled and are left out.
  guest_notify_written(buf, size_t(done));
  return done;
}

uint64_t fs_stream_write(FILE* f, uint32_t buf, uint64_t count) {
  constexpr uint64_t kChunk = 1 << 20;
  uint64_t done = 0;
  while (done < count) {
    uint64_t n = std::min(count - done, kChunk);
    // A host write reads guest pages directly: commit them first.
    if (!guest_commit_range(buf + uint32_t(done), n)) break;
    size_t put = std::fwrite(guest_host_ptr(buf + uint32_t(done)), 1, size_t(n), f);
    done += put;
    if (put < n) break;
  }
  return done;
}

// C streams open for update need a positioning call between a read and a write. Seeking 0 bytes
// from the current position satisfies that without moving. Call this before each transfer; the
// first operation on a stream, or a repeat of the same kind, needs no seek.
void fs_stream_switch(fs_stream* s, uint8_t op) {
  uint8_t was = s->last_op.exchange(op, std::memory_order_relaxed);
  if (was != kFsOpNone && was != op) fseeko(s->f, 0, SEEK_CUR);
}

// Lays the record out as packed big-endian fields: the 8-byte times start at offset 12 with no
// padding after the group id, and the last field ends at byte 52. The offsets are guest layout and
// must not follow the host struct.
void fs_stat_bytes(const fs_stat_record& r, uint8_t out[kFsStatBytes]) {
  auto put = [&](size_t at, uint64_t v, int width) {
    // The highest byte goes first: 0x81B6 at width 4 is shifted by 24, 16, 8 and 0 and gives 00 00
    // 81 B6.
    for (int i = 0; i < width; i++) out[at + size_t(i)] = uint8_t(v >> (8 * (width - 1 - i)));
  };
  put(0, r.mode, 4);
  put(4, r.uid, 4);
  put(8, r.gid, 4);
  put(12, r.atime, 8);
  put(20, r.mtime, 8);
  put(28, r.ctime, 8);
  put(36, r.size, 8);
  put(44, r.blksize, 8);
}

bool fs_put_stat(uint32_t ea, const fs_stat_record& r) {
  // A null address means the caller wants no record, which counts as success.
  if (!ea) return true;
  if (!guest_range_ok(ea, kFsStatBytes)) return false;
  uint8_t b[kFsStatBytes];
  fs_stat_bytes(r, b);
  return guest_write_bytes(ea, b, sizeof b);
}

// Reads the guest path and resolves it under the given rules. On a null or unreadable address it
// answers false and leaves *out and *text empty, so callers may still print both.
bool fs_guest_lookup(vfs_rules rules, uint32_t ea, vfs_path* out, std::string* text) {
  std::string g;
  if (!ea || !vfs_read_guest_path(ea, &g)) {
    if (text) text->clear();
    *out = vfs_path{};
    return false;
  }
  *out = vfs_lookup(rules, g.c_str());
  if (text) *text = std::move(g);
  return true;
}

// ---- the file operations ----

namespace {

// Presence switches, read once.
const env_cached_flag g_fs_caller{"FS_CALLER", 0};
const env_cached_flag g_fs_fstat_cap{"FS_FSTAT_CAP", 0};
const env_cached_flag g_fs_read_all{"FS_READ_ALL", 0};
const env_cached_flag g_fs_read_path{"FS_READ_PATH", 0};
const env_cached_flag g_fslog_bt{"PS3_FSLOG_BT", 0};
// The same variable is used twice: its presence turns the read traces on here, and g_reads_fd
// parses its value as the one descriptor to trace.
const env_cached_flag g_fslog_reads{"PS3_FSLOG_READS", 0};
const env_cached_flag g_fslog_toc{"PS3_FSLOG_TOC", 0};

// Counters for the read reports, shared by all guest threads without a lock. The per-descriptor
// arrays cover numbers 0 to 63; reads on higher numbers still count in total.
struct read_stats {
  std::atomic<uint32_t> logged{0};
  std::atomic<uint32_t> reads[64];
  std::atomic<uint64_t> bytes[64];
  std::atomic<uint64_t> total{0};
  std::atomic<uint32_t> fslog_reads{0}, fslog_fstats{0}, null_buf{0};
};
read_stats g_reads;
std::atomic<uint32_t> g_aio_next{1};
report_cap g_open_by_fd_cap{4};

void caller_text(char* out, unsigned size) { symbolize_host_pc(out, size); }

// PS3_FSLOG_EOF: "fd[,size]".
struct eof_rule {
  // -1 switches the rule off. A size of 0 also means no limit, because cellFsRead asks for a size
  // above 0.
  long fd = -1;
  long long size = 0;
};
// "5,4096" gives fd 5 and size 4096, and "5" alone gives fd 5 with no limit. Text that does not
// start with a number leaves the rule off.
eof_rule read_eof_rule() {
  eof_rule r;
  if (const char* v = env_str("PS3_FSLOG_EOF")) {
    char* end = nullptr;
    r.fd = std::strtol(v, &end, 10);
    if (end == v) r.fd = -1;
    else if (*end == ',') r.size = std::strtoll(end + 1, nullptr, 10);
  }
  return r;
}
env_cached<eof_rule> g_eof_rule{read_eof_rule};
std::atomic<bool> g_eof_said{false};
env_cached<long> g_reads_fd{[] {
  const char* v = env_str("PS3_FSLOG_READS");
  return v ? std::strtol(v, nullptr, 10) : -1L;
}};
env_cached<uint32_t> g_block_size{[] {
  // An unset variable and an explicit 0 both give 4096, so the guest is not told a block size of
  // 0.
  uint32_t v = uint32_t(env_c_number("PS3_FS_BLOCK_SIZE", 0));
  return v ? v : 4096u;
}};

// Bytes past n are shown as 0 and not read from the guest, so a read of 0 bytes into a null buffer
// touches no memory.
void head_bytes(uint32_t buf, uint64_t n, uint8_t out[4]) {
  for (int i = 0; i < 4; i++) out[i] = uint64_t(i) < n ? guest_read8(buf + uint32_t(i)) : 0;
}

// Runs after the transfer. asked is the guest's count, cut the count after fs_guest_span and n
// what arrived; pos is the position before the read, or -1 when cellFsRead did not ask for it.
void log_read(ppu_context* c, uint32_t fd, const fs_slot& slot, uint32_t buf, uint64_t asked, uint64_t cut,
              long long pos, uint64_t n, FILE* f) {
  uint8_t h[4];
  head_bytes(buf, n, h);
  // fetch_add answers the old value, so n is added again to show the total including this read.
  uint64_t total = g_reads.total.fetch_add(n, std::memory_order_relaxed) + n;
  bool first = false;
  if (fd < 64) {
    first = g_reads.reads[fd].fetch_add(1, std::memory_order_relaxed) == 0;
    g_reads.bytes[fd].fetch_add(n, std::memory_order_relaxed);
  }
  bool log = false;
  // The first 50 reads are printed. After that a line appears for the first read on a descriptor
  // below 64, or for each read when FS_READ_ALL is set.
  if (g_reads.logged.load(std::memory_order_relaxed) < 50) {
    g_reads.logged.fetch_add(1, std::memory_order_relaxed);
    log = true;
  } else if (first || g_fs_read_all.get()) {
    log = true;
  }
  if (log)
    std::fprintf(stderr, "[fs] read fd=%d nbytes=%llu -> %llu (magic=%02X%02X%02X%02X, total=%llu)%s\n", int(fd),
                 (unsigned long long)asked, (unsigned long long)n, h[0], h[1], h[2], h[3], (unsigned long long)total,
                 first ? "  <= FIRST READ ON THIS FD" : "");
  if (g_fs_read_path.get() && fd < 64 && !slot.path.empty()) std::fprintf(stderr, "        from %s\n", slot.path.c_str());
  if (g_fslog_reads.get()) {
    if (slot.movie)
      std::fprintf(stderr, "[USMRD] READ usm fd=%d nbytes=%llu -> %llu magic=%02X%02X%02X%02X pos=%lld lr=0x%08X\n",
                   int(fd), (unsigned long long)asked, (unsigned long long)n, h[0], h[1], h[2], h[3], pos,
                   uint32_t(c->lr));
    if (g_reads_fd.get() == long(fd))
      std::fprintf(stderr, "[fsread] fd=%d want=%llu got=%llu pos=%lld\n", int(fd), (unsigned long long)asked,
                   (unsigned long long)n, pos);
  }
  if (g_fslog.get()) {
    if (g_reads.fslog_reads.fetch_add(1, std::memory_order_relaxed) < 20)
      std::fprintf(stderr, "[FSDBG] fd=%d raw_nbytes=0x%llX clamped=0x%llX buf=0x%08X fpos_before=%lld n=%llu eof=%d err=%d\n",
                   int(fd), (unsigned long long)asked, (unsigned long long)cut, buf, pos, (unsigned long long)n,
                   std::feof(f) ? 1 : 0, std::ferror(f) ? 1 : 0);
    // The counter comes last in the condition, so it counts matching reads alone and the first two
    // of them get a backtrace.
    if (buf == 0 && asked >= 65537 && g_reads.null_buf.fetch_add(1, std::memory_order_relaxed) < 2) {
      void* ra[16];
      int k = host_backtrace(ra, 16);
      std::fprintf(stderr, "[FSBT] null-buf read caller rvas:");
      for (int i = 0; i < k; i++) std::fprintf(stderr, " %llX", (unsigned long long)host_module_offset(ra[i]));
      std::fputc('\n', stderr);
    }
  }
  // Chosen by size alone: a read of 50000 bytes or more from any file prints this trace.
  if (g_fslog_toc.get() && n >= 50000) {
    std::fprintf(stderr, "[TOC] data.toc read into buf=0x%08X n=%llu; lr=0x%08llX; guest-stack RAs:\n", buf,
                 (unsigned long long)n, (unsigned long long)uint32_t(c->lr));
    uint32_t sp = uint32_t(c->gpr[1]);
    for (uint32_t off = 0; off < 512; off += 4) {
      if (!guest_range_ok(sp + off, 4)) break;
      uint32_t w = guest_read32(sp + off);
      // A guess by value: stack words inside this range are printed as return addresses, so
      // ordinary data that falls in the range shows up too.
      if (w >= 0x00010000 && w <= 0x005FFFFF) std::fprintf(stderr, "[TOC]   ra 0x%08X (@sp+0x%X)\n", w, off);
    }
  }
}

// The configuration-write trace of a write.
void config_write_trace(ppu_context* c, uint32_t buf, uint64_t count) {
  if (!g_fslog_bt.get() || count < 1 || count > 4095 || !buf) return;
  size_t n = size_t(std::min<uint64_t>(count, 255));
  if (!guest_range_ok(buf, n)) return;
  std::string t(reinterpret_cast<const char*>(guest_host_ptr(buf)), n);
  // Cuts the text at its first zero byte, so a keyword behind one is not matched.
  t = t.c_str();
  static const char* keys[] = {"config", "Config", "Mystery", "downsample", "RenderTarget"};
  if (std::none_of(std::begin(keys), std::end(keys), [&](const char* k) { return t.find(k) != std::string::npos; }))
    return;
  uint32_t sp = uint32_t(c->gpr[1]);
  std::fprintf(stderr, "[cfgbt] write \"%.60s\" lr=0x%08X sp=0x%08X\n", t.c_str(), uint32_t(c->lr), sp);
  if (sp >= 1 && sp <= 0x0FFFFFFF) {
    uint32_t cur = sp;
    for (int i = 0; i < 24 && guest_range_ok(cur, 4); i++) {
      uint32_t next = guest_read32(cur);
      // Each frame must lie above the one before, so a damaged chain cannot loop; the walk also
      // ends after 24 frames.
      if (next <= cur || next > 0x0FFFFFFF || !guest_range_ok(next + 16, 4)) break;
      std::fprintf(stderr, "[cfgbt]   #%d lr=0x%08X\n", i, guest_read32(next + 16));
      cur = next;
    }
  }
  std::fflush(stderr);
}

// Access mode, create, truncate and append of cellFs open flags.
struct open_mode {
  unsigned host;
  const char* stream;
};
// Turns guest flags into host open flags and the matching stdio mode. 0x42 is access 2 with
// create: read, write and create, "rb+". 0x441 is access 1 with create and append: write, create
// and append, "ab". Access 0 and 3 both read.
open_mode cellfs_open_mode(uint32_t flags) {
  uint32_t acc = flags & 3;
  unsigned h = acc == 1 ? host_open_write : acc == 2 ? host_open_read | host_open_write : host_open_read;
  if (flags & 0x40) h |= host_open_create;
  if (flags & 0x200) h |= host_open_truncate;
  bool append = flags & 0x400;
  if (append) h |= host_open_append;
  const char* m = acc == 2 ? (append ? "ab+" : "rb+") : acc == 1 ? (append ? "ab" : "wb") : "rb";
  return {h, m};
}

// Publishes a slot under the lowest free number; 0 when none is free.
uint32_t publish(std::shared_ptr<fs_slot> slot) {
  std::lock_guard<std::mutex> g(fs_file_table.lock);
  return fs_file_table.insert_locked(std::move(slot));
}

// The open file that r3 numbers: null with r3 set when it is not one.
std::shared_ptr<fs_slot> file_slot(ppu_context* c) {
  std::shared_ptr<fs_slot> slot = fs_slot_of(fs_arg32(c, 3));
  // A slot without a file stream is refused like an unused number, so callers can use slot->file
  // unchecked.
  if (slot && slot->file) return slot;
  c->gpr[3] = kFsEbadf;
  return nullptr;
}

// The open file of a transfer (r3 number, r4 buffer): null with r3 set when the
// number is not open or the range lies on a guard page; *count cut to the space.
std::shared_ptr<fs_slot> transfer_slot(ppu_context* c, uint64_t* count) {
  // The number is checked before the buffer, so a call with both wrong answers kFsEbadf.
  std::shared_ptr<fs_slot> slot = file_slot(c);
  if (!slot) return nullptr;
  if (!fs_guest_span(fs_arg32(c, 4), count)) {
    c->gpr[3] = kFsEfault;
    return nullptr;
  }
  return slot;
}

}  // namespace

// Takes the path in r3, the flags in r4 and the address for the new number in r5. That address is
// written after the slot is published, so a failed open leaves it untouched.
void cellFsOpen(ppu_context* c) {
  uint32_t flags = fs_arg32(c, 4);
  vfs_path p;
  std::string guest;
  bool fits = fs_guest_lookup(vfs_rules::cellfs, fs_arg32(c, 3), &p, &guest);
  std::string host = vfs_text(p);
  auto fail = [&] {
    std::fprintf(stderr, "[fs] open FAIL '%s' -> '%s' (flags=0x%X)\n", guest.c_str(), host.c_str(), flags);
    c->gpr[3] = kFsEnoent;
  };
  if (!fits) return fail();
  open_mode m = cellfs_open_mode(flags);
  host_fd fd;
  host_fs_status s = vfs_open(p, m.host, &fd);
  host_stat st;
  // A directory can show itself in two ways: the open reports it, or the open succeeds and the
  // stat reveals it. Both answer kFsEisdir; other open failures become kFsEnoent.
  if (s == host_fs_status::is_dir || (s == host_fs_status::ok && host_file_stat(fd, &st) == host_fs_status::ok &&
                                      st.kind == host_stat::dir)) {
    c->gpr[3] = kFsEisdir;
    return;
  }
  if (s != host_fs_status::ok) return fail();
  FILE* f = host_file_stream(&fd, m.stream);
  if (!f) {
    c->gpr[3] = kFsEbadf;
    return;
  }
  auto slot = std::make_shared<fs_slot>();
  slot->file = std::make_unique<fs_stream>(f);
  slot->movie = guest.find(".usm") != std::string::npos;
  // The first 191 bytes of the guest path are kept for the read reports and for the path filter of
  // the fstat cap.
  slot->path = guest.substr(0, 191);
  uint32_t number = publish(slot);
  // With the table full, the slot is released on return and its stream goes with it.
  if (!number) {
    c->gpr[3] = kFsEbadf;
    return;
  }
  fs_out<uint32_t>(c->gpr[5], number);
  if (fs_open_hook) fs_open_hook(guest.c_str());
  if (g_fs_caller.get()) {
    char who[256];
    caller_text(who, sizeof who);
    std::fprintf(stderr, "[fs] open '%s' -> fd %d  (opened by %s)\n", guest.c_str(), int(number), who);
    const char* stack = env_str("FS_STACK");
    if (stack && *stack && guest.find(stack) != std::string::npos) host_backtrace_dump("fs-open");
  } else {
    std::fprintf(stderr, "[fs] open '%s' -> fd %d  t=%.3f tid=%llu\n", guest.c_str(), int(number),
                 double(host_clock_us()) / 1000000.0, (unsigned long long)c->tid);
  }
  if (g_fslog_bt.get() && slot->movie) {
    std::fprintf(stderr, "[USMBT] open '%s' -> fd %d\n", guest.c_str(), int(number));
    std::fflush(stderr);
    host_backtrace_dump("usm-open");
  }
  c->gpr[3] = kFsOk;
}

// Opens for reading and serves the file's bytes as they are stored. Unlike cellFsOpen, a directory
// answers kFsEnoent here.
void cellFsSdataOpen(ppu_context* c) {
  vfs_path p;
  std::string guest;
  bool fits = fs_guest_lookup(vfs_rules::cellfs, fs_arg32(c, 3), &p, &guest);
  std::string host = vfs_text(p);
  host_fd fd;
  host_stat st;
  // A read-only open of a directory succeeds here, unlike on the original host.
  if (!fits || vfs_open(p, host_open_read, &fd) != host_fs_status::ok ||
      host_file_stat(fd, &st) != host_fs_status::ok || st.kind == host_stat::dir) {
    std::fprintf(stderr, "[fs] SdataOpen FAIL '%s' -> '%s'\n", guest.c_str(), host.c_str());
    c->gpr[3] = kFsEnoent;
    return;
  }
  FILE* f = host_file_stream(&fd, "rb");
  if (!f) {
    c->gpr[3] = kFsEbadf;
    return;
  }
  unsigned char magic[4] = {0, 0, 0, 0};
  size_t got = std::fread(magic, 1, 4, f);
  // The magic was read for the log line alone; going back makes the guest's first read start at
  // byte 0.
  std::rewind(f);
  // The path and movie mark are left unset, so the movie traces and a path-filtered fstat cap do
  // not apply to these files.
  auto slot = std::make_shared<fs_slot>();
  slot->file = std::make_unique<fs_stream>(f);
  uint32_t number = publish(slot);
  if (!number) {
    c->gpr[3] = kFsEbadf;
    return;
  }
  fs_out<uint32_t>(c->gpr[5], number);
  char m[4];
  // Zero bytes, and places a file shorter than four bytes does not fill, are printed as '?'.
  for (size_t i = 0; i < 4; i++) m[i] = i < got && magic[i] ? char(magic[i]) : '?';
  std::fprintf(stderr, "[fs] SdataOpen '%s' -> fd %d (magic %c%c%c%c)\n", guest.c_str(), int(number), m[0], m[1], m[2],
               m[3]);
  c->gpr[3] = kFsOk;
}

void cellFsClose(ppu_context* c) {
  uint32_t fd = fs_arg32(c, 3);
  if (g_fs_caller.get()) {
    char who[256];
    caller_text(who, sizeof who);
    std::fprintf(stderr, "[fs] close fd=%d  (by %s)\n", int(fd), who);
  }
  // Declared outside the locked block so that the last reference, and with it the host close, is
  // dropped after the table lock is released.
  std::shared_ptr<fs_slot> gone;
  {
    // Lookup and removal share one hold of the lock, so the number cannot be given to another file
    // in between. A number that is not an open file removes nothing and the call still answers
    // kFsOk.
    std::lock_guard<std::mutex> g(fs_file_table.lock);
    std::shared_ptr<fs_slot> s = fs_file_table.get_locked(fd);
    if (s && s->file) gone = fs_file_table.remove_locked(fd);
  }
  if (gone && gone->movie && g_fslog_reads.get()) std::fprintf(stderr, "[USMRD] CLOSE usm fd=%d\n", int(fd));
  // The stream closes (and writes out its buffer) when the last user lets go.
  c->gpr[3] = kFsOk;
}

void cellFsRead(ppu_context* c) {
  uint32_t fd = fs_arg32(c, 3), buf = fs_arg32(c, 4);
  // asked keeps the guest's count for the reports, while count is what transfer_slot may cut.
  uint64_t asked = c->gpr[5], count = asked;
  std::shared_ptr<fs_slot> slot = transfer_slot(c, &count);
  if (!slot) return;
  fs_stream* s = slot->file.get();
  fs_stream_switch(s, kFsOpRead);
  const eof_rule& eof = g_eof_rule.get();
  // The position before is asked of the host only when a report or the EOF rule needs it.
  bool want_pos = eof.fd >= 0 || g_fslog_reads.get() || g_fslog.get();
  long long pos = want_pos ? ftello(s->f) : -1;
  uint64_t n;
  // The rule looks at the starting position and does not shorten a read that crosses the limit.
  // With size 4096, 200 bytes at position 4000 are read in full, and the next read at 4200 gets 0.
  if (eof.fd == long(fd) && eof.size > 0 && pos >= eof.size) {
    n = 0;
    if (!g_eof_said.exchange(true))
      std::fprintf(stderr, "[fs] PS3_FSLOG_EOF: fd=%d truncated at %lld bytes\n", int(fd), pos);
  } else {
    n = fs_stream_read(s->f, buf, count);
  }
  log_read(c, fd, *slot, buf, asked, count, pos, n, s->f);
  // The end of the file is told through this count; r3 is kFsOk for a short or empty read too.
  fs_out<uint64_t>(c->gpr[6], n);
  c->gpr[3] = kFsOk;
}

void cellFsWrite(ppu_context* c) {
  uint32_t buf = fs_arg32(c, 4);
  uint64_t count = c->gpr[5];
  std::shared_ptr<fs_slot> slot = transfer_slot(c, &count);
  if (!slot) return;
  // Must come before the write: a read may have been the stream's last operation.
  fs_stream_switch(slot->file.get(), kFsOpWrite);
  uint64_t n = fs_stream_write(slot->file->f, buf, count);
  config_write_trace(c, buf, count);
  fs_out<uint64_t>(c->gpr[6], n);
  c->gpr[3] = kFsOk;
}

void cellFsLseek(ppu_context* c) {
  uint32_t fd = fs_arg32(c, 3), whence = fs_arg32(c, 5);
  int64_t off = int64_t(c->gpr[4]);
  std::shared_ptr<fs_slot> slot = file_slot(c);
  if (!slot) return;
  if (g_fs_caller.get()) {
    char who[256];
    caller_text(who, sizeof who);
    std::fprintf(stderr, "[fs] lseek fd=%d off=%lld whence=%u  (by %s)\n", int(fd), (long long)off, whence, who);
  }
  FILE* f = slot->file->f;
  // A whence other than 1 or 2 counts from the start. With a file of 1000 bytes, offset -24 and
  // whence 2 give position 976.
  fseeko(f, off, whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET);
  // Read back from the stream because a seek from the current position or the end does not tell
  // the resulting offset.
  long long pos = ftello(f);
  fs_out<uint64_t>(c->gpr[6], uint64_t(pos < 0 ? 0 : pos));
  c->gpr[3] = kFsOk;
}

void cellFsFstat(ppu_context* c) {
  uint32_t fd = fs_arg32(c, 3);
  std::shared_ptr<fs_slot> slot = file_slot(c);
  if (!slot) return;
  if (g_fs_caller.get()) {
    char who[256];
    caller_text(who, sizeof who);
    std::fprintf(stderr, "[fs] fstat fd=%d  (by %s)\n", int(fd), who);
  }
  FILE* f = slot->file->f;
  // The stream lock is held from the first ftello to the restoring seek, so no other thread's
  // transfer runs at the temporary end position. The lock is recursive, so the stream calls inside
  // do not block.
  flockfile(f);
  long long pos = ftello(f);
  // Measuring by seeking also writes out buffered data first, so the size includes bytes the guest
  // has just written.
  fseeko(f, 0, SEEK_END);
  long long size = ftello(f);
  if (pos >= 0) fseeko(f, pos, SEEK_SET);
  funlockfile(f);
  if (size < 0) size = 0;
  const char* cap_path = env_str("FS_FSTAT_CAP_PATH");
  if (g_fs_fstat_cap.get() &&
      (!cap_path || !*cap_path || (!slot->path.empty() && slot->path.find(cap_path) != std::string::npos))) {
    long long cap = (long long)env_c_number("FS_FSTAT_CAP", 0);
    // The cap can lower the size but not raise it: 600 turns 1000 into 600, and 2000 leaves it
    // alone. Zero or a negative cap does nothing.
    if (cap > 0 && cap < size) {
      std::fprintf(stderr, "[fs] fstat fd=%d size %lld -> capped %lld (FS_FSTAT_CAP)\n", int(fd), size, cap);
      size = cap;
    }
  }
  // Just the size comes from the file; the other values are fixed, with ids and times 0 and a
  // block size of 512.
  fs_put_stat(fs_arg32(c, 4), {0x81B6, 0, 0, 0, 0, 0, uint64_t(size), 512});
  if (g_fslog.get() && g_reads.fslog_fstats.fetch_add(1, std::memory_order_relaxed) < 12)
    std::fprintf(stderr, "[FSDBG] cellFsFstat(fd=%d) -> size=0x%llX\n", int(fd), (unsigned long long)size);
  c->gpr[3] = kFsOk;
}

void cellFsFsync(ppu_context* c) {
  std::shared_ptr<fs_slot> slot = fs_slot_of(fs_arg32(c, 3));
  // Hands the stream's buffer to the host. A number that is not an open file is passed over and
  // the call still succeeds.
  if (slot && slot->file) std::fflush(slot->file->f);
  c->gpr[3] = kFsOk;
}

void cellFsGetBlockSize(ppu_context* c) {
  uint64_t b = g_block_size.get();
  fs_out<uint64_t>(c->gpr[4], b);
  fs_out<uint64_t>(c->gpr[5], b);
  c->gpr[3] = kFsOk;
}

void cellFsFGetBlockSize(ppu_context* c) {
  // Checks the number, then hands on the same context, since both calls take their output
  // addresses in r4 and r5. For a bad number file_slot has already set r3.
  if (file_slot(c)) cellFsGetBlockSize(c);
}

// The read is finished and its callback has run before this call returns; nothing is queued.
// Failures of the read reach the guest through the callback's error argument, while r3 is kFsOk
// either way.
void cellFsAioRead(ppu_context* c) {
  uint32_t rec = fs_arg32(c, 3);
  // A field outside valid guest memory reads as 0, so a bad record does not fault the host.
  auto field32 = [&](uint32_t off) { return guest_range_ok(rec + off, 4) ? guest_read32(rec + off) : 0u; };
  auto field64 = [&](uint32_t off) { return guest_range_ok(rec + off, 8) ? guest_read64(rec + off) : 0ull; };
  uint32_t fd = rec ? field32(0) : 0;
  uint64_t offset = rec ? field64(8) : 0;
  uint32_t buf = rec ? field32(16) : 0;
  uint64_t size = rec ? field64(24) : 0;
  uint32_t id = g_aio_next.fetch_add(1);
  // The id is stored before the callback runs, so the callback can already match it.
  fs_out<uint32_t>(c->gpr[4], id);
  uint64_t n = 0;
  uint32_t error = kFsEnoent;
  std::shared_ptr<fs_slot> slot = fs_slot_of(fd);
  if (slot && slot->file) {
    if (!fs_guest_span(buf, &size)) {
      error = kFsEfault;
    } else {
      FILE* f = slot->file->f;
      flockfile(f);  // the positioned read leaves the position others see
      long long pos = ftello(f);
      // The seeks around this read also do the work of fs_stream_switch, which is not called here.
      if (fseeko(f, (long long)offset, SEEK_SET) == 0) n = fs_stream_read(f, buf, size);
      if (pos >= 0) fseeko(f, pos, SEEK_SET);
      funlockfile(f);
      error = kFsOk;
    }
  }
  if (g_fslog.get())
    std::fprintf(stderr, "[fs] aio read id=%d fd=%d off=%llu size=%llu -> %llu\n", int(id), int(fd),
                 (unsigned long long)offset, (unsigned long long)size, (unsigned long long)n);
  c->gpr[3] = kFsOk;
  uint32_t done = fs_arg32(c, 5);
  // The callback gets the record, the error, the request id and the byte count, in that order. A
  // null callback address is skipped.
  if (done && g_guest_call_hook) g_guest_call_hook(done, rec, error, id, n, 0, 0, 0, 0);
  // Set again because the guest callback may have left its own value in r3.
  c->gpr[3] = kFsOk;
}

void cellFsSdataOpenByFd(ppu_context* c) {
  if (g_open_by_fd_cap.take())
    std::fprintf(stderr, "[fs] cellFsSdataOpenByFd(fd=%d) not implemented -> CELL_ENOSYS\n", int(fs_arg32(c, 3)));
  c->gpr[3] = kFsEnosys;
}

void cellFsAllocateFileAreaWithoutZeroFill(ppu_context* c) { c->gpr[3] = kFsOk; }
void cellFsAioInit(ppu_context* c) { c->gpr[3] = kFsOk; }
void cellFsAioFinish(ppu_context* c) { c->gpr[3] = kFsOk; }
// Nothing is left to cancel, as cellFsAioRead completes within its own call.
void cellFsAioCancel(ppu_context* c) { c->gpr[3] = kFsOk; }

// Gets its arguments as plain values and returns the status, where the raw handlers work on the
// context and set r3.
uint64_t cellFsFtruncate(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t fd = uint32_t(r3);
  std::printf("[cellFs] Ftruncate(fd=%d, size=%llu)\n", int(fd), (unsigned long long)r4);
  std::shared_ptr<fs_slot> slot = fs_slot_of(fd);
  if (!slot || !slot->file) return kFsBadDescriptor;
  // Buffered writes go out before the resize; written later, they could grow the file past the new
  // size again.
  std::fflush(slot->file->f);
  host_stream_resize(slot->file->f, r4);
  return kFsOk;
}
TW_HLE_MAIN(cellFsFtruncate, cellFsFtruncate);

// ---- registration ----

TW_HLE_RAW(cellfs, cellFsOpen, cellFsOpen);
TW_HLE_RAW(cellfs, cellFsSdataOpen, cellFsSdataOpen);
TW_HLE_RAW(cellfs, cellFsClose, cellFsClose);
TW_HLE_RAW(cellfs, cellFsRead, cellFsRead);
TW_HLE_RAW(cellfs, cellFsWrite, cellFsWrite);
TW_HLE_RAW(cellfs, cellFsLseek, cellFsLseek);
TW_HLE_RAW(cellfs, cellFsFGetBlockSize, cellFsFGetBlockSize);
TW_HLE_RAW(cellfs, cellFsGetBlockSize, cellFsGetBlockSize);
TW_HLE_RAW(cellfs, cellFsStat, cellFsStat);
TW_HLE_RAW(cellfs, cellFsFstat, cellFsFstat);
TW_HLE_RAW(cellfs, cellFsOpendir, cellFsOpendir);
TW_HLE_RAW(cellfs, cellFsGetDirectoryEntries, cellFsGetDirectoryEntries);
TW_HLE_RAW(cellfs, cellFsReaddir, cellFsReaddir);
TW_HLE_RAW(cellfs, cellFsClosedir, cellFsClosedir);
TW_HLE_RAW(cellfs, cellFsMkdir, cellFsMkdir);
TW_HLE_RAW(cellfs, cellFsRmdir, cellFsRmdir);
TW_HLE_RAW(cellfs, cellFsUnlink, cellFsUnlink);
TW_HLE_RAW(cellfs, cellFsFsync, cellFsFsync);
TW_HLE_RAW(cellfs, cellFsGetFreeSize, cellFsGetFreeSize);
TW_HLE_RAW(cellfs, cellFsChmod, cellFsChmod);
TW_HLE_RAW(cellfs, cellFsUtime, cellFsUtime);
TW_HLE_RAW(cellfs, cellFsSdataOpenByFd, cellFsSdataOpenByFd);
TW_HLE_RAW(cellfs, cellFsAllocateFileAreaWithoutZeroFill, cellFsAllocateFileAreaWithoutZeroFill);
TW_HLE_RAW(cellfs, cellFsAioInit, cellFsAioInit);
TW_HLE_RAW(cellfs, cellFsAioFinish, cellFsAioFinish);
TW_HLE_RAW(cellfs, cellFsAioRead, cellFsAioRead);
TW_HLE_RAW(cellfs, cellFsAioCancel, cellFsAioCancel);

// Registers the rows tagged cellfs above; cellFsFtruncate is declared through TW_HLE_MAIN and is
// not one of them.
void cellfs_register_raw_handlers() { hle_register_group("cellfs"); }

// Drops the open slots, restarts request ids at 1 and clears the read counters, so first-read
// marks and the report limits begin afresh. The cached environment switches are not touched.
void cellfs_reset_for_tests() {
  fs_file_table.clear();
  g_aio_next.store(1);
  g_eof_said.store(false);
  g_reads.logged.store(0);
  g_reads.total.store(0);
  g_reads.fslog_reads.store(0);
  g_reads.fslog_fstats.store(0);
  g_reads.null_buf.store(0);
  for (auto& r : g_reads.reads) r.store(0);
  for (auto& b : g_reads.bytes) b.store(0);
}
