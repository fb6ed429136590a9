// sceNp identity, sceNpManager, sceNpUtil and the EULA utility. There is no platform
// account: the identity is the relay client's online id, account data are fixed,
// and online means the relay client is configured online.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/hle.h"
#include "host/time.h"
#include "kernel/process.h"
#include "net/net_bytes.h"
#include "net/np.h"
#include "net/ubra.h"
#include "system/cell_sysutil.h"

namespace {

// Most handlers test np_init before their pointers, so an uninitialised core answers kNpNotInit
// even for a null argument. kNpNull stands for a null pointer and for one outside the guest space
// alike, because np_put and np_put_bytes answer false for both.
constexpr uint32_t kNpNotInit = 0x8002AA01, kNpAlready = 0x8002AA02, kNpNull = 0x8002AA03,
                   kNpTicketRefused = 0x8002AA0A, kNpOffline = 0x8002AA0C, kNpBadTicket = 0x8002A015;
constexpr uint32_t kUtilNull = 0x80022502, kUtilBadId = 0x80022505;
// kEulaOffline is never returned by a call here: it travels as the error argument of the check
// callback. The other three are direct return values.
constexpr uint32_t kEulaOffline = 0x8002E500, kEulaNull = 0x8002E501, kEulaNothing = 0x8002E502,
                   kEulaPending = 0x8002E503;

// Init and Term change only this flag. The sceNpUtil and EULA calls do not test it.
bool np_init = false;
uint32_t manager_cb = 0, manager_arg = 0;
int32_t last_printed_status = 0x7FFFFFFF;  // no status has it: the first query prints
uint32_t np_env = 0;

// none marks the request slot as free; the other two decide which arguments the callback gets.
enum class eula_kind { none, check, show };
// A check fills every field when it is requested, so delivery only passes them on. A show uses
// just callback and arg and leaves the three result words 0.
struct eula_request {
  eula_kind kind = eula_kind::none;
  uint32_t status = 0, error = 0, accepted = 0, callback = 0, arg = 0;
};
// Guards eula_state, the single slot that the request calls fill, Abort edits and npeula_deliver
// empties. Printing and queueing happen outside it.
std::mutex eula_lock;
eula_request eula_state;

uint64_t err(uint32_t code) { return lv2_err(code); }

// The identity records, built on the host from one copy of the name.
struct identity {
  // Room for 16 characters and the terminator that strlen in fill_name relies on.
  char name[17];
  identity() { ubra_online_id_copy(name); }
};
// NpOnlineId, NpOnlineName and the id of an NpId all begin with the name.
void fill_name(uint8_t* rec, const identity& id) { std::memcpy(rec, id.name, std::strlen(id.name)); }
using record_fill = void (*)(uint8_t*, const identity&);
// The profile starts with the same 36-byte id record that GetNpId writes, and the name is repeated
// right behind it at offset 36.
void fill_profile(uint8_t* rec, const identity& id) {
  fill_name(rec, id);
  fill_name(rec + 36, id);
}

// One identity call: checks, the record, its line.
uint64_t identity_call(int32_t user, uint64_t out, uint32_t size, record_fill fill, const char* what) {
  if (!np_init) return err(kNpNotInit);
  if (!out) return err(kNpNull);
  identity id;
  // 212 bytes is the largest size a caller passes, and size must not exceed it. The zero fill ends
  // the name and blanks the rest of the record, so no host stack bytes reach the guest.
  uint8_t rec[212] = {};
  fill(rec, id);
  if (!np_put_bytes(out, rec, size)) return err(kNpNull);
  std::printf("[sceNp] %s(user=%d) -> \"%s\"\n", what, user, id.name);
  return 0;
}

// Shared by the sceNp and sceNpManager calls. The same fixed 25 is also the second value of
// GetContentRatingFlag.
uint64_t account_age(int32_t user, uint64_t out) {
  if (!np_init) return err(kNpNotInit);
  if (!np_put<uint32_t>(out, 25)) return err(kNpNull);
  std::printf("[sceNp] GetAccountAge(user=%d) -> 25\n", user);
  return 0;
}

}  // namespace

bool np_initialized() { return np_init; }

uint32_t np_queue_callback(uint32_t fn, std::initializer_list<uint64_t> args) {
  // Zeroed first, so {3, 0, arg} becomes 3, 0, arg and five zeros. The test in the loop drops a
  // ninth value instead of writing past the array.
  uint64_t a[8] = {};
  int i = 0;
  for (uint64_t v : args)
    if (i < 8) a[i++] = v;
  return cellSysutilQueueGuestCallbackArgs(fn, a);
}

// ---- sceNp core ----

uint64_t sceNpInit(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  identity id;
  // Printed before the flag is tested, so a repeated Init that is refused still leaves its line.
  std::printf("[sceNp] Init(poolSize=%u, username=\"%s\")\n", uint32_t(r3), id.name);
  if (np_init) return err(kNpAlready);
  np_init = true;
  return 0;
}

uint64_t sceNpTerm(TW_HLE_ARGS) {
  std::printf("[sceNp] Term()\n");
  if (!np_init) return err(kNpNotInit);
  np_init = false;
  return 0;
}

uint64_t sceNpSetFakeUsername(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // Works before Init as well, since the flag is not tested. At most 16 characters are read, which
  // is what identity::name can hold; null keeps the current name and still succeeds.
  if (r3) ubra_set_fake_username(guest_read_string(uint32_t(r3), 16).c_str());
  return 0;
}

uint64_t sceNpGetNpId(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return identity_call(int32_t(r3), r4, 36, fill_name, "GetNpId");
}
// 20 bytes hold a name of up to 16 characters with at least four zero bytes after it.
uint64_t sceNpGetOnlineId(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return identity_call(int32_t(r3), r4, 20, fill_name, "GetOnlineId");
}
uint64_t sceNpGetOnlineName(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
  return identity_call(int32_t(r3), r4, 48, fill_name, "GetOnlineName");
}
uint64_t sceNpGetUserProfile(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  return identity_call(int32_t(r3), r4, 212, fill_profile, "GetUserProfile");
}

uint64_t sceNpGetAccountRegion(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  if (!np_init) return err(kNpNotInit);
  // The two low bytes are the ASCII letters 'U' (0x55) and 'S' (0x53).
  if (!np_put<uint32_t>(r4, 0x5553)) return err(kNpNull);
  std::printf("[sceNp] GetAccountRegion(user=%d) -> US\n", int32_t(r3));
  return 0;
}

uint64_t sceNpGetAccountAge(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
  return account_age(int32_t(r3), r4);
}

uint64_t sceNpGetMyLanguages(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!np_init) return err(kNpNotInit);
  uint8_t rec[12] = {};
  // Three words: the first is 1, the other two stay 0 from the initialiser.
  put_be32(rec, 1);
  if (!np_put_bytes(r3, rec, sizeof rec)) return err(kNpNull);
  std::printf("[sceNp] GetMyLanguages() -> English\n");
  return 0;
}

TW_HLE_MAIN(sceNpInit, sceNpInit);
TW_HLE_MAIN(sceNpTerm, sceNpTerm);
TW_HLE_MAIN(sceNpSetFakeUsername, sceNpSetFakeUsername);
TW_HLE_MAIN(sceNpGetNpId, sceNpGetNpId);
TW_HLE_MAIN(sceNpGetOnlineId, sceNpGetOnlineId);
TW_HLE_MAIN(sceNpGetOnlineName, sceNpGetOnlineName);
TW_HLE_MAIN(sceNpGetUserProfile, sceNpGetUserProfile);
TW_HLE_MAIN(sceNpGetAccountRegion, sceNpGetAccountRegion);
TW_HLE_MAIN(sceNpGetAccountAge, sceNpGetAccountAge);
TW_HLE_MAIN(sceNpGetMyLanguages, sceNpGetMyLanguages);

// ---- sceNpManager ----

uint64_t sceNpManagerGetStatus(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  if (!np_init) return err(kNpNotInit);
  // 3 is also the status that RegisterCallback queues, so polling and the callback agree on what
  // online looks like.
  int32_t status = ubra_settings_online() ? 3 : -1;
  if (!np_put<int32_t>(r3, status)) return err(kNpNull);
  // Titles may poll this call, so a line appears only when the answer differs from the last one
  // printed: online, online, offline prints twice.
  if (status != last_printed_status) {
    last_printed_status = status;
    std::printf("[sceNp] ManagerGetStatus() -> %s\n", status == 3 ? "ONLINE" : "OFFLINE");
  }
  return 0;
}

uint64_t sceNpManagerRegisterCallback(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
  if (!np_init) return err(kNpNotInit);
  // One callback at a time: a new registration replaces the old pair, and a null function leaves
  // none registered.
  manager_cb = uint32_t(r3);
  manager_arg = uint32_t(r4);
  std::printf("[sceNp] ManagerRegisterCallback()\n");
  // An online title hears status 3 with error 0 straight after registering. Offline nothing is
  // queued, and the title learns its state from ManagerGetStatus.
  if (ubra_settings_online() && manager_cb) np_queue_callback(manager_cb, {3, 0, manager_arg});
  return 0;
}

uint64_t sceNpManagerUnregisterCallback(TW_HLE_ARGS) {
  // Needs no Init and succeeds even with nothing registered. With manager_cb at 0, RequestTicket2
  // queues no callback.
  manager_cb = manager_arg = 0;
  return 0;
}

uint64_t sceNpManagerGetNpId(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // The manager variants take no user argument; the 0 only shows up in the printed line.
  return identity_call(0, r3, 36, fill_name, "GetNpId");
}
uint64_t sceNpManagerGetOnlineId(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  return identity_call(0, r3, 20, fill_name, "GetOnlineId");
}
uint64_t sceNpManagerGetOnlineName(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  return identity_call(0, r3, 48, fill_name, "GetOnlineName");
}
uint64_t sceNpManagerGetAccountAge(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  return account_age(0, r3);
}

uint64_t sceNpManagerGetContentRatingFlag(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
  if (!np_init) return err(kNpNotInit);
  // Either pointer may be null. The values are stored left to right, so a bad r4 returns the error
  // after r3 has already received its 0.
  if (!np_put_opt<uint32_t>(r3, 0) || !np_put_opt<uint32_t>(r4, 25)) return err(kNpNull);
  return 0;
}

uint64_t sceNpManagerGetChatRestrictionFlag(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t) {
  if (!np_init) return err(kNpNotInit);
  if (!np_put_opt<uint32_t>(r3, 0)) return err(kNpNull);
  return 0;
}

uint64_t sceNpManagerRequestTicket2(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t r7, uint64_t,
                                    uint64_t, uint64_t) {
  if (!np_init) return err(kNpNotInit);
  // The arguments are judged before the online state, so a bad one gives kNpBadTicket even
  // offline. Only the low 32 bits of r7 count: 1024 passes, 1025 does not.
  if (uint32_t(r7) > 1024 || !r5 || !r3) return err(kNpBadTicket);
  if (!ubra_settings_online()) {
    std::printf("[sceNp] ManagerRequestTicket2() -> OFFLINE\n");
    return err(kNpOffline);
  }
  // The request itself succeeds and the refusal arrives later as event 255 with kNpTicketRefused.
  // Without a registered callback the title gets no word of it.
  if (manager_cb) np_queue_callback(manager_cb, {255, kNpTicketRefused, manager_arg});
  std::printf("[sceNp] ManagerRequestTicket2() -> GOT_TICKET failed (ubra issues no tickets)\n");
  return 0;
}

uint64_t sceNpManagerGetTicket(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  if (!np_init) return err(kNpNotInit);
  // No ticket is ever held, so the out word is 0 and the call succeeds.
  if (!np_put<uint32_t>(r4, 0)) return err(kNpNull);
  return 0;
}

uint64_t sceNpManagerGetTicketParam(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  if (!np_init) return err(kNpNotInit);
  // An index from 0 to 11 with a non-null r4 reports the refused ticket; anything else is an
  // argument error. The unsigned cast turns -1 into 0xFFFFFFFF, which fails the range test. r4 is
  // not written in either case.
  return err(uint32_t(r3) < 12 && r4 ? kNpTicketRefused : kNpNull);
}

uint64_t sceNpManagerGetAccountRegion(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
  if (!np_init) return err(kNpNotInit);
  // Both ranges are tested before anything is written, so a failure leaves both untouched and the
  // two stores below need no check of their own.
  if (!np_range(r3, 4) || !np_range(r4, 4)) return err(kNpNull);
  if (!ubra_settings_online()) return err(kNpOffline);
  const uint8_t country[4] = {'u', 's', 0, 0};
  np_put_bytes(r3, country, 4);
  np_put<int32_t>(r4, 1);
  return 0;
}

uint64_t sceNpManagerGetNetworkTime(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  if (!np_init) return err(kNpNotInit);
  if (!np_range(r3, 8)) return err(kNpNull);
  if (!ubra_settings_online()) return err(kNpOffline);
  // Microseconds since the year 1: whole Unix seconds plus the years before 1970.
  uint64_t ticks = uint64_t(host_wall_time_ms() / 1000) * 1000000ull + 62135596800000000ull;
  // Whole seconds only: a wall time of 1999 ms counts as 1 s and stores 62135596801000000.
  np_put<uint64_t>(r3, ticks);
  return 0;
}

TW_HLE_MAIN(sceNpManagerGetStatus, sceNpManagerGetStatus);
TW_HLE_MAIN(sceNpManagerRegisterCallback, sceNpManagerRegisterCallback);
TW_HLE_MAIN(sceNpManagerUnregisterCallback, sceNpManagerUnregisterCallback);
TW_HLE_MAIN(sceNpManagerGetNpId, sceNpManagerGetNpId);
TW_HLE_MAIN(sceNpManagerGetOnlineId, sceNpManagerGetOnlineId);
TW_HLE_MAIN(sceNpManagerGetOnlineName, sceNpManagerGetOnlineName);
TW_HLE_MAIN(sceNpManagerGetAccountAge, sceNpManagerGetAccountAge);
TW_HLE_MAIN(sceNpManagerGetContentRatingFlag, sceNpManagerGetContentRatingFlag);
TW_HLE_MAIN(sceNpManagerGetChatRestrictionFlag, sceNpManagerGetChatRestrictionFlag);
TW_HLE_MAIN(sceNpManagerRequestTicket2, sceNpManagerRequestTicket2);
TW_HLE_MAIN(sceNpManagerGetTicket, sceNpManagerGetTicket);
TW_HLE_MAIN(sceNpManagerGetTicketParam, sceNpManagerGetTicketParam);
TW_HLE_MAIN(sceNpManagerGetAccountRegion, sceNpManagerGetAccountRegion);
TW_HLE_MAIN(sceNpManagerGetNetworkTime, sceNpManagerGetNetworkTime);

// ---- sceNpUtil ----

uint64_t sceNpUtilCmpNpId(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint8_t a[36], b[36];
  if (!np_range(r3, 36) || !np_range(r4, 36)) return err(kUtilNull);
  guest_read_bytes(uint32_t(r3), a, 36);
  guest_read_bytes(uint32_t(r4), b, 36);
  // All 36 bytes count, not just the name, so equal names with different trailing bytes compare as
  // different. A mismatch is the plain value 1, not an error code.
  return std::memcmp(a, b, 36) == 0 ? 0 : 1;
}

uint64_t sceNpUtilCmpNpIdInOrder(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  uint8_t a[36], b[36];
  if (!np_range(r3, 36) || !np_range(r4, 36) || !np_range(r5, 4)) return err(kUtilNull);
  guest_read_bytes(uint32_t(r3), a, 36);
  guest_read_bytes(uint32_t(r4), b, 36);
  int c = std::memcmp(a, b, 36);
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1. Bytes compare as
  // unsigned values, which puts 'B' (0x42) before 'a' (0x61).
  np_put<int32_t>(r5, c < 0 ? -1 : c > 0 ? 1 : 0);
  return 0;
}

uint64_t sceNpUtilCheckOnlineId(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  if (!r3) return err(kUtilNull);
  // One byte past the longest id tells a 17-character text from a 16-character one.
  std::string id = guest_read_string(uint32_t(r3), 17);
  // The length test comes first, so id[0] is looked at only when it exists. "a_1" passes, "ab" is
  // too short and "1ab" starts with a digit.
  bool ok = id.size() >= 3 && id.size() <= 16 && std::isalpha(uint8_t(id[0]));
  // The uint8_t cast matters: a negative char passed to isalnum is undefined behaviour.
  for (char c : id) ok = ok && (std::isalnum(uint8_t(c)) || c == '_' || c == '-');
  return ok ? 0 : err(kUtilBadId);
}

uint64_t sceNpUtilGetNpEnv(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return np_put<uint32_t>(r3, np_env) ? 0 : err(kUtilNull);
}

uint64_t sceNpUtilSetNpEnv(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[sceNpUtil] SetNpEnv(%d)\n", int32_t(r3));
  // Kept as given and only handed back by GetNpEnv; nothing else here reads it.
  np_env = uint32_t(r3);
  return 0;
}

uint64_t sceNpUtilGetParentalControlInfo(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
  if (!np_put_opt<uint32_t>(r3, 18) || !np_put_opt<uint32_t>(r4, 0)) return err(kUtilNull);
  return 0;
}

uint64_t sceNpUtilBandwidthTestInitStart(TW_HLE_ARGS) {
  // No test is started, so GetStatus gives the same fixed answer whether or not this was called.
  std::printf("[sceNpUtil] BandwidthTestInitStart()\n");
  return 0;
}

uint64_t sceNpUtilBandwidthTestGetStatus(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
  // Two 8-byte doubles at offsets 0 and 8, then four bytes that stay 0.
  uint8_t rec[20] = {};
  double bw = 100000000.0;
  uint64_t bits;
  std::memcpy(&bits, &bw, 8);
  // Stores the double's bits most significant byte first, as the big-endian guest reads them.
  // 100000000.0 has the bits 0x4197D78400000000, so rec[0] and rec[8] get 0x41, rec[1] and rec[9]
  // 0x97.
  for (int i = 0; i < 8; i++) rec[i] = rec[8 + i] = uint8_t(bits >> (56 - 8 * i));
  return np_put_bytes(r3, rec, sizeof rec) ? 0 : err(kUtilNull);
}

uint64_t sceNpUtilBandwidthTestShutdown(TW_HLE_ARGS) {
  std::printf("[sceNpUtil] BandwidthTestShutdown()\n");
  return 0;
}

uint64_t sceNpUtilBandwidthTestAbort(TW_HLE_ARGS) {
  std::printf("[sceNpUtil] BandwidthTestAbort()\n");
  return 0;
}

TW_HLE_MAIN(sceNpUtilCmpNpId, sceNpUtilCmpNpId);
TW_HLE_MAIN(sceNpUtilCmpNpIdInOrder, sceNpUtilCmpNpIdInOrder);
TW_HLE_MAIN(sceNpUtilCheckOnlineId, sceNpUtilCheckOnlineId);
TW_HLE_MAIN(sceNpUtilGetNpEnv, sceNpUtilGetNpEnv);
TW_HLE_MAIN(sceNpUtilSetNpEnv, sceNpUtilSetNpEnv);
TW_HLE_MAIN(sceNpUtilGetParentalControlInfo, sceNpUtilGetParentalControlInfo);
TW_HLE_MAIN(sceNpUtilBandwidthTestInitStart, sceNpUtilBandwidthTestInitStart);
TW_HLE_MAIN(sceNpUtilBandwidthTestGetStatus, sceNpUtilBandwidthTestGetStatus);
TW_HLE_MAIN(sceNpUtilBandwidthTestShutdown, sceNpUtilBandwidthTestShutdown);
TW_HLE_MAIN(sceNpUtilBandwidthTestAbort, sceNpUtilBandwidthTestAbort);

// ---- the EULA utility: the terms count as accepted exactly when online ----

uint64_t sceNpEulaCheckEulaStatus(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t,
                                  uint64_t, uint64_t) {
  if (!r3 || !r6) return err(kEulaNull);
  // Read once, so that the stored status, error and accepted words and the printed line all
  // describe the same state.
  bool accepted = netctl_online();
  {
    std::lock_guard<std::mutex> lk(eula_lock);
    // A request holds the slot until npeula_deliver takes it; a second check or show before that
    // is refused and leaves the first unchanged.
    if (eula_state.kind != eula_kind::none) return err(kEulaPending);
    // Online the callback will get status 2, error 0, accepted 1; offline status 5, kEulaOffline,
    // accepted 0.
    eula_state = {eula_kind::check, accepted ? 2u : 5u, accepted ? 0u : kEulaOffline, accepted ? 1u : 0u,
                  uint32_t(r6), uint32_t(r7)};
  }
  std::printf("[cellSysutilNpEula] CheckEulaStatus(arg2=0x%X, arg3=0x%llX, cb=0x%08X) -> %s\n", uint32_t(r4),
              static_cast<unsigned long long>(r5), uint32_t(r6),
              accepted ? "already accepted" : "error (offline: the terms cannot be fetched)");
  return 0;
}

uint64_t sceNpEulaAbort(TW_HLE_ARGS) {
  {
    std::lock_guard<std::mutex> lk(eula_lock);
    if (eula_state.kind == eula_kind::none) return err(kEulaNothing);
    // Aborting does not free the slot: the callback still comes, for a check with status 4. A
    // pending show is left as it is, and the call succeeds for both.
    if (eula_state.kind == eula_kind::check) eula_state.status = 4;
  }
  std::printf("[cellSysutilNpEula] Abort()\n");
  return 0;
}

uint64_t sceNpEulaShowCurrentEula(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
  if (!r3 || !r5) return err(kEulaNull);
  {
    std::lock_guard<std::mutex> lk(eula_lock);
    if (eula_state.kind != eula_kind::none) return err(kEulaPending);
    // The slot is filled just as for a check, so the title sees the closing through its callback
    // and not from this call.
    eula_state = {eula_kind::show, 0, 0, 0, uint32_t(r5), uint32_t(r6)};
  }
  std::printf("[cellSysutilNpEula] ShowCurrentEula(arg2=0x%llX, cb=0x%08X) -> closed (nothing to show)\n",
              static_cast<unsigned long long>(r4), uint32_t(r5));
  return 0;
}

TW_HLE_MAIN(sceNpEulaCheckEulaStatus, sceNpEulaCheckEulaStatus);
TW_HLE_MAIN(sceNpEulaAbort, sceNpEulaAbort);
TW_HLE_MAIN(sceNpEulaShowCurrentEula, sceNpEulaShowCurrentEula);

void npeula_deliver() {
  eula_request r;
  {
    std::lock_guard<std::mutex> lk(eula_lock);
    if (eula_state.kind == eula_kind::none) return;
    // Copied and cleared under one lock, so each request is delivered once and an Abort lands
    // either before the copy or on an empty slot. Once cleared, the slot accepts a new request,
    // even from the callback itself.
    r = eula_state;
    eula_state = {};
  }
  // Queued after the lock is released; the callback runs in this same pump.
  if (r.kind == eula_kind::check) np_queue_callback(r.callback, {r.status, r.error, r.accepted, r.arg});
  else np_queue_callback(r.callback, {0, 0, r.arg});
  std::printf("[cellSysutilNpEula] callback status=%u delivered\n", r.status);  // a show holds status 0
}
