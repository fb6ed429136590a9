// User information: one fixed user, id 1, whose selection finishes at once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "system/cell_sysutil.h"

namespace {
// kNullArg also answers a pointer whose range cannot be written and a zero buffer size, not just
// null.
constexpr uint64_t kNullArg = lv2_err(0x8002b203), kNoSuchUser = lv2_err(0x8002b204);
constexpr uint32_t kUser = 1;
constexpr char kHome[] = "/dev_hdd0/home/00000001";

// n is the whole size the handler will write, so a buffer that starts in range but runs out of it
// is refused before anything is written.
bool out_ok(uint64_t ea, uint64_t n) { return ea != 0 && guest_range_ok(ea, n); }
}  // namespace

// The pointer is tested before the id, so a call wrong in both gets kNullArg. Only the low 32 bits
// of r3 count as the id.
uint64_t cellUserInfoGetStat(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!out_ok(r4, 68)) return kNullArg;
  if (uint32_t(r3) != kUser) return kNoSuchUser;
  uint8_t rec[68] = {};
  // The guest reads big-endian words: bytes 00 00 00 01 are the id 1. The name follows at offset
  // 4, and the zeros after it end the string.
  rec[3] = kUser;
  std::memcpy(rec + 4, "User", 4);
  guest_write_bytes(uint32_t(r4), rec, sizeof rec);
  return 0;
}
TW_HLE_MAIN(cellUserInfoGetStat, cellUserInfoGetStat);

// Each of the three out pointers may be null and is then skipped. All are tested before the first
// write, so a refused call leaves guest memory untouched.
uint64_t cellUserInfoGetList(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  std::printf("[cellUserInfo] GetList()\n");
  if ((r3 && !guest_range_ok(r3, 4)) || (r4 && !guest_range_ok(r4, 64)) || (r5 && !guest_range_ok(r5, 4)))
    return kNullArg;
  if (r3) guest_write32(uint32_t(r3), 1);
  if (r4) {
    uint8_t list[64] = {};
    // The first big-endian word becomes 1; the rest of the 64 bytes stay zero.
    list[3] = kUser;
    guest_write_bytes(uint32_t(r4), list, sizeof list);
  }
  if (r5) guest_write32(uint32_t(r5), kUser);
  return 0;
}
TW_HLE_MAIN(cellUserInfoGetList, cellUserInfoGetList);

uint64_t cellUserInfoSelectUser_ListSet(uint64_t, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
  std::printf("[cellUserInfo] SelectUser_ListSet()\n");
  if (uint32_t(r5)) {
    // The callback gets result 0, the user id and the caller's r6. It runs at a later pump, not
    // inside this call, and a failure to queue it is not reported.
    uint64_t args[8] = {0, kUser, uint32_t(r6), 0, 0, 0, 0, 0};
    cellSysutilQueueGuestCallbackArgs(uint32_t(r5), args);
  }
  return 0;
}
TW_HLE_MAIN(cellUserInfoSelectUser_ListSet, cellUserInfoSelectUser_ListSet);

uint64_t cellUserInfoSelectUser_ListGet(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
  std::printf("[cellUserInfo] SelectUser_ListGet()\n");
  if (!out_ok(r3, 4)) return kNullArg;
  guest_write32(uint32_t(r3), kUser);
  return 0;
}
TW_HLE_MAIN(cellUserInfoSelectUser_ListGet, cellUserInfoSelectUser_ListGet);

uint64_t cellUserInfoEnableOverlay(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  std::printf("[cellUserInfo] EnableOverlay(%d)\n", int32_t(r3));
  return 0;
}
TW_HLE_MAIN(cellUserInfoEnableOverlay, cellUserInfoEnableOverlay);

uint64_t cellUserInfoGetHomeDir(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  uint32_t id = uint32_t(r3), size = uint32_t(r5);
  std::printf("[cellUserInfo] GetHomeDir(id=%u)\n", id);
  // Size 0 must stop here: size - 1 below would wrap to 0xffffffff and all 23 characters would be
  // written.
  if (size == 0 || !out_ok(r4, size)) return kNullArg;
  if (id != kUser) return kNoSuchUser;
  // The text cut to size - 1 characters, zero-filled, then the zero byte.
  uint32_t n = std::min<uint32_t>(size - 1, sizeof kHome - 1);
  // With size 10, n is 9: "/dev_hdd0" and one zero byte. With size 64, n is 23 and 41 zero bytes
  // follow.
  guest_write_bytes(uint32_t(r4), kHome, n);
  guest_fill(uint32_t(r4) + n, 0, size - n);
  return 0;
}
TW_HLE_MAIN(cellUserInfoGetHomeDir, cellUserInfoGetHomeDir);
