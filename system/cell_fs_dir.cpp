// cellFs directories (numbers shared with files), status of a path, the path
// operations and the cellFsUtil functions.
#include <algorithm>
#include <cstring>

#include "core/env.h"
#include "core/hle.h"
#include "system/cell_fs.h"

// ---- listings ----

void fs_listing_order(std::vector<host_dirent>* list) {
  // The host's own dot entries are dropped before sorting, so a host listing that holds them does
  // not show them twice once the fixed pair is put in front.
  list->erase(std::remove_if(list->begin(), list->end(),
                             [](const host_dirent& e) { return e.name == "." || e.name == ".."; }),
              list->end());
  // Folds ASCII a-z only. The unsigned parameter keeps bytes from 0x80 up positive, so they sort
  // after every ASCII name. Folding upwards also matters for '_' (0x5F): it comes after 'z', which
  // compares as 'Z' (0x5A), so "azb" precedes "a_b".
  auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
  std::sort(list->begin(), list->end(), [&](const host_dirent& a, const host_dirent& b) {
    const std::string &x = a.name, &y = b.name;
    for (size_t i = 0; i < x.size() && i < y.size(); i++) {
      int u = upper(x[i]), v = upper(y[i]);
      if (u != v) return u < v;
    }
    // Reached when the common part is equal after folding: the shorter name goes first, "DATA"
    // before "data1". Equal lengths fall to the raw bytes, "DATA" before "data", so two distinct
    // names never compare equal and the result does not depend on the order the host delivered.
    if (x.size() != y.size()) return x.size() < y.size();
    return x < y;
  });
  list->insert(list->begin(), {host_dirent{".", host_stat::dir}, host_dirent{"..", host_stat::dir}});
}

// The kind and the entries are both asked of the opened handle, not of the path a second time, so
// they describe the same directory even if the path is renamed in between. A path that opens but
// is no directory gives not_dir.
host_fs_status fs_open_listing(const vfs_path& p, host_fd* dir, std::vector<host_dirent>* entries) {
  host_fs_status s = vfs_open(p, host_open_read, dir);
  if (s != host_fs_status::ok) return s;
  host_stat st;
  s = host_file_stat(*dir, &st);
  if (s != host_fs_status::ok) return s;
  if (st.kind != host_stat::dir) return host_fs_status::not_dir;
  s = host_fs_list(*dir, ".", entries);
  if (s != host_fs_status::ok) return s;
  fs_listing_order(entries);
  return host_fs_status::ok;
}

host_fs_status fs_entry_stat(const fs_dir& d, const std::string& name, host_stat* out) {
  // The parent is reached by path and not through the open handle. Where there is no parent, or
  // its status fails, ".." falls through to the directory's own status, so the entry still has one
  // at the top of a tree.
  if (name == "..") {
    vfs_path up = vfs_parent(d.path);
    if (up.ok() && vfs_stat(up, out) == host_fs_status::ok) return host_fs_status::ok;
  }
  if (name == "." || name == "..") return host_file_stat(d.dir, out);
  return host_fs_stat(d.dir, name.c_str(), out);
}

vfs_path fs_util_path(uint32_t ea, std::string* text) {
  std::string t;
  vfs_guest_path g;
  // The order of the tests matters: the text must be read before it is normalised, and g is looked
  // at only after normalising succeeded. On refusal the text read so far still goes to the caller.
  if (!ea || !vfs_read_guest_path(ea, &t) || !vfs_normalise(t, &g) || g.absolute || t.empty()) {
    if (text) *text = t;
    return {};
  }
  // Built one component at a time from the working directory: "a/b" starts at ".", then gains the
  // child "a" and then "b". The raw text itself is never used as a host path.
  vfs_path p = vfs_under(".", {});
  for (const std::string& n : g.names) p = vfs_child(p, n);
  if (text) *text = t;
  return p;
}

// ---- directories ----

void fs_put_dirent(uint32_t ea, bool is_dir, const std::string& name) {
  // The cut to 255 lets the length fit its single byte and bounds the record: 2 + 255 + 1 = 258.
  // Only len + 3 bytes reach the guest, so "ab" writes five (type, 2, 'a', 'b', 0), the final zero
  // coming from the cleared array.
  size_t len = std::min<size_t>(name.size(), 255);
  uint8_t rec[258] = {};
  rec[0] = is_dir ? 1 : 2;
  rec[1] = uint8_t(len);
  std::memcpy(rec + 2, name.data(), len);
  if (guest_range_ok(ea, len + 3)) guest_write_bytes(ea, rec, len + 3);
}

// The directory is opened and listed in full before the table lock is taken; only the finished
// slot is inserted. Other threads therefore never find a half-built directory and do not wait for
// host I/O.
void cellFsOpendir(ppu_context* c) {
  vfs_path p;
  std::string guest;
  auto d = std::make_unique<fs_dir>();
  bool found = fs_guest_lookup(vfs_rules::cellfs, fs_arg32(c, 3), &p, &guest) &&
               fs_open_listing(p, &d->dir, &d->entries) == host_fs_status::ok;
  if (g_fslog.get()) std::fprintf(stderr, "[fs] opendir '%s' -> %s\n", guest.c_str(), found ? "OK" : "ENOENT");
  if (!found) {
    c->gpr[3] = kFsEnoent;
    return;
  }
  // Kept for fs_entry_stat, which needs the path to find the parent for "..".
  d->path = std::move(p);
  auto slot = std::make_shared<fs_slot>();
  slot->dir = std::move(d);
  uint32_t number;
  {
    std::lock_guard<std::mutex> g(fs_file_table.lock);
    number = fs_file_table.insert_locked(std::move(slot));
  }
  // Numbers start at 3, so 0 cannot be a descriptor and serves as the sign that the table had no
  // free one.
  if (!number) {
    c->gpr[3] = kFsEbadf;
    return;
  }
  fs_out<uint32_t>(c->gpr[4], number);
  c->gpr[3] = kFsOk;
}

void cellFsReaddir(ppu_context* c) {
  std::shared_ptr<fs_slot> slot = fs_slot_of(fs_arg32(c, 3));
  if (!slot || !slot->dir) {
    c->gpr[3] = kFsEbadf;
    return;
  }
  // The local shared pointer keeps this reference valid when another thread closes the directory
  // during the call.
  fs_dir& d = *slot->dir;
  std::string name;
  {
    // The lock covers only the position; the entries do not change after the open. The name is
    // copied out so that the status can be asked without the lock, and two threads reading one
    // directory get different entries.
    std::lock_guard<std::mutex> g(d.lock);
    if (d.next < d.entries.size()) name = d.entries[d.next++].name;
  }
  // An empty name means the listing is used up. The guest sees this as a zero count with a success
  // code, and sees it again on every further call, since the position no longer moves.
  if (name.empty()) {
    fs_out<uint64_t>(c->gpr[5], 0);
    c->gpr[3] = kFsOk;
    return;
  }
  host_stat st;
  // A status that cannot be had does not fail the call here: the entry is reported as type 2.
  // cellFsGetDirectoryEntries stops with kFsEstat in the same case.
  bool is_dir = fs_entry_stat(d, name, &st) == host_fs_status::ok && st.kind == host_stat::dir;
  if (c->gpr[4]) fs_put_dirent(fs_arg32(c, 4), is_dir, name);
  // The count is the full record size whatever the length of the name, although fs_put_dirent
  // writes only the part in use.
  fs_out<uint64_t>(c->gpr[5], 258);
  c->gpr[3] = kFsOk;
}

void cellFsGetDirectoryEntries(ppu_context* c) {
  uint32_t area = fs_arg32(c, 4), count_ea = fs_arg32(c, 6);
  uint32_t size = fs_arg32(c, 5);
  // Guest addresses are judged before the descriptor, so a call with both wrong answers kFsEfault.
  // The check over the whole area also covers the record writes in the loop.
  if (!area || !count_ea || !guest_range_ok(area, size) || !guest_range_ok(count_ea, 4)) {
    c->gpr[3] = kFsEfault;
    return;
  }
  std::shared_ptr<fs_slot> slot = fs_slot_of(fs_arg32(c, 3));
  if (!slot || !slot->dir) {
    c->gpr[3] = kFsBadDescriptor;
    return;
  }
  fs_dir& d = *slot->dir;
  // Whole records only: a size of 1000 gives 3 records (936 bytes) and leaves the last 64 bytes
  // alone. A size under 312 succeeds with no entries and does not move the position.
  uint32_t want = size / 312, filled = 0;
  uint32_t result = kFsOk;
  // Held for the whole batch, unlike in cellFsReaddir, so that parallel calls each receive an
  // unbroken run of the listing.
  std::lock_guard<std::mutex> g(d.lock);
  while (filled < want && d.next < d.entries.size()) {
    // The entry is consumed before its status is asked: one that vanished since the
    // listing fails this call once, and the next call goes on after it.
    const std::string& name = d.entries[d.next++].name;
    host_stat st;
    if (fs_entry_stat(d, name, &st) != host_fs_status::ok) {
      result = kFsEstat;
      break;
    }
    bool is_dir = st.kind == host_stat::dir;
    // Layout: 52 status bytes, type, length, up to 255 name bytes and a zero make 310; the last
    // two bytes stay zero from the initialiser.
    uint8_t rec[312] = {};
    // Type bits are joined with the host's permission bits: a directory with 0755 gives 0x4000 |
    // 0x1ED = 0x41ED. Anything that is not a directory is shown as a regular file.
    fs_stat_record sr{uint32_t((is_dir ? 0x4000 : 0x8000) | (st.mode & 0777)), 0, 0, uint64_t(st.atime),
                      uint64_t(st.mtime), uint64_t(st.ctime), st.size, 512};
    fs_stat_bytes(sr, rec);
    size_t len = std::min<size_t>(name.size(), 255);
    rec[52] = is_dir ? 1 : 2;
    rec[53] = uint8_t(len);
    std::memcpy(rec + 54, name.data(), len);
    guest_write_bytes(area + filled * 312, rec, sizeof rec);
    filled++;
  }
  // Also written after a failed entry, so the records already stored before kFsEstat are still
  // counted.
  fs_out<uint32_t>(count_ea, filled);
  c->gpr[3] = result;
}

void cellFsClosedir(ppu_context* c) {
  uint32_t number = fs_arg32(c, 3);
  // Declared outside the locked block so that the last reference, and with it the directory handle
  // and listing, is released after the table lock is dropped.
  std::shared_ptr<fs_slot> gone;
  {
    std::lock_guard<std::mutex> g(fs_file_table.lock);
    std::shared_ptr<fs_slot> s = fs_file_table.get_locked(number);
    // Lookup and removal share one lock, so the number cannot change hands in between. A number
    // that belongs to a file is left open, and the answer is kFsOk in that case too.
    if (s && s->dir) gone = fs_file_table.remove_locked(number);
  }
  c->gpr[3] = kFsOk;
}

// ---- path status and operations ----

void cellFsStat(ppu_context* c) {
  vfs_path p;
  std::string guest;
  host_stat st;
  bool fslog = g_fslog.get();
  if (!fs_guest_lookup(vfs_rules::cellfs, fs_arg32(c, 3), &p, &guest) || vfs_stat(p, &st) != host_fs_status::ok) {
    if (fslog) std::fprintf(stderr, "[fs] stat '%s' -> ENOENT\n", guest.c_str());
    c->gpr[3] = kFsEnoent;
    return;
  }
  if (fslog) std::fprintf(stderr, "[fs] stat '%s' -> OK (size=%lld)\n", guest.c_str(), (long long)st.size);
  bool is_dir = st.kind == host_stat::dir;
  // 0x41FF is a directory with 0777 and 0x81B6 a regular file with 0666. Host permissions and
  // times are not passed on here, whereas cellFsGetDirectoryEntries does report them.
  fs_put_stat(fs_arg32(c, 4), {uint32_t(is_dir ? 0x41FF : 0x81B6), 0, 0, 0, 0, 0, st.size, 512});
  if (fslog && guest.find(".toc") != std::string::npos)
    std::fprintf(stderr, "[FSDBG] cellFsStat('%s') -> size=0x%llX\n", guest.c_str(), (unsigned long long)st.size);
  c->gpr[3] = kFsOk;
}

void cellFsMkdir(ppu_context* c) {
  vfs_path p;
  std::string guest;
  bool fits = fs_guest_lookup(vfs_rules::cellfs, fs_arg32(c, 3), &p, &guest);
  host_fs_status s = fits ? vfs_mkdirs(p) : host_fs_status::not_found;
  host_stat st;
  // A failed creation still counts when the directory is there already. This flag only chooses the
  // log text; the guest's result does not depend on it.
  bool ok = s == host_fs_status::ok || (vfs_stat(p, &st) == host_fs_status::ok && st.kind == host_stat::dir);
  if (g_fslog.get())
    std::fprintf(stderr, "[fs] mkdir '%s' -> '%s' (%s)\n", guest.c_str(), vfs_text(p).c_str(), ok ? "OK" : "FAIL");
  c->gpr[3] = kFsOk;
}

// Removal is real: with a rename that never replaces, a delete-then-rename that
// left the old file in place would lose the update.
void cellFsRmdir(ppu_context* c) {
  vfs_path p;
  if (fs_guest_lookup(vfs_rules::cellfs, fs_arg32(c, 3), &p)) vfs_rmdir(p);
  c->gpr[3] = kFsOk;
}

void cellFsUnlink(ppu_context* c) {
  vfs_path p;
  if (fs_guest_lookup(vfs_rules::cellfs, fs_arg32(c, 3), &p)) vfs_unlink(p);
  c->gpr[3] = kFsOk;
}

// A fixed answer, the host disk is not asked: blocks of 4096 bytes and 0x800000 of them, which
// makes 32 GiB.
void cellFsGetFreeSize(ppu_context* c) {
  fs_out<uint32_t>(c->gpr[4], 4096);
  fs_out<uint64_t>(c->gpr[5], 0x800000);
  c->gpr[3] = kFsOk;
}

void cellFsChmod(ppu_context* c) { c->gpr[3] = kFsOk; }
void cellFsUtime(ppu_context* c) { c->gpr[3] = kFsOk; }

namespace {
std::string guest_text_or_null(uint32_t ea) {
  std::string t;
  if (!ea) return "<null>";
  vfs_read_guest_path(ea, &t);
  return t;
}
}  // namespace

uint64_t cellFsRename(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t from_ea = uint32_t(r3), to_ea = uint32_t(r4);
  std::printf("[cellFs] Rename(from='%s', to='%s')\n", guest_text_or_null(from_ea).c_str(),
              guest_text_or_null(to_ea).c_str());
  if (!from_ea || !to_ea) return kFsEfault;
  vfs_path from, to;
  // Neither lookup result is tested here; both paths are tested with ok() before vfs_rename is
  // called.
  fs_guest_lookup(vfs_rules::cellfs, from_ea, &from);
  fs_guest_lookup(vfs_rules::cellfs, to_ea, &to);
  vfs_path parent = vfs_parent(to);
  // A rename needs an existing target directory, so the missing parents are made first; they
  // remain even if the rename then fails. A target directly at the root has no parent names and
  // nothing to create.
  if (parent.ok() && !parent.names.empty()) vfs_mkdirs(parent);
  host_fs_status s = from.ok() && to.ok() ? vfs_rename(from, to) : host_fs_status::not_found;
  if (s != host_fs_status::ok) {
    std::printf("[cellFs] Rename: rename('%s', '%s') failed: %s\n", vfs_text(from).c_str(), vfs_text(to).c_str(),
                host_fs_status_text(s));
    return kFsEnoent;
  }
  return kFsOk;
}
TW_HLE_MAIN(cellFsRename, cellFsRename);

uint64_t cellFsTruncate(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t ea = uint32_t(r3);
  std::printf("[cellFs] Truncate(path='%s', size=%llu)\n", guest_text_or_null(ea).c_str(), (unsigned long long)r4);
  if (!ea) return kFsEfault;
  vfs_path p;
  host_stat st;
  // Evaluated from left to right, so vfs_truncate is reached only for an existing regular file.
  // Every failure, whatever its cause, becomes kFsEnoent.
  if (!fs_guest_lookup(vfs_rules::cellfs, ea, &p) || vfs_stat(p, &st) != host_fs_status::ok ||
      st.kind != host_stat::file || vfs_truncate(p, r4) != host_fs_status::ok)
    return kFsEnoent;
  return kFsOk;
}
TW_HLE_MAIN(cellFsTruncate, cellFsTruncate);

// ---- cellFsUtil: host paths beneath the working directory ----

uint64_t cellFsUtilMkdirAll(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::string t;
  // Only a null or unreadable text is an error. A readable path that fs_util_path refuses creates
  // nothing and still answers kFsOk.
  if (!r3 || !vfs_read_guest_path(uint32_t(r3), &t)) return kFsEinval;
  vfs_path p = fs_util_path(uint32_t(r3));
  if (p.ok()) vfs_mkdirs(p);
  return kFsOk;
}
TW_HLE_MAIN(cellFsUtilMkdirAll, cellFsUtilMkdirAll);

uint64_t cellFsUtilGetFileSize(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!r3 || !r4) return kFsEinval;
  host_stat st;
  vfs_path p = fs_util_path(uint32_t(r3));
  if (vfs_stat(p, &st) != host_fs_status::ok) return kFsEnoent;
  fs_out<uint64_t>(r4, st.size);
  return kFsOk;
}
TW_HLE_MAIN(cellFsUtilGetFileSize, cellFsUtilGetFileSize);

namespace {
// A stream on a cellFsUtil path; null when it cannot be opened. st (optional)
// receives the file's status.
FILE* util_stream(uint32_t ea, unsigned flags, const char* mode, host_stat* st_out = nullptr) {
  host_fd fd;
  if (vfs_open(fs_util_path(ea), flags, &fd) != host_fs_status::ok) return nullptr;
  host_stat st;
  // Kind and status come from the opened handle, so cellFsUtilCopyFile compares exactly the files
  // it holds open. The caller must close the returned stream.
  if (host_file_stat(fd, &st) != host_fs_status::ok || st.kind != host_stat::file) return nullptr;
  if (st_out) *st_out = st;
  return host_file_stream(&fd, mode);
}
}  // namespace

uint64_t cellFsUtilReadFile(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!r3 || !r4) return kFsEinval;
  uint64_t count = r5;
  if (!fs_guest_span(uint32_t(r4), &count)) return kFsEfault;
  FILE* f = util_stream(uint32_t(r3), host_open_read, "rb");
  if (!f) return kFsEnoent;
  uint64_t n = fs_stream_read(f, uint32_t(r4), count);
  std::fclose(f);
  fs_out<uint64_t>(r6, n);
  return kFsOk;
}
TW_HLE_MAIN(cellFsUtilReadFile, cellFsUtilReadFile);

uint64_t cellFsUtilWriteFile(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!r3 || !r4) return kFsEinval;
  uint64_t count = r5;
  // Checked before the open because the open already truncates: a bad buffer must not cost the
  // guest the old contents of the file.
  if (!fs_guest_span(uint32_t(r4), &count)) return kFsEfault;
  FILE* f = util_stream(uint32_t(r3), host_open_write | host_open_create | host_open_truncate, "wb");
  if (!f) return kFsEio;
  uint64_t n = fs_stream_write(f, uint32_t(r4), count);
  std::fclose(f);
  fs_out<uint64_t>(r6, n);
  return kFsOk;
}
TW_HLE_MAIN(cellFsUtilWriteFile, cellFsUtilWriteFile);

uint64_t cellFsUtilCopyFile(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!r3 || !r4) return kFsEinval;
  host_stat src, dst;
  FILE* in = util_stream(uint32_t(r3), host_open_read, "rb", &src);
  if (!in) return kFsEnoent;
  // The destination is emptied only once it is known not to be the source: a copy
  // onto itself (another name of the same file) copies nothing and keeps the data.
  FILE* out = util_stream(uint32_t(r4), host_open_write | host_open_create, "wb", &dst);
  if (!out) {
    std::fclose(in);
    return kFsEio;
  }
  // Device and inode together identify a host file, so links and differently spelled paths are
  // caught where comparing texts would miss them.
  if (src.device == dst.device && src.inode == dst.inode) {
    std::fclose(in);
    std::fclose(out);
    return kFsOk;
  }
  // The open above did not truncate, so the old contents go here. Without this, copying 10 bytes
  // over a 100-byte file would leave 90 old bytes at the end.
  if (host_stream_resize(out, 0) != host_fs_status::ok) {
    std::fclose(in);
    std::fclose(out);
    return kFsEio;
  }
  char block[8192];
  uint64_t result = kFsOk;
  for (;;) {
    size_t n = std::fread(block, 1, sizeof block, in);
    if (!n) break;
    if (std::fwrite(block, 1, n, out) != n) {
      result = kFsEio;
      break;
    }
  }
  std::fclose(in);
  // Buffered bytes may reach the host only at the close, so a full disk can first show up here;
  // the result must count.
  if (std::fclose(out) != 0) result = kFsEio;
  return result;
}
TW_HLE_MAIN(cellFsUtilCopyFile, cellFsUtilCopyFile);

uint64_t cellFsUtilExists(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  host_stat st;
  // The answer is 1 or 0, not an error code; a null path counts as not existing.
  return r3 && vfs_stat(fs_util_path(uint32_t(r3)), &st) == host_fs_status::ok ? 1 : 0;
}
TW_HLE_MAIN(cellFsUtilExists, cellFsUtilExists);
