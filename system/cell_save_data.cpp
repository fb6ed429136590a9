// The save-data entry points: list, fixed, auto and user flows, delete, the scratch
// region setting and the context rows.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/env.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "system/cell_save_data.h"
#include "system/cell_sysutil.h"
#include "system/save_dir.h"
#include "system/system_services.h"
#include "system/vfs.h"

namespace {
// Runs the guest's save-data calls. The list and fixed entries go through choose_entry to a flow
// that lists matching directories, builds records in the shared scratch region, lets a guest
// callback pick a name and hands it to run_dir_op; the auto and user entries already have a name
// and get there through auto_flow. A flow holds the save-data lock from start to end, guest
// callbacks included, because the scratch cursor is shared. Guest addresses are 32-bit values, and
// 0 stands for no address. The rows at the end bind the functions to their guest names.
constexpr uint32_t kDirEntry = 48, kDirListMax = 2048;

// Ties the lock to a scope, so each early return in a flow releases it. The same thread may retake
// the lock, so a callback that starts another flow does not block on itself.
struct flow_guard {
  flow_guard() { savedata_lock(); }
  ~flow_guard() { savedata_unlock(); }
};

// The directory operation counted in savedata_busy, so that a quit waits for it.
// Every name is held to the fixed flow's rule first: a chosen name is a single
// directory beneath the save root.
uint32_t run_dir_op(const std::string& name, int mode, uint32_t set_buf, uint32_t func_stat, uint32_t func_file,
                    uint32_t userdata) {
  // The test comes before the busy count, so a refused name never reaches savedata_dir_op.
  // fixed_flow has by then applied its own tighter limit of 31.
  if (!save_name_ok(name, 63)) {
    std::printf("[cellSaveData] refusing directory name '%s'\n", name.c_str());
    return kSaveErrParam;
  }
  // The quit thread polls this counter and waits while it is not 0. The callback that chooses a
  // name runs before this point, so a quit does not wait for that one.
  savedata_busy.fetch_add(1);
  uint32_t r = savedata_dir_op(name.c_str(), mode, set_buf, func_stat, func_file, userdata);
  vfs_note_change();  // it writes beneath handles of its own, past the resolver
  savedata_busy.fetch_sub(1);
  return r;
}

std::string guest_name(uint32_t ea, size_t max) { return ea ? guest_read_string(ea, max) : std::string(); }

// ---- list flow ----

uint32_t list_flow(int save, uint32_t set_list, uint32_t set_buf, uint32_t func_list, uint32_t func_stat,
                   uint32_t func_file, uint32_t userdata) {
  flow_guard g;
  if (!set_list || !set_buf || !func_list || !func_stat) return kSaveErrParam;
  // 12 bytes reach the end of the prefix address at +8, and 40 bytes the end of the buffer address
  // at +36, so the reads below stay in checked ranges.
  if (!guest_range_ok(set_list, 12) || !guest_range_ok(set_buf, 40)) return kSaveErrParam;
  const uint32_t list_max = guest_read32(set_buf);
  // The host list holds no more than the fixed flow allows: a huge dirListMax from
  // the guest must not become a huge host allocation.
  const uint32_t cap = list_max ? std::min(list_max, kDirListMax) : kDirListMax;
  // A list_max of 0 gives the full 2048 entries and 5000 is cut to 2048, so this takes at most
  // 2048 * 48 = 98304 bytes.
  std::vector<uint8_t> host;
  try {
    host.assign(size_t(cap) * kDirEntry, 0);
  } catch (const std::bad_alloc&) {
    host.clear();  // the flow goes on without host entries
  }
  const std::string prefix = guest_name(guest_read32(set_list + 8), 256);
  // With a null buffer and a cap of 0 the directories are still counted, so the callback can learn
  // dir_num even when no entry could be stored.
  const uint32_t found = savedata_list_dirs(prefix, host.empty() ? nullptr : host.data(), host.empty() ? 0 : cap);
  const uint32_t dir_num = std::min(found, cap);
  const uint32_t stored = host.empty() ? 0 : dir_num;

  // Stays -2 when no guest caller is installed or a carve fails, so both cases end in
  // kSaveErrCallback.
  int32_t result = -2;
  std::string name;
  uint32_t cb = 0, get = 0, set = 0;
  if (g_guest_call_hook) {
    // The carves chain: after a failure the later ones are skipped and set stays 0, so testing set
    // alone covers all three blocks. Rounded to 16 they take 32 + 1712 + 32 = 1776 bytes.
    save_scratch_reset();
    cb = save_scratch_carve(32);
    get = cb ? save_scratch_carve(1712) : 0;
    set = get ? save_scratch_carve(24) : 0;  // the list-set record is 24 bytes
  }
  if (set) {
    // The callback finds userdata at +16 and leaves its result at +0. The block starts
    // zero-filled, so a callback that writes nothing counts as result 0.
    guest_write32(cb + 16, userdata);
    const uint32_t buf_size = guest_read32(set_buf + 32), buf = guest_read32(set_buf + 36);
    // With list_max 10, a guest buffer of 200 bytes and 7 stored entries this is min(10, 200 / 48
    // = 4, 7) = 4. A list_max of 0 gives 0 here, although cap was 2048.
    uint32_t listed = buf ? std::min({list_max, buf_size / kDirEntry, stored}) : 0;
    // The copy stays inside the guest space.
    if (listed && !guest_range_ok(buf, uint64_t(listed) * kDirEntry)) listed = 0;
    if (listed) guest_write_bytes(buf, host.data(), size_t(listed) * kDirEntry);
    guest_write32(get, dir_num);
    guest_write32(get + 4, listed);
    guest_write32(get + 8, listed ? buf : 0);
    std::printf("[cellSaveData] dispatching %s OPD=0x%08X (dirNum=%u listed=%u)%c", "funcList", func_list, dir_num,
                listed, '\n');
    g_guest_call_hook(func_list, cb, get, set, 0, 0, 0, 0, 0);
    result = int32_t(guest_read32(cb));
    // The set record holds the focus name at +4, the count and address of the fixed choice at +8
    // and +12, and a new-data record at +16 with its name address at +4. A new-data record outside
    // guest memory counts as having no name.
    const uint32_t focus = guest_read32(set + 4), fixed_n = guest_read32(set + 8), fixed = guest_read32(set + 12);
    const uint32_t nd = guest_read32(set + 16);
    const uint32_t nd_name = nd && guest_range_ok(nd, 8) ? guest_read32(nd + 4) : 0;
    uint32_t chosen;
    // A fixed name wins when both its count and address are set, then the new-data name, then the
    // focus name. Count 3 with address 0 therefore falls through to new data or focus.
    if (nd_name) chosen = save && fixed_n == 0 ? nd_name : (fixed_n && fixed ? fixed : nd_name);
    else chosen = fixed_n && fixed ? fixed : focus;
    name = guest_name(chosen, 63);
    std::printf("[cellSaveData] %s returned cbResult.result=%d fixed=%u newData=%s -> '%s'%c", "funcList", result,
                fixed_n, nd_name ? "yes" : "no", name.c_str(), '\n');
  }
  if (result < 0) return kSaveErrCallback;
  // The callback named nothing, so the first stored entry is taken, even if the guest gave no
  // buffer and listed was 0. The name starts the 48-byte entry and ends at a NUL or after 31
  // characters.
  if (name.empty() && stored) {
    const char* first = reinterpret_cast<const char*>(host.data());
    name.assign(first, strnlen(first, 31));
  }
  if (name.empty()) return kSaveErrNoData;
  return run_dir_op(name, save, set_buf, func_stat, func_file, userdata);
}

// ---- fixed flow ----

uint32_t fixed_fail(const char* reason, uint32_t rc) {
  std::printf("[cellSaveData] %s: %s (rc=0x%08X)\n", "savedata_fixed", reason, rc);
  return rc;
}

// Follows the same path as list_flow but ends the call where that one carries on: with no guest
// caller, a list_max over 2048 or a failed allocation. The entries reach the guest in the scratch
// region instead of a buffer of its own.
uint32_t fixed_flow(int save, uint32_t set_list, uint32_t set_buf, uint32_t func_fixed, uint32_t func_stat,
                    uint32_t func_file, uint32_t userdata) {
  flow_guard g;
  if (!set_list || !set_buf || !func_fixed || !guest_range_ok(set_list, 12) || !guest_range_ok(set_buf, 40))
    return fixed_fail("setList/setBuf/funcFixed is NULL", kSaveErrParam);
  if (!g_guest_call_hook) return fixed_fail("no guest caller installed", kSaveErrInternal);
  const uint32_t list_max = guest_read32(set_buf);
  if (list_max > kDirListMax) return fixed_fail("dirListMax over CELL_SAVEDATA_DIRLIST_MAX", kSaveErrParam);
  std::vector<uint8_t> host;
  try {
    host.assign(size_t(list_max) * kDirEntry, 0);
  } catch (const std::bad_alloc&) {
    return kSaveErrInternal;
  }
  const std::string prefix = guest_name(guest_read32(set_list + 8), 256);
  const uint32_t found = savedata_list_dirs(prefix, list_max ? host.data() : nullptr, list_max);
  const uint32_t listed = std::min(found, list_max);

  save_scratch_reset();
  uint32_t cb = save_scratch_carve(32), get = cb ? save_scratch_carve(80) : 0;
  uint32_t set = get ? save_scratch_carve(16) : 0;
  // Carved last, as its size depends on listed. The largest list takes 98304 bytes, with the three
  // records 98432, which fits the 0x20000 (131072) bytes asked of a region set by the guest.
  uint32_t arr = set && listed ? save_scratch_carve(listed * kDirEntry) : 0;
  if (!set || (listed && !arr)) return kSaveErrInternal;
  guest_write32(cb + 16, userdata);
  // found is passed uncut: 70 directories with a list_max of 50 give 70 here and 50 in the next
  // word.
  guest_write32(get, found);
  guest_write32(get + 4, listed);
  guest_write32(get + 8, arr);
  if (arr) guest_write_bytes(arr, host.data(), size_t(listed) * kDirEntry);

  g_guest_call_hook(func_fixed, cb, get, set, 0, 0, 0, 0, 0);
  const int32_t result = int32_t(guest_read32(cb));
  if (result == 1 || result == 2) return 0;
  if (result == 0) {
    // Needed only from here on: a callback that answers 1 or 2 has already ended the flow with
    // success, without a directory operation or a funcStat.
    if (!func_stat) return fixed_fail("funcStat is NULL", kSaveErrParam);
    const uint32_t dir_ea = guest_read32(set), option = guest_read32(set + 8);
    if (!dir_ea || option >= 2) return fixed_fail("funcFixed set no dirName, or an out-of-range option", kSaveErrParam);
    const std::string name = guest_read_string(dir_ea, 32);
    if (!save_name_ok(name, 31)) return fixed_fail("funcFixed set an unusable dirName", kSaveErrParam);
    std::printf("[cellSaveData] %s: proceeding with dir='%s' (%u listed)\n", "savedata_fixed", name.c_str(), listed);
    // userdata is read back from the record, so a value the callback wrote there is passed on.
    // list_flow passes the one it was given.
    return run_dir_op(name, save, set_buf, func_stat, func_file, guest_read32(cb + 16));
  }
  const char* reason;
  switch (result) {
    case -5: reason = "funcFixed: ERR_INVALID"; break;
    case -4: reason = "funcFixed: ERR_NODATA -- it found nothing it wanted in our dirList"; break;
    case -3: reason = "funcFixed: ERR_BROKEN"; break;
    case -2: reason = "funcFixed: ERR_FAILURE"; break;
    case -1: reason = "funcFixed: ERR_NOSPACE"; break;
    default: reason = "funcFixed returned an unknown cbresult"; break;
  }
  std::printf("[cellSaveData] savedata_fixed: cbresult=%d listed=%u/%u prefix='%s' root='%s'\n", result, listed, found,
              prefix.c_str(), save_root_text().c_str());
  return fixed_fail(reason, kSaveErrCallback);
}

// ---- auto flow ----

uint32_t auto_flow(int save, uint32_t dir_ea, uint32_t set_buf, uint32_t func_stat, uint32_t func_file,
                   uint32_t userdata) {
  flow_guard g;
  if (!set_buf || !func_stat || !dir_ea) return kSaveErrParam;
  uint32_t r = run_dir_op(guest_read_string(dir_ea, 64), save, set_buf, func_stat, func_file, userdata);
  // For a load, finding no data is success; a save keeps that error. Other errors pass through for
  // both.
  return !save && r == kSaveErrNoData ? 0 : r;
}

std::string dir_text(uint32_t ea) { return ea ? guest_read_string(ea, 64) : std::string("<null>"); }

void log_auto(const char* fmt, uint32_t version, uint32_t dir_ea) {
  std::printf(fmt, version, dir_text(dir_ea).c_str());
}
}  // namespace

// In the 64-bit PowerPC convention r3 to r10 carry eight arguments and the parameter save area
// starts at r1 + 48, so the ninth lies at 48 + 8 * 8 = 112, the default offset. An address outside
// guest memory gives 0.
uint64_t savedata_recover_userdata(ppu_context* ctx) {
  static const env_cached<uint32_t> off{[] { return uint32_t(env_c_number("PS3_SAVEDATA_ARG9_OFF", 112)); }};
  static bool logged = false;
  const uint32_t sp = uint32_t(ctx->gpr[1]);
  // Only the first call prints the twelve doublewords from +48 to +136, with a mark on the one
  // taken, so a wrong offset can be spotted in the log.
  if (!logged) {
    logged = true;
    std::printf("[cellSaveData] caller SP=0x%08X param-save-area window:\n", sp);
    for (uint32_t o = 48; o <= 136; o += 8) {
      uint64_t v = guest_range_ok(uint64_t(sp) + o, 8) ? guest_read64(sp + o) : 0;
      std::printf("    SP+%3u = 0x%016" PRIX64 "%s\n", o, v, o == off.get() ? "   <- taking as arg9 (userdata)" : "");
    }
  }
  const uint64_t at = uint64_t(sp) + off.get();
  return guest_range_ok(at, 8) ? guest_read64(uint32_t(at)) : 0;
}

// ---- main rows ----

namespace {
// The list and fixed entry points: one log line, then the flow.
uint64_t choose_entry(bool fixed, int save, uint64_t version, uint64_t set_list, uint64_t set_buf, uint64_t func_choose,
                      uint64_t func_stat, uint64_t func_file, uint64_t userdata) {
  static const char* const kLines[2][2] = {
      {"[cellSaveData] ListLoad2(version=%u)\n", "[cellSaveData] ListSave2(version=%u)\n"},
      {"[cellSaveData] FixedLoad2(version=%u)\n", "[cellSaveData] FixedSave2(version=%u)\n"}};
  // fixed and save index the table, so save has to be 0 or 1.
  std::printf(kLines[fixed][save], uint32_t(version));
  return (fixed ? fixed_flow : list_flow)(save, uint32_t(set_list), uint32_t(set_buf), uint32_t(func_choose),
                                          uint32_t(func_stat), uint32_t(func_file), uint32_t(userdata));
}
}  // namespace

uint64_t cellSaveDataListSave2(uint64_t v, uint64_t l, uint64_t b, uint64_t c, uint64_t s, uint64_t f, uint64_t,
                               uint64_t u) {
  return choose_entry(false, 1, v, l, b, c, s, f, u);
}
uint64_t cellSaveDataListLoad2(uint64_t v, uint64_t l, uint64_t b, uint64_t c, uint64_t s, uint64_t f, uint64_t,
                               uint64_t u) {
  return choose_entry(false, 0, v, l, b, c, s, f, u);
}
// The forms without the 2 ignore their eighth argument and pass userdata 0; the 2 forms pass it
// on.
uint64_t cellSaveDataListSave(uint64_t v, uint64_t l, uint64_t b, uint64_t c, uint64_t s, uint64_t f, uint64_t,
                              uint64_t) {
  return choose_entry(false, 1, v, l, b, c, s, f, 0);
}
uint64_t cellSaveDataListLoad(uint64_t v, uint64_t l, uint64_t b, uint64_t c, uint64_t s, uint64_t f, uint64_t,
                              uint64_t) {
  return choose_entry(false, 0, v, l, b, c, s, f, 0);
}
uint64_t cellSaveDataFixedSave2(uint64_t v, uint64_t l, uint64_t b, uint64_t c, uint64_t s, uint64_t f, uint64_t,
                                uint64_t u) {
  return choose_entry(true, 1, v, l, b, c, s, f, u);
}
uint64_t cellSaveDataFixedLoad2(uint64_t v, uint64_t l, uint64_t b, uint64_t c, uint64_t s, uint64_t f, uint64_t,
                                uint64_t u) {
  return choose_entry(true, 0, v, l, b, c, s, f, u);
}
uint64_t cellSaveDataFixedSave(uint64_t v, uint64_t l, uint64_t b, uint64_t c, uint64_t s, uint64_t f, uint64_t,
                               uint64_t) {
  return choose_entry(true, 1, v, l, b, c, s, f, 0);
}
uint64_t cellSaveDataFixedLoad(uint64_t v, uint64_t l, uint64_t b, uint64_t c, uint64_t s, uint64_t f, uint64_t,
                               uint64_t) {
  return choose_entry(true, 0, v, l, b, c, s, f, 0);
}

uint64_t cellSaveDataAutoSave2(uint64_t version, uint64_t dir, uint64_t, uint64_t set_buf, uint64_t func_stat,
                               uint64_t func_file, uint64_t, uint64_t userdata) {
  log_auto("[cellSaveData] AutoSave2(version=%u, dir='%s')\n", uint32_t(version), uint32_t(dir));
  log_auto("[cellSaveData] AutoSave(version=%u, dir='%s')\n", uint32_t(version), uint32_t(dir));
  return auto_flow(1, uint32_t(dir), uint32_t(set_buf), uint32_t(func_stat), uint32_t(func_file), uint32_t(userdata));
}
uint64_t cellSaveDataAutoLoad2(uint64_t version, uint64_t dir, uint64_t, uint64_t set_buf, uint64_t func_stat,
                               uint64_t func_file, uint64_t, uint64_t userdata) {
  log_auto("[cellSaveData] AutoLoad2(version=%u, dir='%s')\n", uint32_t(version), uint32_t(dir));
  return auto_flow(0, uint32_t(dir), uint32_t(set_buf), uint32_t(func_stat), uint32_t(func_file), uint32_t(userdata));
}
uint64_t cellSaveDataAutoSave(uint64_t version, uint64_t dir, uint64_t, uint64_t set_buf, uint64_t func_stat,
                              uint64_t func_file, uint64_t, uint64_t) {
  log_auto("[cellSaveData] AutoSave(version=%u, dir='%s')\n", uint32_t(version), uint32_t(dir));
  return auto_flow(1, uint32_t(dir), uint32_t(set_buf), uint32_t(func_stat), uint32_t(func_file), 0);
}
uint64_t cellSaveDataAutoLoad(uint64_t version, uint64_t dir, uint64_t, uint64_t set_buf, uint64_t func_stat,
                              uint64_t func_file, uint64_t, uint64_t) {
  log_auto("[cellSaveData] AutoLoad(version=%u, dir='%s')\n", uint32_t(version), uint32_t(dir));
  return auto_flow(0, uint32_t(dir), uint32_t(set_buf), uint32_t(func_stat), uint32_t(func_file), 0);
}

uint64_t cellSaveDataDelete2(uint64_t container, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  std::printf("[cellSaveData] Delete2(container=%u)\n", uint32_t(container));
  return 0;
}
uint64_t cellSaveDataDelete(uint64_t, uint64_t dir, uint64_t container, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
  std::printf("[cellSaveData] Delete(dir='%s', container=%u)\n", dir_text(uint32_t(dir)).c_str(), uint32_t(container));
  return 0;
}

uint64_t cellSaveData_set_scratch_region(uint64_t base, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
  const uint32_t b = uint32_t(base), s = uint32_t(size);
  // The end may touch the 4 GiB limit: base 0xFFFE0000 with size 0x20000 gives exactly 0x100000000
  // and passes. The sum is made in 64 bits so that it cannot wrap to a small value.
  if (!b || (b & 15) || s < 0x20000 || uint64_t(b) + s > 0x100000000ull) return kSaveErrParam;
  // Waits for a flow on another thread, whose records would otherwise lose their region halfway.
  flow_guard g;
  save_scratch_set(b, s);
  return 0;
}

// The row of the registration step itself: start-up runs it once; a guest call does nothing.
uint64_t cellSaveData_register_ctx_handlers_row(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                uint64_t, uint64_t) {
  return 0;
}

// The user rows' forms for the main table, which the raw rows outrank: without the
// guest stack they pass userdata 0.
uint64_t cellSaveDataUserAutoSave_main(uint64_t, uint64_t, uint64_t dir, uint64_t, uint64_t set_buf,
                                       uint64_t func_stat, uint64_t func_file, uint64_t) {
  return auto_flow(1, uint32_t(dir), uint32_t(set_buf), uint32_t(func_stat), uint32_t(func_file), 0);
}
uint64_t cellSaveDataUserAutoLoad_main(uint64_t, uint64_t, uint64_t dir, uint64_t, uint64_t set_buf,
                                       uint64_t func_stat, uint64_t func_file, uint64_t) {
  return auto_flow(0, uint32_t(dir), uint32_t(set_buf), uint32_t(func_stat), uint32_t(func_file), 0);
}

// ---- raw rows ----

namespace {
// Sign-extends the 32-bit result into the register: 0x8002b404 becomes 0xFFFFFFFF8002b404, and 0
// stays 0.
void put_r3(ppu_context* ctx, uint32_t r) { ctx->gpr[3] = uint64_t(int64_t(int32_t(r))); }
}

// A fixed load with one more argument, in r4. That moves the set records and callbacks to r5 to r9
// and leaves no register for userdata, which is why it comes from the stack.
void cellSaveDataListAutoLoad(ppu_context* ctx) {
  const uint32_t userdata = uint32_t(savedata_recover_userdata(ctx));
  std::printf("[cellSaveData] ListAutoLoad(version=%u)\n", uint32_t(ctx->gpr[3]));
  if (uint32_t(ctx->gpr[4]) > 2) {
    put_r3(ctx, kSaveErrParam);
    return;
  }
  put_r3(ctx, fixed_flow(0, uint32_t(ctx->gpr[5]), uint32_t(ctx->gpr[6]), uint32_t(ctx->gpr[7]),
                         uint32_t(ctx->gpr[8]), uint32_t(ctx->gpr[9]), userdata));
}

namespace {
// The user id in r4 shifts the auto arguments up by one register, so the directory is in r5 and
// userdata on the stack. The id is only logged; the flow gets the same directory name whoever the
// user is.
void user_flow(ppu_context* ctx, int save) {
  const uint32_t userdata = uint32_t(savedata_recover_userdata(ctx));
  std::printf(save ? "[cellSaveData] UserAutoSave(user=%u, userdata=0x%08X)\n"
                   : "[cellSaveData] UserAutoLoad(user=%u, userdata=0x%08X)\n",
              uint32_t(ctx->gpr[4]), userdata);
  const uint32_t version = uint32_t(ctx->gpr[3]), dir = uint32_t(ctx->gpr[5]);
  log_auto(save ? "[cellSaveData] AutoSave(version=%u, dir='%s')\n" : "[cellSaveData] AutoLoad2(version=%u, dir='%s')\n",
           version, dir);
  put_r3(ctx, auto_flow(save, dir, uint32_t(ctx->gpr[7]), uint32_t(ctx->gpr[8]), uint32_t(ctx->gpr[9]), userdata));
}
}  // namespace

void cellSaveDataUserAutoSave(ppu_context* ctx) { user_flow(ctx, 1); }
void cellSaveDataUserAutoLoad(ppu_context* ctx) { user_flow(ctx, 0); }

// Registers the two user rows of the savedata_ctx group, which receive the register context and
// can therefore reach the stack argument.
void cellSaveData_register_ctx_handlers() { hle_register_group("savedata_ctx"); }

TW_HLE_MAIN(cellSaveDataListSave2, cellSaveDataListSave2);
TW_HLE_MAIN(cellSaveDataListLoad2, cellSaveDataListLoad2);
TW_HLE_MAIN(cellSaveDataListSave, cellSaveDataListSave);
TW_HLE_MAIN(cellSaveDataListLoad, cellSaveDataListLoad);
TW_HLE_MAIN(cellSaveDataFixedSave2, cellSaveDataFixedSave2);
TW_HLE_MAIN(cellSaveDataFixedLoad2, cellSaveDataFixedLoad2);
TW_HLE_MAIN(cellSaveDataFixedSave, cellSaveDataFixedSave);
TW_HLE_MAIN(cellSaveDataFixedLoad, cellSaveDataFixedLoad);
TW_HLE_MAIN(cellSaveDataAutoSave2, cellSaveDataAutoSave2);
TW_HLE_MAIN(cellSaveDataAutoLoad2, cellSaveDataAutoLoad2);
TW_HLE_MAIN(cellSaveDataAutoSave, cellSaveDataAutoSave);
TW_HLE_MAIN(cellSaveDataAutoLoad, cellSaveDataAutoLoad);
TW_HLE_MAIN(cellSaveDataDelete2, cellSaveDataDelete2);
TW_HLE_MAIN(cellSaveDataDelete, cellSaveDataDelete);
TW_HLE_MAIN(cellSaveData_set_scratch_region, cellSaveData_set_scratch_region);
TW_HLE_MAIN(cellSaveData_register_ctx_handlers, cellSaveData_register_ctx_handlers_row);
// These two forms see only eight arguments and share their guest names with the savedata_ctx rows
// below.
TW_HLE_MAIN(cellSaveDataUserAutoSave, cellSaveDataUserAutoSave_main);
TW_HLE_MAIN(cellSaveDataUserAutoLoad, cellSaveDataUserAutoLoad_main);
TW_HLE_RAW_GEN(cellSaveDataListAutoLoad, cellSaveDataListAutoLoad);
TW_HLE_RAW(savedata_ctx, cellSaveDataUserAutoSave, cellSaveDataUserAutoSave);
TW_HLE_RAW(savedata_ctx, cellSaveDataUserAutoLoad, cellSaveDataUserAutoLoad);
