// The extra edited players: the patch points that make the game treat 0x7FFB and
// 0x7FFC like its own edit player, the hand-written replacements of four guest
// functions, and the edit3 sidecar.
#include "game/extra_masters.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/guest_mem.h"
#include "game/game_services.h"
#include "game/patch_points.h"
#include "host/file.h"
#include "host/fs.h"
#include "kernel/memory.h"
#include "spu/spu_registry.h"
#include "system/cell_save_data.h"

namespace {
// Keeps two extra master records beside the game's own edit master and carries them along with the
// save files. The records live in a guest block allocated on first need; until then a host copy
// stands in for it, and allocation moves that copy into the block. patchExtraMasterCopy picks the
// first id not in the roster and fills the staging record and master, while the save and clear
// patches work together through a per-thread id. The save hook writes a sidecar after a save and
// reads it back after a load, tied to the save by its hash.
constexpr uint64_t kFnvStart = 0xCBF29CE484222325ull;
constexpr char kSidecarMagic[8] = {'Q', 'V', 'E', 'D', 'I', 'T', '3', 0};

std::atomic<uint32_t> g_buffer{0};  // guest address of the 64 KiB block, 0 until allocated
std::mutex g_alloc_lock;             // one allocation even when two threads need it at once
// Holds the records while there is no guest block; after that, saving refreshes it from the block
// and loading fills it before the block.
uint8_t g_host_copy[kExtraMastersSize];
// Per thread, so a save running on one thread does not steer patchExtraMasterClear on another.
thread_local int32_t savingMasterId = 0;

// Gives one bit per special id found in the club slots: 1, 2 and 4, so 7 means that all three are
// taken.
uint32_t roster_mask() {
  uint32_t m = 0;
  for (uint32_t i = 0; i < kClubSlots; ++i) {
    uint32_t id = guest_read32(kClubSlotsAddr + i * kPlayerRecordSize);
    if (id == uint32_t(kEditMasterId)) m |= 1;
    if (id == uint32_t(kExtraMasterIdA)) m |= 2;
    if (id == uint32_t(kExtraMasterIdB)) m |= 4;
  }
  return m;
}

uint32_t mask_bit(int32_t id) {
  return id == kEditMasterId ? 1 : id == kExtraMasterIdA ? 2 : id == kExtraMasterIdB ? 4 : 0;
}

// The staging id when it is a special one with its roster bit clear, else 0.
int32_t staging_free_special(uint32_t m) {
  int32_t s = int32_t(guest_read32(kStagingAddr));
  return checkMasterId(uint32_t(s)) && !(m & mask_bit(s)) ? s : 0;
}

bool staging_flag() { return guest_read8(kStagingAddr + 0xEA) & 0x40; }

uint64_t fnv(const void* p, size_t n) { return spu_fnv1a64(p, n, kFnvStart); }

// FNV-1a-64 of a whole file, 0 when it is missing or cannot be read.
uint64_t file_hash(const std::string& path) {
  // The value 0 doubles as the failure answer, and both sidecar functions treat it as no usable
  // hash.
  std::FILE* f = host_open_regular_file(path.c_str(), nullptr, nullptr);
  if (!f) return 0;
  uint64_t h = kFnvStart;
  uint8_t buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) h = spu_fnv1a64(buf, n, h);
  bool bad = std::ferror(f);
  std::fclose(f);
  return bad ? 0 : h;
}

bool save_file_name(const char* name) {
  unsigned n = 0;
  char rest[16] = {};
  // MAIN07.DAT passes; MAIN123.DAT leaves "3.DAT" as the rest and fails. %2u also accepts a sign,
  // so "-1" wraps to a huge number, which the limit of 99 turns away.
  return std::sscanf(name, "MAIN%2u%15s", &n, rest) == 2 && n <= 99 && std::strcmp(rest, ".DAT") == 0;
}

void write_sidecar(const std::string& save_path, const std::string& side_dir, const char* name) {
  // The hash ties the sidecar to this exact save: if the save later changes without its sidecar,
  // read_sidecar rejects the pair.
  uint64_t save_hash = file_hash(save_path);
  if (save_hash == 0) return;
  if (uint32_t b = g_buffer.load(std::memory_order_acquire)) guest_read_bytes(b, g_host_copy, kExtraMastersSize);
  uint8_t image[kSidecarSize];
  std::memcpy(image, kSidecarMagic, 8);
  uint64_t payload_hash = fnv(g_host_copy, kExtraMastersSize);
  // Layout: 8 bytes of magic, the save's hash, the payload's hash, then the records from offset
  // 24. read_sidecar relies on the same offsets.
  std::memcpy(image + 8, &save_hash, 8);  // little-endian host
  std::memcpy(image + 16, &payload_hash, 8);
  std::memcpy(image + 24, g_host_copy, kExtraMastersSize);
  std::string side_name = std::string(name) + ".edit3";
  host_fd dir;
  bool ok = false;
  if (host_fs_open_root(side_dir.c_str(), true, &dir) != host_fs_status::ok)
    std::fprintf(stderr, "[edit3] cannot write %s/%s\n", side_dir.c_str(), side_name.c_str());
  else
    ok = host_fs_replace(dir, side_name.c_str(), 0, image, sizeof image, false) == host_fs_status::ok;
  std::fprintf(stderr, "[edit3] %s extra masters for %s\n", ok ? "saved" : "FAILED saving", name);
}

void read_sidecar(const std::string& save_path, const std::string& side_path, const char* name) {
  // Cleared first, so a missing or rejected sidecar leaves empty records and not those of the save
  // loaded before.
  std::memset(g_host_copy, 0, sizeof g_host_copy);
  if (host_file_exists(side_path.c_str())) {
    uint8_t image[kSidecarSize + 1];
    size_t n = 0;
    if (std::FILE* f = host_open_regular_file(side_path.c_str(), nullptr, nullptr)) {
      n = std::fread(image, 1, sizeof image, f);  // one byte more tells a longer file
      std::fclose(f);
    }
    uint64_t save_hash = n == kSidecarSize ? file_hash(save_path) : 0, stored_save, stored_payload;
    std::memcpy(&stored_save, image + 8, 8);
    std::memcpy(&stored_payload, image + 16, 8);
    // The size test comes first: after a short read, parts of image are unset and the other
    // comparisons must not decide.
    bool ok = n == kSidecarSize && std::memcmp(image, kSidecarMagic, 8) == 0 && save_hash != 0 &&
              save_hash == stored_save && stored_payload == fnv(image + 24, kExtraMastersSize);
    if (ok) {
      std::memcpy(g_host_copy, image + 24, kExtraMastersSize);
      std::fprintf(stderr, "[edit3] restored extra masters for %s\n", name);
    } else {
      std::fprintf(stderr, "[edit3] rejected mismatched/corrupt sidecar for %s\n", name);
    }
  }
  // Done in every case, so the guest block is emptied too when no sidecar was accepted.
  if (uint32_t b = g_buffer.load(std::memory_order_acquire)) guest_write_bytes(b, g_host_copy, kExtraMastersSize);
}
}  // namespace

bool checkMasterId(uint32_t id) {
  return id == uint32_t(kEditMasterId) || id == uint32_t(kExtraMasterIdA) || id == uint32_t(kExtraMasterIdB);
}

uint32_t extraMasterAddress(int32_t id) {
  // The game's own record has a fixed address and needs no block; the extra ids give 0 until the
  // block exists.
  if (id == kEditMasterId) return kEditMasterAddr;
  uint32_t b = g_buffer.load(std::memory_order_acquire);
  if (!b) return 0;
  return id == kExtraMasterIdA ? b : id == kExtraMasterIdB ? b + kMasterSize : 0;
}

bool readExtraMaster(int32_t id, uint8_t* dst) {
  if (id == kEditMasterId) return guest_read_bytes(kEditMasterAddr, dst, kMasterSize);
  if (id != kExtraMasterIdA && id != kExtraMasterIdB) return false;
  uint32_t off = id == kExtraMasterIdA ? 0 : kMasterSize;
  if (uint32_t b = g_buffer.load(std::memory_order_acquire)) return guest_read_bytes(b + off, dst, kMasterSize);
  // Before allocation the host copy answers, so a reader need not allocate guest memory.
  std::memcpy(dst, g_host_copy + off, kMasterSize);
  return true;
}

void copyExtraMasters(uint8_t* dst) {
  if (uint32_t b = g_buffer.load(std::memory_order_acquire))
    guest_read_bytes(b, dst, kExtraMastersSize);
  else
    std::memcpy(dst, g_host_copy, kExtraMastersSize);
}

void clearExtraMasters() {
  // Both places are cleared; otherwise allocExtraMasters could later copy old records into a new
  // block.
  std::memset(g_host_copy, 0, sizeof g_host_copy);
  if (uint32_t b = g_buffer.load(std::memory_order_acquire)) guest_fill(b, 0, kExtraMastersSize);
}

bool allocExtraMasters(ppu_context* ctx) {
  if (g_buffer.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(g_alloc_lock);
  // Tested again under the lock, because another thread may have finished the allocation while
  // this one waited.
  if (g_buffer.load(std::memory_order_relaxed)) return true;
  // Borrows a word 16 bytes below the guest stack pointer for the call's result; its old content
  // is put back afterwards.
  uint32_t cell = uint32_t(ctx->gpr[1]) - 16, block = 0;
  if (guestStackReadable(cell, 4)) {
    uint32_t old = guest_read32(cell);
    // The call runs on a copy of the context, so the caller's registers keep their values.
    ppu_context c = *ctx;
    c.gpr[3] = 0x10000;
    c.gpr[4] = 0x200;  // 64 KiB pages
    c.gpr[5] = cell;
    if (uint32_t(sys_memory_allocate(&c)) == 0) block = guest_read32(cell);
    guest_write32(cell, old);
  }
  if (!block) {
    std::fprintf(stderr, "[edit3] cannot allocate master records\n");
    return false;
  }
  guest_write_bytes(block, g_host_copy, kExtraMastersSize);
  // Published after the records are in place, so a thread that sees the address also sees their
  // contents.
  g_buffer.store(block, std::memory_order_release);
  return true;
}

// Returns 1 with the record's address in r3 when the id is an extra one and the block exists; 0
// leaves r3 untouched.
int32_t patchExtraMasterInit(ppu_context* ctx) {
  int32_t id = int32_t(uint32_t(ctx->gpr[3]));
  if ((id != kExtraMasterIdA && id != kExtraMasterIdB) || !allocExtraMasters(ctx)) return 0;
  ctx->gpr[3] = extraMasterAddress(id);
  return 1;
}

int32_t userTeamFlags() {
  uint32_t m = roster_mask();
  if (m == 7) return 1;
  // With a slot still free, the answer comes from the staging record's flag, but only if that
  // record holds a special id not yet in the roster.
  return staging_free_special(m) ? int32_t(staging_flag()) : 0;
}

void patchExtraMasterCopy(ppu_context* ctx, ppu_fn continuation) {
  uint32_t src = uint32_t(ctx->gpr[3]), master = uint32_t(ctx->gpr[4]);
  if (!src || !master || !guestRangeReadable(src, kPlayerRecordSize) || !guestRangeReadable(master, kMasterSize) ||
      !guestRangeReadable(kStagingAddr, kPlayerRecordSize))
    return;
  if (guest_read32(src) != uint32_t(kEditMasterId)) return;
  uint32_t m = roster_mask();
  // Nothing is copied when all three ids are taken or a flagged staging record still waits for its
  // place; copying would overwrite it.
  if (m == 7 || (staging_free_special(m) && staging_flag())) return;
  if (!allocExtraMasters(ctx)) return;
  m = roster_mask();
  uint32_t buffer = g_buffer.load(std::memory_order_acquire);
  // The first free id wins: mask 1 gives A, mask 3 gives B, mask 6 gives the game's own id.
  int32_t id = !(m & 1) ? kEditMasterId : !(m & 2) ? kExtraMasterIdA : kExtraMasterIdB;
  uint32_t dst = extraMasterAddress(id);
  uint8_t rec[kPlayerRecordSize];
  guest_read_bytes(src, rec, sizeof rec);
  guest_write_bytes(kStagingAddr, rec, sizeof rec);
  // rec is reused for the master record, which requires kMasterSize to be no larger than
  // kPlayerRecordSize.
  guest_read_bytes(master, rec, kMasterSize);
  guest_write_bytes(dst, rec, kMasterSize);
  // The ids are written after the copies, which bring the source's ids with them: 32 bits in the
  // player record, 16 in the master.
  guest_write32(kStagingAddr, uint32_t(id));
  guest_write16(dst, uint16_t(id));
  uint32_t entry = buffer + kScratchEntryOffset;
  guest_fill(entry, 0, 20);
  guest_write32(entry, uint32_t(id));
  guest_write8(entry + 6, 0x40);
  guest_write8(entry + 7, guest_read8(src + 5));
  guest_write32(entry + 8, 2);
  ppu_context c = *ctx;  // the caller's context stays as it was
  c.gpr[3] = entry;
  c.gpr[4] = c.gpr[5] = 0;
  ppu_call_drain(continuation, &c);
  std::fprintf(stderr, "[edit3] library copied to ID %04X (roster mask %u); library retained\n", unsigned(id), m);
}

void patchExtraMasterSave(ppu_context* ctx, ppu_fn continuation) {
  // The earlier id is kept and put back at the end, so a nested save does not lose the outer one's
  // id.
  int32_t saved = savingMasterId;
  int32_t id = int32_t(uint32_t(ctx->gpr[3]));
  savingMasterId = id;
  if (id == kExtraMasterIdA || id == kExtraMasterIdB) {
    // The body works on the game's own record; it is put back afterwards.
    uint8_t own[kMasterSize];
    guest_read_bytes(kEditMasterAddr, own, sizeof own);
    ppu_call_drain(continuation, ctx);
    guest_write_bytes(kEditMasterAddr, own, sizeof own);
  } else {
    ppu_call_drain(continuation, ctx);
  }
  savingMasterId = saved;
}

void patchExtraMasterClear(ppu_context*) {
  int32_t id = savingMasterId;
  // Three groups of 11 entries, 24 bytes each, 264 to a group. During a save only the entries of
  // the id being saved are cleared; otherwise those of all three special ids.
  for (uint32_t g = 0; g < 3; ++g)
    for (uint32_t k = 0; k < 11; ++k) {
      uint32_t e = kEntryTableAddr + 264 * g + 24 * k;
      uint32_t pid = guest_read32(e + 8);
      if (id ? pid == uint32_t(id) : checkMasterId(pid)) guest_fill(e, 0, 24);
    }
}

int32_t extraMasterSavingId() { return savingMasterId; }

int edit3SaveHook(const char* hostSaveDir, const char* fileName, uint32_t op, int32_t result) {
  // Failed operations, op 2 and other file names are ignored. Op 0 reads the sidecar; 1 and 3
  // write it.
  if (!hostSaveDir || !fileName || result < 0 || op == 2 || op > 3 || !save_file_name(fileName)) return 0;
  std::string save_path = std::string(hostSaveDir) + "/" + fileName;
  std::string side_dir = std::string(hostSaveDir) + "/.veskarune-port";
  if (op == 0)
    read_sidecar(save_path, side_dir + "/" + fileName + ".edit3", fileName);
  else
    write_sidecar(save_path, side_dir, fileName);
  return 0;
}

void installEdit3SaveHook() { savedata_fileop_hook2 = edit3SaveHook; }

void extra_masters_reset() {
  g_buffer.store(0, std::memory_order_release);
  std::memset(g_host_copy, 0, sizeof g_host_copy);
}
