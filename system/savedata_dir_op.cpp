// The save-data directory operation: the state of a save directory to funcStat, the
// parameters it sets to PARAM.SFO, then funcFile's file requests one by one. Every
// file reaches the host by atomic replacement, so a save interrupted at any moment
// leaves each file whole in its old or its new version.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/elf_loader.h"
#include "kernel/memory.h"
#include "system/cell_fs.h"
#include "system/cell_save_data.h"
#include "system/save_dir.h"

// Runs a save or load as a dialogue with guest callbacks: funcStat gets a description of the
// directory and may set its parameters, then funcFile is called again and again, each call asking
// for one file operation. The blocks passed to the callbacks come from a guest scratch region that
// is rewound before each callback, so nothing in them may be needed after the next rewind.
// savedata_dir_op takes no lock of its own although it uses this shared region; savedata_lock and
// savedata_unlock are there for its callers.
savedata_fileop_fn savedata_fileop_hook = nullptr;
// Both hooks run in turn after a file request; this one receives the full host directory path
// where the first receives the save's name.
savedata_fileop_fn savedata_fileop_hook2 = nullptr;

// ---- scratch region ----

namespace {
constexpr uint32_t kScratchDefaultBase = 0x024E0000, kScratchDefaultSize = 0x20000;
// The cursor is the next free guest address, between base and base + size.
save_scratch g_scratch;
bool g_scratch_decided = false;

void put32(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v); }
void put64(uint8_t* p, uint64_t v) { put32(p, uint32_t(v >> 32)), put32(p + 4, uint32_t(v)); }

// Treats both ranges as half-open, so touching ends do not overlap, and adds in 64 bits so that a
// range near the top of the address space does not wrap.
bool overlaps_loaded(uint32_t base, uint32_t size) {
  for (const ppu_segment& s : ppu_loaded_segments)
    if (s.start < uint64_t(base) + size && uint64_t(base) < s.end) return true;
  return false;
}

void decide_scratch() {
  if (g_scratch_decided) return;
  g_scratch_decided = true;
  g_scratch = {kScratchDefaultBase, kScratchDefaultSize, kScratchDefaultBase};
  // The default place belongs to no allocator: a loaded image there keeps it.
  if (overlaps_loaded(g_scratch.base, g_scratch.size)) {
    // guest_addr_alloc is called with the lv2 memory lock held, and the lock is released before
    // anything is printed.
    lv2_memory_lock_acquire();
    uint32_t a = guest_addr_alloc(kScratchDefaultSize, 0x10000);
    lv2_memory_lock_release();
    std::printf("[cellSaveData] scratch 0x%08X overlaps the loaded image; using 0x%08X\n", g_scratch.base, a);
    if (a) g_scratch = {a, kScratchDefaultSize, a};
    else g_scratch.size = 0;  // nothing fits: every carve fails
  }
}
}  // namespace

void save_scratch_set(uint32_t base, uint32_t size) {
  // Marks the region as decided, so a later decide_scratch does not put the default place over the
  // caller's choice.
  g_scratch_decided = true;
  g_scratch = {base, size, base};
}

save_scratch save_scratch_region() {
  decide_scratch();
  return g_scratch;
}

void save_scratch_reset() {
  decide_scratch();
  // Only the cursor goes back; old contents remain until save_scratch_carve clears the bytes it
  // hands out.
  g_scratch.cursor = g_scratch.base;
}

// Hands out the next block, with its length rounded up to 16 bytes, or 0 on failure. Three file
// rows of 56 bytes ask for 168 and take 176. Blocks are not freed one by one; save_scratch_reset
// releases them together.
uint32_t save_scratch_carve(uint32_t len) {
  decide_scratch();
  uint64_t n = (uint64_t(len) + 15) & ~uint64_t(15);
  if (uint64_t(g_scratch.cursor) + n > uint64_t(g_scratch.base) + g_scratch.size) return 0;
  uint32_t at = g_scratch.cursor;
  // The cursor moves only after the block is committed and cleared, so a failed carve uses up
  // nothing. The zero fill is also what makes the fields the code does not set read as 0 in the
  // callbacks.
  if (!guest_commit_range(at, n) || !guest_fill(at, 0, size_t(n))) return 0;
  g_scratch.cursor = uint32_t(at + n);
  return at;
}

void savedata_reset_for_tests() {
  g_scratch_decided = false;
  g_scratch = {};
  save_root_reset_for_tests();
}

namespace {
// Recursive, so a thread that already holds it can lock again, with one unlock for each lock.
std::recursive_mutex g_flow_mu;
}
void savedata_lock() { g_flow_mu.lock(); }
void savedata_unlock() { g_flow_mu.unlock(); }

// ---- directory listing ----

uint32_t savedata_list_dirs(const std::string& prefix, uint8_t* entries, uint32_t cap) {
  const host_fd* root = save_root();
  if (!root) return 0;
  std::vector<host_dirent> list;
  if (host_fs_list(*root, ".", &list) != host_fs_status::ok) return 0;
  fs_listing_order(&list);
  uint32_t count = 0;
  for (const host_dirent& e : list) {
    if (e.name.empty() || e.name[0] == '.') continue;
    // A link counts when the thing it points to is a directory; host_fs_stat decides that.
    if (e.kind != host_stat::dir) {
      host_stat st;
      if (e.kind != host_stat::link || host_fs_stat(*root, e.name.c_str(), &st) != host_fs_status::ok ||
          st.kind != host_stat::dir)
        continue;
    }
    if (!prefix.empty() && e.name.compare(0, prefix.size(), prefix) != 0) continue;
    // Counting goes on when entries is null or full, so the result is the number of matches and
    // can be larger than the rows written.
    if (entries && count < cap) {
      uint8_t* r = entries + size_t(count) * 48;
      std::memset(r, 0, 48);
      // At most 31 bytes go into the cleared row, which leaves a zero byte after the name.
      std::memcpy(r, e.name.data(), std::min<size_t>(e.name.size(), 31));
    }
    count++;
  }
  return count;
}

// ---- the directory operation ----

namespace {
constexpr uint32_t kStatGetSize = 1712, kFileEntrySize = 56;

// Type 0 is a file listed in PARAM.PFD, 2 to 5 are the names of kContentNames, and 1 is any other
// file.
struct file_row {
  uint32_t type;
  uint64_t size;
  std::string name;
};

const char* const kContentNames[4] = {"ICON0.PNG", "ICON1.PAM", "PIC1.PNG", "SND0.AT3"};

uint32_t call_guest(uint32_t fn, uint32_t cb, uint32_t get, uint32_t set) {
  return uint32_t(g_guest_call_hook(fn, cb, get, set, 0, 0, 0, 0, 0));
}

// Maps a negative callback result to the error of the whole operation. Setup failures use it with
// -2 and so end as kSaveErrCallback.
uint32_t stat_fail(int32_t r) {
  std::printf("[cellSaveData] stat callback returned error %d\n", r);
  return r == -4 ? kSaveErrNoData : kSaveErrCallback;
}

// The directory of the save, made with its parents when missing.
bool open_or_make(const host_fd& root, const std::string& name, host_fd* dir) {
  if (host_fs_open_dir(root, name.c_str(), dir) == host_fs_status::ok) return true;
  // The result is not needed, because the second open decides whether the directory is there.
  host_fs_mkdir(root, name.c_str());
  return host_fs_open_dir(root, name.c_str(), dir) == host_fs_status::ok;
}

// A read of up to n bytes at off into the game's buffer; bytes read or an error.
int32_t file_read(const host_fd* dir, const std::string& fname, const std::string& host_path, uint32_t off,
                  uint32_t buf, uint32_t n) {
  host_fd f;
  FILE* s = nullptr;
  if (dir && host_fs_open(*dir, fname.c_str(), host_open_read, &f) == host_fs_status::ok)
    s = host_file_stream(&f, "rb");
  if (!s) {
    std::printf("[cellSaveData] file read: cannot open '%s'\n", host_path.c_str());
    return int32_t(kSaveErrAccess);
  }
  bool ok = !off || fseeko(s, off_t(off), SEEK_SET) == 0;
  uint32_t done = 0;
  // Limits host memory to 1 MiB per request: 2.5 MiB are read in steps of 1, 1 and 0.5 MiB. With n
  // = 0 the loop does not run and the answer is 0.
  std::vector<uint8_t> chunk(std::min<uint32_t>(n, 1u << 20));
  while (ok && done < n) {
    size_t want = std::min<size_t>(chunk.size(), n - done);
    size_t got = std::fread(chunk.data(), 1, want, s);
    // The copy takes the guest-store sequence, so reserved lines it covers are told.
    if (got && !guest_write_bytes(buf + done, chunk.data(), got)) ok = false;
    done += uint32_t(got);
    // A short read means end of file or an error; ferror below tells them apart, so reaching the
    // end still returns the bytes read.
    if (got < want) break;
  }
  if (std::ferror(s)) ok = false;
  if (std::fclose(s) != 0) ok = false;
  return ok ? int32_t(done) : int32_t(kSaveErrAccess);
}
}  // namespace

// mode decides whether the parameters from funcStat are written and how messages are worded; file
// requests are served alike for both. Failures of the directory, the callbacks or a file request
// come back as kSaveErr codes, and 0 means the dialogue ended normally.
uint32_t savedata_dir_op(const char* name_c, int mode, uint32_t set_buf, uint32_t func_stat, uint32_t func_file,
                         uint32_t userdata) {
  if (!name_c) return kSaveErrParam;
  const std::string name = name_c;
  if (!save_name_ok(name, 63) || !guest_range_ok(set_buf, 40)) return kSaveErrParam;
  const host_fd* root = save_root();
  if (!root) return kSaveErrAccess;
  const std::string dir_path = save_root_text() + "/" + name;
  const char* what = mode ? "SAVE" : "LOAD";

  host_fd dir;
  bool have_dir = host_fs_open_dir(*root, name.c_str(), &dir) == host_fs_status::ok;
  host_stat sfo_st;
  // A save exists only when PARAM.SFO does. A directory without it is presented as new, with no
  // files, times or parameters.
  bool exists = have_dir && host_fs_stat(dir, "PARAM.SFO", &sfo_st) == host_fs_status::ok;
  std::printf("[cellSaveData] %s dir='%s' (new=%d)\n", what, name.c_str(), exists ? 0 : 1);
  if (have_dir) host_fs_remove_temps(dir);  // an interrupted save's leftovers

  const uint32_t cap = guest_read32(set_buf + 4);
  // 2048 rows of 56 bytes are 114688 bytes; with the 1760 bytes of the other three blocks they
  // still fit the default scratch size of 131072.
  if (cap > 2048) return kSaveErrParam;
  std::vector<file_row> files;
  uint32_t found = 0;
  if (exists) {
    std::vector<host_dirent> list;
    if (host_fs_list(dir, ".", &list) == host_fs_status::ok) {
      fs_listing_order(&list);
      for (const host_dirent& e : list) {
        if (e.name == "." || e.name == ".." || e.name == "PARAM.SFO" || e.name == "PARAM.PFD" ||
            host_fs_is_temp_name(e.name.c_str()))
          continue;
        host_stat st;
        if (host_fs_stat(dir, e.name.c_str(), &st) != host_fs_status::ok || st.kind != host_stat::file) continue;
        // Counts before the cap is applied, so the game gets both the full number of files and the
        // number of rows listed.
        found++;
        if (files.size() >= cap) continue;
        uint32_t type = 1;
        for (uint32_t i = 0; i < 4; i++)
          if (e.name == kContentNames[i]) type = 2 + i;
        // Asked only for names outside kContentNames, so a content file keeps its type even when
        // PARAM.PFD lists it.
        if (type == 1 && pfd_read(dir, e.name)) type = 0;
        files.push_back({type, st.size, e.name.substr(0, 12)});
      }
    }
  }

  std::vector<uint8_t> get(kStatGetSize, 0);
  put32(&get[0], 0x100000);
  put32(&get[4], exists ? 0 : 1);
  std::memcpy(&get[32], name.data(), std::min<size_t>(name.size(), 31));
  if (exists) {
    host_stat dst;
    if (host_file_stat(dir, &dst) == host_fs_status::ok) {
      put64(&get[8], uint64_t(dst.atime));
      put64(&get[16], uint64_t(dst.mtime));
      put64(&get[24], uint64_t(dst.ctime));
    }
    save_params p;
    save_sfo_read(dir, &p);
    save_params_to_guest(p, &get[64]);
  }
  put32(&get[1628], found);
  put32(&get[1632], uint32_t(files.size()));

  if (!g_guest_call_hook) return stat_fail(-2);
  save_scratch_reset();
  // Each carve depends on the one before, so testing the last address is enough to catch a failure
  // of any of them.
  uint32_t cb = save_scratch_carve(32), sg = cb ? save_scratch_carve(kStatGetSize) : 0;
  uint32_t ss = sg ? save_scratch_carve(16) : 0;
  uint32_t fl = 0;
  if (ss && !files.empty()) fl = save_scratch_carve(uint32_t(files.size()) * kFileEntrySize);
  if (!ss || (!files.empty() && !fl)) {
    std::printf("[cellSaveData] scratch alloc failed\n");
    return stat_fail(-2);
  }
  guest_write32(cb + 16, userdata);
  if (fl) {
    // The list address has to enter the host copy before that copy is written to the guest below.
    // With no files it stays 0.
    put32(&get[1636], fl);
    std::vector<uint8_t> rows(files.size() * kFileEntrySize, 0);
    for (size_t i = 0; i < files.size(); i++) {
      uint8_t* r = &rows[i * kFileEntrySize];
      put32(r, files[i].type);
      put64(r + 8, files[i].size);
      std::memcpy(r + 40, files[i].name.data(), files[i].name.size());
    }
    guest_write_bytes(fl, rows.data(), rows.size());
  }
  guest_write_bytes(sg, get.data(), get.size());

  std::printf("[cellSaveData] dispatching funcStat OPD=0x%08X (cb=0x%X get=0x%X set=0x%X, isNew=%d, userdata=0x%08X)\n",
              func_stat, cb, sg, ss, exists ? 0 : 1, userdata);
  call_guest(func_stat, cb, sg, ss);
  int32_t result = int32_t(guest_read32(cb));
  userdata = guest_read32(cb + 16);  // the game may change it for the file calls
  std::printf("[cellSaveData] funcStat returned cbResult.result=%d\n", result);
  if (result < 0) return stat_fail(result);

  // The first word of the set block is the guest address of a parameter record; 0 leaves PARAM.SFO
  // as it is.
  const uint32_t rec = guest_read32(ss);
  if (mode && rec) {
    uint8_t raw[kSaveParamsSize];
    if (!guest_read_bytes(rec, raw, sizeof raw)) return kSaveErrParam;
    save_params p;
    save_params_from_guest(raw, &p);
    // Without PARAM.SFO there is no save: a failed write ends the operation.
    if (!open_or_make(*root, name, &dir) || !save_sfo_write(dir, p, name)) {
      std::printf("[cellSaveData] cannot write PARAM.SFO of '%s'\n", dir_path.c_str());
      return kSaveErrAccess;
    }
    have_dir = true;
  }
  if (!func_file || result == 1 || result == 2) {
    std::printf("[cellSaveData] %s complete for '%s'\n", what, name.c_str());
    return 0;
  }

  // Carries the result of the last request, such as the bytes read, into the next funcFile call;
  // the first call sees 0.
  int32_t prev = 0;
  for (;;) {
    save_scratch_reset();
    cb = save_scratch_carve(32);
    uint32_t fg = cb ? save_scratch_carve(80) : 0, fs = fg ? save_scratch_carve(48) : 0;
    if (!g_guest_call_hook || !fs) return kSaveErrCallback;
    guest_write32(cb + 16, userdata);
    guest_write32(fg, uint32_t(prev));
    call_guest(func_file, cb, fg, fs);
    // Taken out of the block now, because the next turn rewinds and clears the scratch region.
    userdata = guest_read32(cb + 16);
    result = int32_t(guest_read32(cb));
    const uint32_t op = guest_read32(fs), type = guest_read32(fs + 8), name_ea = guest_read32(fs + 28);
    const uint32_t off = guest_read32(fs + 32), size = guest_read32(fs + 36), buf_size = guest_read32(fs + 40);
    const uint32_t buf = guest_read32(fs + 44);
    const bool buf_ok = buf && guest_range_ok(buf, buf_size);
    // The write path below uses a host pointer straight into this buffer, so its pages must be
    // committed before.
    if (buf_ok && buf_size) guest_commit_range(buf, buf_size);
    if (result != 0) {
      if (result == 1 || result == 2) {
        std::printf("[cellSaveData] %s complete for '%s'\n", what, name.c_str());
        return 0;
      }
      return result == -4 ? kSaveErrNoData : kSaveErrCallback;
    }

    std::string given = name_ea ? guest_read_string(name_ea, 64) : std::string();
    std::string fname;
    // Types 0 and 1 take the name the game gives, 2 to 5 a fixed one. A higher type leaves the
    // name empty, which makes the request unusable.
    if (type <= 1) fname = given;
    else if (type <= 5) fname = kContentNames[type - 2];
    bool usable = !fname.empty() && save_name_ok(fname, 12) && (type > 1 || name_ea);
    // Buffer and size must lie in the guest space (a bound the request itself gives).
    if (op != 2 && !buf_ok) usable = false;
    // Never moves more than the buffer holds: a size of 4096 with a buffer of 1024 transfers 1024.
    const uint32_t n = std::min(size, buf_size);
    const std::string host_path = dir_path + "/" + fname;
    int32_t r;
    if (!usable || op > 3) {
      r = int32_t(kSaveErrParam);
    } else if (op == 0) {
      // Opened anew for the request, since an earlier write in this loop may have created the
      // directory.
      host_fd d;
      bool has = host_fs_open_dir(*root, name.c_str(), &d) == host_fs_status::ok;
      r = file_read(has ? &d : nullptr, fname, host_path, off, buf, n);
    } else if (op == 2) {
      host_fd d;
      host_fs_status s = host_fs_open_dir(*root, name.c_str(), &d);
      if (s == host_fs_status::ok) s = host_fs_unlink(d, fname.c_str());
      if (s == host_fs_status::ok) s = host_fs_sync_dir(d, ".");
      // Deleting a file that is already gone counts as success.
      r = s == host_fs_status::ok || s == host_fs_status::not_found ? 0 : int32_t(kSaveErrAccess);
    } else {
      // Ops 1 and 3 arrive here, and op 3 keeps the old rest even at offset 0: 100 bytes over a
      // file of 300 leave 100 with op 1 and 300 with op 3.
      host_fd d;
      bool ok = open_or_make(*root, name, &d);
      // Straight from the committed buffer; a write at offset 0 truncates, any other
      // keeps the rest of the old file.
      ok = ok && host_fs_replace(d, fname.c_str(), off, guest_host_ptr(buf), n, !(op == 1 && off == 0)) ==
                     host_fs_status::ok;
      if (!ok) std::printf("[cellSaveData] file write: cannot open '%s'\n", host_path.c_str());
      // The name is listed only after its file was written, so a failed write adds no entry. If
      // the list cannot be written, the request fails although the file is in place.
      if (ok && type == 0) ok = pfd_append(d, fname);
      r = ok ? int32_t(n) : int32_t(kSaveErrAccess);
    }
    std::printf("[cellSaveData] file op=%u type=%u name='%s' off=%u size=%u buf=%u -> %d\n", op, type,
                given.c_str(), off, size, buf_size, r);
    // The hooks run before the error return, so they see failed requests too.
    if (savedata_fileop_hook) savedata_fileop_hook(name.c_str(), given.c_str(), op, r);
    if (savedata_fileop_hook2) savedata_fileop_hook2(dir_path.c_str(), given.c_str(), op, r);
    if (r < 0) return uint32_t(r);
    prev = r;
  }
}
