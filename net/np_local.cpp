// The network-platform services the relay does not carry, answered locally: friends,
// presence and messages (sceNpBasic), clans, lookups, signaling and SNS. Lists are
// empty, messages are printed and never sent, every lookup is complete at once.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/hle.h"
#include "kernel/process.h"
#include "net/net_bytes.h"
#include "net/np.h"

namespace {

// Each service has its own result codes, so the same situation, such as a call before Init, gives
// a different code in sceNpBasic, sceNpClans, sceNpSignaling and sceNpSns. Handlers pass these
// codes through err() on the way out. The lookup calls mix two groups: a bad id gives
// kLookupBadId, while a full table gives kNpNoCtx and a refused pointer kNpNull.
constexpr uint32_t kNpNotInit = 0x8002AA01, kNpAlready = 0x8002AA02, kNpNull = 0x8002AA03, kNpNoCtx = 0x8002AA04,
                   kNpNotSent = 0x8002AA07, kNpNothing = 0x8002AA08, kNpNoEvent = 0x8002A66A,
                   kLookupBadId = 0x8002A106;
constexpr uint32_t kClansNotInit = 0x80022301, kClansAlready = 0x80022302, kClansOffline = 0x80022304;
constexpr uint32_t kSigNotInit = 0x80022A01, kSigAlready = 0x80022A02, kSigNull = 0x80022A03,
                   kSigNoCtx = 0x80022A04, kSigOffline = 0x80022A05, kSigBadCtx = 0x80022A06;
constexpr uint32_t kSnsNotInit = 0x80024501, kSnsAlready = 0x80024502, kSnsOffline = 0x80024504;

// A repeated Init and Term test this flag alone; the other Basic calls that require initialization
// go through basic_or_np() and also accept a running NP library.
bool basic_init = false;
uint64_t basic_handler[3] = {};
bool clans_init = false;
// An id is the slot index plus one, so 0 is not a valid id: slot 2 is id 3.
bool title_ctx[8] = {};          // ids 1-8
// One word serves as both the owner and the in-use mark. This works because title ids start at 1;
// an owner of 0 would make a taken slot look free.
uint32_t transaction_title[32];  // ids 1-32: the title context, 0 free
// handler and arg hold the guest's r4 and r5 from CreateCtx, cut to 32 bits. Only in_use decides
// whether the slot is taken, so a zero handler is accepted.
struct sig_ctx {
  bool in_use;
  uint32_t handler, arg;
};
bool sig_init = false;
// Ids here are the plain slot indexes 0-7, unlike the lookup ids, which start at 1.
sig_ctx sig[8];
bool sns_init = false;

uint64_t err(uint32_t code) { return lv2_err(code); }
// Either initialization is enough, so a game that set up NP without calling sceNpBasicInit still
// gets the normal offline answers.
bool basic_or_np() { return basic_init || np_initialized(); }
// Picks the answer for calls that fail in both cases: ok_code is itself an error code such as
// kNpNotSent, and kNpNotInit replaces it when nothing is initialized.
uint64_t basic_answer(uint32_t ok_code) { return err(basic_or_np() ? ok_code : kNpNotInit); }

// The first 16 characters of an NpId (its online id), or "(null)".
std::string player(uint64_t ea) { return ea ? guest_read_string(uint32_t(ea), 16) : "(null)"; }

// The range test comes first because it guards the array index: id 0 would otherwise wrap to a
// huge index. Callers cut the guest register to 32 bits before passing it in.
bool transaction_valid(uint64_t id) { return id >= 1 && id <= 32 && transaction_title[id - 1]; }

// A zero count where the pointer allows one.
uint64_t zero_count(uint64_t ea) { return np_put<uint32_t>(ea, 0) ? 0 : err(kNpNull); }

// The avatar image's size word after 200 KiB of image data.
bool clear_avatar(uint64_t image) {
  // The sum is made in 64 bits so that it cannot wrap. For an image at 0xFFFFF000 it gives
  // 0x100031000, which is out of range, where a 32-bit sum would give 0x31000 and zero an
  // unrelated word.
  uint64_t size_word = uint64_t(uint32_t(image)) + 204800;  // may lie past the top: refused
  // A null image counts as success with nothing written, which lets callers treat the image as
  // optional. The image bytes themselves are left as they were; only the size word becomes 0.
  return !image || np_put<uint32_t>(size_word, 0);
}

}  // namespace

// ---- sceNpBasic ----

uint64_t sceNpBasicInit(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // The pool size is only logged; no memory is set aside for it.
  std::printf("[sceNpBasic] Init(poolSize=%u)\n", uint32_t(r4));
  // A second Init fails without changing anything, so one Term is enough to undo any number of
  // Init calls.
  if (basic_init) return err(kNpAlready);
  basic_init = true;
  return 0;
}

uint64_t sceNpBasicTerm(TW_HLE_ARGS) {
  std::printf("[sceNpBasic] Term()\n");
  if (!basic_init) return err(kNpNotInit);
  basic_init = false;
  return 0;
}

// Answers the same before and after Init, because no code here produces events for a game to poll.
uint64_t sceNpBasicGetEvent(TW_HLE_ARGS) { return err(kNpNoEvent); }

uint64_t sceNpBasicRegisterHandler(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  std::printf("[sceNpBasic] RegisterHandler()\n");
  // The handler words are stored only after this check, so a refused call keeps the earlier
  // registration.
  if (!basic_or_np()) return err(kNpNotInit);
  basic_handler[0] = r3;
  basic_handler[1] = r4;
  basic_handler[2] = r5;
  return 0;
}

uint64_t sceNpBasicUnregisterHandler(TW_HLE_ARGS) {
  std::printf("[sceNpBasic] UnregisterHandler()\n");
  return basic_or_np() ? 0 : err(kNpNotInit);
}

uint64_t sceNpBasicGetFriendListEntryCount(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
  // Works without an initialization check: the only failure is a pointer that np_put refuses.
  return zero_count(r3);
}
// With a friend count of 0 no index can be valid, so each request for an entry ends in kNpNothing,
// or in kNpNotInit before initialization.
uint64_t sceNpBasicGetFriendListEntry(TW_HLE_ARGS) { return basic_answer(kNpNothing); }
uint64_t sceNpBasicGetFriendPresence(TW_HLE_ARGS) { return basic_answer(kNpNothing); }

uint64_t sceNpBasicSetPresence(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  std::printf("[sceNpBasic] SetPresence()\n");
  if (!basic_or_np()) return err(kNpNotInit);
  // The presence data is not read or kept; a null pointer is the only argument error reported.
  return r3 ? 0 : err(kNpNull);
}

uint64_t sceNpBasicSendMessage(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  // Logged before the initialization check inside basic_answer, so the line appears for refused
  // calls too. The recipient is read from guest memory just for this line.
  std::printf("[sceNpBasic] SendMessage(to=%.16s)\n", player(r3).c_str());
  return basic_answer(kNpNotSent);
}

uint64_t sceNpBasicSendMessageAttachment(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
  // The read is limited to 512 characters, and a null subject becomes a printable text instead of
  // a guest read at address 0.
  std::string subject = r4 ? guest_read_string(uint32_t(r4), 512) : "(null)";
  std::printf("[sceNpBasic] SendMessageAttachment(to=%.16s, subj=%s)\n", player(r3).c_str(), subject.c_str());
  return basic_answer(kNpNotSent);
}

uint64_t sceNpBasicSendInGameInvitation(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
  std::printf("[sceNpBasic] SendInGameInvitation(to=%.16s)\n", player(r3).c_str());
  // Reports failure even when initialized, so the game does not wait for an answer to an
  // invitation that went nowhere.
  return basic_answer(kNpNotSent);
}

uint64_t sceNpBasicRecvInGameInvitation(uint64_t, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
  if (!basic_or_np()) return err(kNpNotInit);
  // The zero is written before the kNpNothing result, so a game that reads the word despite the
  // error finds 0 and not old memory. A refused pointer takes priority over kNpNothing.
  if (!np_put_opt<uint32_t>(r5, 0)) return err(kNpNull);
  return err(kNpNothing);
}

uint64_t sceNpBasicGetBlockListEntryCount(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
  return zero_count(r3);
}

uint64_t sceNpBasicAddBlockListEntry(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  std::printf("[sceNpBasic] AddBlockListEntry(%.16s)\n", player(r3).c_str());
  // Succeeds without storing the player, so the block list count stays 0 afterwards.
  return basic_or_np() ? 0 : err(kNpNotInit);
}

uint64_t sceNpBasicGetPlayersHistoryEntryCount(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
  // The count goes through r4 here, not r3 as in the friend and block list counts.
  return zero_count(r4);
}

uint64_t sceNpBasicAddPlayersHistoryAsync(uint64_t, uint64_t, uint64_t, uint64_t r6, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
  // Writes the constant 1 for each call, so successive calls cannot be told apart by this word. No
  // player is recorded, which agrees with the history count of 0.
  return np_put_opt<uint32_t>(r6, 1) ? 0 : err(kNpNull);
}

uint64_t sceNpBasicRegisterContextSensitiveHandler(TW_HLE_ARGS) { return 0; }

TW_HLE_MAIN(sceNpBasicInit, sceNpBasicInit);
TW_HLE_MAIN(sceNpBasicTerm, sceNpBasicTerm);
TW_HLE_MAIN(sceNpBasicGetEvent, sceNpBasicGetEvent);
TW_HLE_MAIN(sceNpBasicRegisterHandler, sceNpBasicRegisterHandler);
TW_HLE_MAIN(sceNpBasicUnregisterHandler, sceNpBasicUnregisterHandler);
TW_HLE_MAIN(sceNpBasicGetFriendListEntryCount, sceNpBasicGetFriendListEntryCount);
TW_HLE_MAIN(sceNpBasicGetFriendListEntry, sceNpBasicGetFriendListEntry);
TW_HLE_MAIN(sceNpBasicGetFriendPresence, sceNpBasicGetFriendPresence);
TW_HLE_MAIN(sceNpBasicSetPresence, sceNpBasicSetPresence);
TW_HLE_MAIN(sceNpBasicSendMessage, sceNpBasicSendMessage);
TW_HLE_MAIN(sceNpBasicSendMessageAttachment, sceNpBasicSendMessageAttachment);
TW_HLE_MAIN(sceNpBasicSendInGameInvitation, sceNpBasicSendInGameInvitation);
TW_HLE_MAIN(sceNpBasicRecvInGameInvitation, sceNpBasicRecvInGameInvitation);
TW_HLE_MAIN(sceNpBasicGetBlockListEntryCount, sceNpBasicGetBlockListEntryCount);
TW_HLE_MAIN(sceNpBasicAddBlockListEntry, sceNpBasicAddBlockListEntry);
TW_HLE_MAIN(sceNpBasicGetPlayersHistoryEntryCount, sceNpBasicGetPlayersHistoryEntryCount);
TW_HLE_MAIN(sceNpBasicAddPlayersHistoryAsync, sceNpBasicAddPlayersHistoryAsync);
TW_HLE_MAIN(sceNpBasicRegisterContextSensitiveHandler, sceNpBasicRegisterContextSensitiveHandler);

// ---- sceNpClans ----

uint64_t sceNpClansInit(TW_HLE_ARGS) {
  std::printf("[sceNpClans] Init()\n");
  // Only a second Init without a Term between is refused; Term itself succeeds in any state.
  if (clans_init) return err(kClansAlready);
  clans_init = true;
  return 0;
}
uint64_t sceNpClansTerm(TW_HLE_ARGS) {
  std::printf("[sceNpClans] Term()\n");
  clans_init = false;
  return 0;
}
uint64_t sceNpClansCreateClan(TW_HLE_ARGS) {
  std::printf("[sceNpClans] CreateClan() - offline\n");
  return err(kClansOffline);
}
// One handler stands behind several clan calls in the table below. It ignores its arguments and
// the init state, so those calls report offline even before sceNpClansInit.
uint64_t sceNpClansOffline(TW_HLE_ARGS) { return err(kClansOffline); }
// Aborting succeeds because clan calls finish before they return and leave no request pending.
uint64_t sceNpClansAbortRequest(TW_HLE_ARGS) { return 0; }
uint64_t sceNpClansCheckCallback(TW_HLE_ARGS) { return clans_init ? 0 : err(kClansNotInit); }

TW_HLE_MAIN(sceNpClansInit, sceNpClansInit);
TW_HLE_MAIN(sceNpClansTerm, sceNpClansTerm);
TW_HLE_MAIN(sceNpClansCreateClan, sceNpClansCreateClan);
// The first macro argument is the name the game calls and the second the function that answers it,
// so several names can share one handler.
TW_HLE_MAIN(sceNpClansLeaveClan, sceNpClansOffline);
TW_HLE_MAIN(sceNpClansJoinClan, sceNpClansOffline);
TW_HLE_MAIN(sceNpClansGetClanInfo, sceNpClansOffline);
TW_HLE_MAIN(sceNpClansSearchByName, sceNpClansOffline);
TW_HLE_MAIN(sceNpClansGetMemberList, sceNpClansOffline);
TW_HLE_MAIN(sceNpClansAbortRequest, sceNpClansAbortRequest);
TW_HLE_MAIN(sceNpClansCheckCallback, sceNpClansCheckCallback);

// ---- sceNpLookup ----

uint64_t sceNpLookupInit(TW_HLE_ARGS) { return 0; }
// Init and Term keep no state, so contexts made before Term stay valid after it.
uint64_t sceNpLookupTerm(TW_HLE_ARGS) { return 0; }

// Hands out the lowest free slot, so ids are reused: with ids 1 and 2 taken the next is 3, but
// once 1 is destroyed the next is 1 again. A ninth context without a destroy gets kNpNoCtx.
uint64_t sceNpLookupCreateTitleCtx(TW_HLE_ARGS) {
  for (uint32_t i = 0; i < 8; i++) {
    if (title_ctx[i]) continue;
    title_ctx[i] = true;
    return i + 1;
  }
  return err(kNpNoCtx);
}

uint64_t sceNpLookupDestroyTitleCtx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  uint32_t id = uint32_t(r3);
  // The range test must stay ahead of the array access. Destroying the same id twice gives
  // kLookupBadId the second time.
  if (id < 1 || id > 8 || !title_ctx[id - 1]) return err(kLookupBadId);
  title_ctx[id - 1] = false;
  return 0;
}

uint64_t sceNpLookupCreateTransactionCtx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
  uint32_t title = uint32_t(r3);
  // The title id is checked before a slot is searched, which also guarantees that the owner stored
  // below is 1-8 and not the free mark 0.
  if (title < 1 || title > 8 || !title_ctx[title - 1]) return err(kLookupBadId);
  for (uint32_t i = 0; i < 32; i++) {
    if (transaction_title[i]) continue;
    // With title 3 and an empty table, slot 0 receives 3 and the caller gets transaction id 1.
    transaction_title[i] = title;
    return i + 1;
  }
  return err(kNpNoCtx);
}

uint64_t sceNpLookupDestroyTransactionCtx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
  if (!transaction_valid(uint32_t(r3))) return err(kLookupBadId);
  transaction_title[uint32_t(r3) - 1] = 0;
  return 0;
}

uint64_t sceNpLookupAbortTransaction(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  // There is nothing to stop, so abort only checks the id; the transaction stays allocated until
  // it is destroyed.
  return transaction_valid(uint32_t(r3)) ? 0 : err(kLookupBadId);
}

uint64_t sceNpLookupPollAsync(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  if (!transaction_valid(uint32_t(r3))) return err(kLookupBadId);
  // The lookup has already finished by now, so the result word is 0 and the return value 0 says it
  // is complete. WaitAsync can share this handler since there is nothing to wait for.
  return np_put_opt<int32_t>(r4, 0) ? 0 : err(kNpNull);
}

uint64_t sceNpLookupUserProfileAsync(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                     uint64_t r9, uint64_t) {
  // Fills up to five optional outputs from the NpId at r4. The order is transaction, required
  // input, optional ranges, then writes, so a failed call leaves the guest's buffers untouched.
  if (!transaction_valid(uint32_t(r3))) return err(kLookupBadId);
  if (!np_range(r4, 36)) return err(kNpNull);
  // Every given range is checked before anything is written.
  if ((r5 && !np_range(r5, 212)) || (r6 && !np_range(r6, 64)) || (r7 && !np_range(r7, 12)) ||
      (r8 && !np_range(r8, 4)) || (r9 && !np_range(uint64_t(uint32_t(r9)) + 204800, 4)))
    return err(kNpNull);
  if (r5) {
    // The 212-byte record is built on the host and written once: the 36-byte NpId, then its first
    // 16 bytes repeated at offset 36, then zeros from offset 52 to the end.
    uint8_t rec[212] = {};
    guest_read_bytes(uint32_t(r4), rec, 36);
    std::memcpy(rec + 36, rec, 16);
    guest_write_bytes(uint32_t(r5), rec, sizeof rec);
  }
  if (r6) guest_fill(uint32_t(r6), 0, 64);
  if (r7) {
    uint8_t langs[12] = {};
    // Stored big-endian, as the guest reads it: the first word is 1 and the other 8 bytes are 0.
    put_be32(langs, 1);
    guest_write_bytes(uint32_t(r7), langs, sizeof langs);
  }
  if (r8) {
    const uint8_t country[4] = {'u', 's', 0, 0};
    guest_write_bytes(uint32_t(r8), country, 4);
  }
  // The result can be ignored because the same size-word range was checked above; with r9 null
  // nothing is written.
  clear_avatar(r9);
  return 0;
}

uint64_t sceNpLookupAvatarImageAsync(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  if (!transaction_valid(uint32_t(r3))) return err(kLookupBadId);
  // Writes a size of 0 and reports success, so the game sees a finished download with no image in
  // it.
  return clear_avatar(r5) ? 0 : err(kNpNull);
}

TW_HLE_MAIN(sceNpLookupInit, sceNpLookupInit);
TW_HLE_MAIN(sceNpLookupTerm, sceNpLookupTerm);
TW_HLE_MAIN(sceNpLookupCreateTitleCtx, sceNpLookupCreateTitleCtx);
TW_HLE_MAIN(sceNpLookupDestroyTitleCtx, sceNpLookupDestroyTitleCtx);
TW_HLE_MAIN(sceNpLookupCreateTransactionCtx, sceNpLookupCreateTransactionCtx);
TW_HLE_MAIN(sceNpLookupDestroyTransactionCtx, sceNpLookupDestroyTransactionCtx);
TW_HLE_MAIN(sceNpLookupAbortTransaction, sceNpLookupAbortTransaction);
TW_HLE_MAIN(sceNpLookupPollAsync, sceNpLookupPollAsync);
TW_HLE_MAIN(sceNpLookupWaitAsync, sceNpLookupPollAsync);
TW_HLE_MAIN(sceNpLookupUserProfileAsync, sceNpLookupUserProfileAsync);
// The blocking names share the Async handlers, which have done all their work by the time they
// return.
TW_HLE_MAIN(sceNpLookupUserProfile, sceNpLookupUserProfileAsync);
TW_HLE_MAIN(sceNpLookupAvatarImageAsync, sceNpLookupAvatarImageAsync);
TW_HLE_MAIN(sceNpLookupAvatarImage, sceNpLookupAvatarImageAsync);

// ---- sceNpSignaling ----

uint64_t sceNpSignalingInit(TW_HLE_ARGS) {
  std::printf("[sceNpSignaling] Init()\n");
  if (sig_init) return err(kSigAlready);
  // Contexts are wiped here and not in Term, so those left from an earlier session cannot fill the
  // table of the next.
  std::memset(sig, 0, sizeof sig);
  sig_init = true;
  return 0;
}

uint64_t sceNpSignalingTerm(TW_HLE_ARGS) {
  std::printf("[sceNpSignaling] Term()\n");
  sig_init = false;
  return 0;
}

uint64_t sceNpSignalingCreateCtx(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  std::printf("[sceNpSignaling] CreateCtx()\n");
  if (!sig_init) return err(kSigNotInit);
  // The out pointer is checked before a slot is claimed; otherwise a bad pointer would use up a
  // context whose id the game never learns.
  if (!np_range(r6, 4)) return err(kSigNull);
  for (uint32_t i = 0; i < 8; i++) {
    if (sig[i].in_use) continue;
    sig[i] = {true, uint32_t(r4), uint32_t(r5)};
    // The id goes out through r6 and the return value is only a status, which is why 0 can be a
    // valid id here.
    np_put<uint32_t>(r6, i);
    return 0;
  }
  return err(kSigNoCtx);
}

uint64_t sceNpSignalingDestroyCtx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  uint32_t id = uint32_t(r3);
  std::printf("[sceNpSignaling] DestroyCtx(%u)\n", id);
  // The comparison is unsigned, so a guest value of -1 becomes 0xFFFFFFFF and fails the range test
  // before the array is read.
  if (id > 7 || !sig[id].in_use) return err(kSigBadCtx);
  sig[id] = {};
  return 0;
}

uint64_t sceNpSignalingActivateConnection(TW_HLE_ARGS) {
  std::printf("[sceNpSignaling] ActivateConnection() - offline\n");
  return err(kSigOffline);
}
// Succeeds for any id: no connection is ever activated, so there is nothing to take down.
uint64_t sceNpSignalingDeactivateConnection(TW_HLE_ARGS) { return 0; }

uint64_t sceNpSignalingGetConnectionStatus(uint64_t, uint64_t, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t,
                                           uint64_t, uint64_t) {
  // The outputs are written from left to right and the first refusal ends the call, so earlier
  // ones may already hold 0 when kSigNull is returned. The third is a 16-bit value, the other two
  // are words.
  if (!np_put_opt<uint32_t>(r5, 0) || !np_put_opt<uint32_t>(r6, 0) || !np_put_opt<uint16_t>(r7, 0))
    return err(kSigNull);
  return 0;
}

uint64_t sceNpSignalingGetConnectionInfo(uint64_t, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
  if (!np_range(r5, 20)) return err(kSigNull);
  // All 20 bytes are zeroed, so the game reads zeros and not whatever its buffer held.
  guest_fill(uint32_t(r5), 0, 20);
  return 0;
}

uint64_t sceNpSignalingGetLocalNetInfo(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
  // The local machine is reported as the IPv4 loopback address with a zero 16-bit value beside it,
  // so no real network address reaches the game.
  if (!np_put_opt<uint32_t>(r3, 0x7F000001) || !np_put_opt<uint16_t>(r4, 0)) return err(kSigNull);
  return 0;
}

uint64_t sceNpSignalingGetPeerNetInfo(uint64_t, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  if (!np_put_opt<uint32_t>(r5, 0) || !np_put_opt<uint16_t>(r6, 0)) return err(kSigNull);
  return 0;
}

TW_HLE_MAIN(sceNpSignalingInit, sceNpSignalingInit);
TW_HLE_MAIN(sceNpSignalingTerm, sceNpSignalingTerm);
TW_HLE_MAIN(sceNpSignalingCreateCtx, sceNpSignalingCreateCtx);
TW_HLE_MAIN(sceNpSignalingDestroyCtx, sceNpSignalingDestroyCtx);
TW_HLE_MAIN(sceNpSignalingActivateConnection, sceNpSignalingActivateConnection);
TW_HLE_MAIN(sceNpSignalingDeactivateConnection, sceNpSignalingDeactivateConnection);
TW_HLE_MAIN(sceNpSignalingGetConnectionStatus, sceNpSignalingGetConnectionStatus);
TW_HLE_MAIN(sceNpSignalingGetConnectionInfo, sceNpSignalingGetConnectionInfo);
TW_HLE_MAIN(sceNpSignalingGetLocalNetInfo, sceNpSignalingGetLocalNetInfo);
TW_HLE_MAIN(sceNpSignalingGetPeerNetInfo, sceNpSignalingGetPeerNetInfo);

// ---- sceNpSns ----

uint64_t sceNpSnsInit(TW_HLE_ARGS) {
  std::printf("[sceNpSns] Init()\n");
  if (sns_init) return err(kSnsAlready);
  sns_init = true;
  return 0;
}
uint64_t sceNpSnsTerm(TW_HLE_ARGS) {
  std::printf("[sceNpSns] Term()\n");
  // Succeeds even without an Init, unlike sceNpBasicTerm, which reports a missing one.
  sns_init = false;
  return 0;
}
uint64_t sceNpSnsFbCheckThisUserAccount(TW_HLE_ARGS) {
  std::printf("[sceNpSns] FbCheckThisUserAccount() - offline\n");
  return err(kSnsOffline);
}
// Like the other account calls here, this fails with kSnsOffline whether or not sceNpSnsInit has
// run.
uint64_t sceNpSnsFbGetLongAccessToken(TW_HLE_ARGS) { return err(kSnsOffline); }
uint64_t sceNpSnsFbPostFeedMessage(TW_HLE_ARGS) {
  std::printf("[sceNpSns] FbPostFeedMessage() - offline\n");
  return err(kSnsOffline);
}
// No callbacks are queued for this service, so the init state is all there is to report.
uint64_t sceNpSnsCheckCallback(TW_HLE_ARGS) { return sns_init ? 0 : err(kSnsNotInit); }

TW_HLE_MAIN(sceNpSnsInit, sceNpSnsInit);
TW_HLE_MAIN(sceNpSnsTerm, sceNpSnsTerm);
TW_HLE_MAIN(sceNpSnsFbCheckThisUserAccount, sceNpSnsFbCheckThisUserAccount);
TW_HLE_MAIN(sceNpSnsFbGetLongAccessToken, sceNpSnsFbGetLongAccessToken);
TW_HLE_MAIN(sceNpSnsFbPostFeedMessage, sceNpSnsFbPostFeedMessage);
TW_HLE_MAIN(sceNpSnsCheckCallback, sceNpSnsCheckCallback);
