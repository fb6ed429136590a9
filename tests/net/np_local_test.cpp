// The NP services answered locally: empty lists, printed messages, lookup and
// signaling context tables, the fixed offline answers.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/net/np_test_util.h"

namespace {

// Calls the NP basic, clans, SNS, lookup and signaling services by name and checks the returned
// code, the guest memory written and, through call_out, the exact printed text. Each test is one
// ordered script: a service is initialised, its tables are filled or its calls refused, and later
// checks rest on the ids and memory left by earlier ones. Output words are often preset to a
// nonzero value, so that a zero read back proves a write. Error codes also show which check comes
// first, such as a null pointer before a full table.
struct NpLocal : NpFixture {};

TEST_F(NpLocal, basic_counts_are_empty_and_messages_are_printed_not_sent) {
  EXPECT_EQ(call("sceNpBasicGetBlockListEntryCount", {kNpOut}), 0u);  // even before Init
  EXPECT_EQ(guest_read32(kNpOut), 0u);
  // A null out pointer and one just above kNpTop are refused with the same code, although the
  // service itself needs no Init for this call.
  EXPECT_EQ(call("sceNpBasicGetBlockListEntryCount", {0}), np_err(0x8002AA03));
  EXPECT_EQ(call("sceNpBasicGetBlockListEntryCount", {kNpTop + 1}), np_err(0x8002AA03));
  // Neither basic nor NP initialised.
  for (const char* name : {"sceNpBasicGetFriendListEntry", "sceNpBasicGetFriendPresence", "sceNpBasicSendMessage",
                           "sceNpBasicRegisterHandler", "sceNpBasicUnregisterHandler", "sceNpBasicSetPresence",
                           "sceNpBasicAddBlockListEntry", "sceNpBasicRecvInGameInvitation"})
    EXPECT_EQ(call(name, {0, 0, 0}), np_err(0x8002AA01)) << name;
  // Term without a preceding Init gets the same not-initialised code as the calls in the loop.
  EXPECT_EQ(call("sceNpBasicTerm"), np_err(0x8002AA01));

  std::string out;
  EXPECT_EQ(call_out("sceNpBasicInit", {0x1000, 0x8000}, &out), 0u);
  // The printed pool size is the second argument in decimal: 0x8000 is 32768.
  EXPECT_EQ(out, "[sceNpBasic] Init(poolSize=32768)\n");
  // A second Init is refused while the first still holds, whatever its arguments.
  EXPECT_EQ(call("sceNpBasicInit", {0, 0}), np_err(0x8002AA02));
  EXPECT_EQ(call("sceNpBasicGetEvent", {kNpOut, kNpOut2, kNpText}), np_err(0x8002A66A));
  EXPECT_EQ(call("sceNpBasicRegisterHandler", {1, 0x1000, 2}), 0u);
  EXPECT_EQ(call("sceNpBasicGetFriendListEntryCount", {kNpOut}), 0u);
  // The friend count succeeds, but the list has no entries, so even index 0 is out of range.
  EXPECT_EQ(call("sceNpBasicGetFriendListEntry", {0, kNpOut}), np_err(0x8002AA08));
  EXPECT_EQ(call("sceNpBasicGetFriendPresence", {kNpOut, kNpOut2}), np_err(0x8002AA08));
  // A null presence pointer is refused even with size 0; a real pointer with 4 bytes is accepted.
  EXPECT_EQ(call("sceNpBasicSetPresence", {0, 0}), np_err(0x8002AA03));
  EXPECT_EQ(call("sceNpBasicSetPresence", {kNpOut, 4}), 0u);

  // The name has 21 characters, while the printed lines show the first 16, "Recipient_Name_L".
  // That cut is part of the expected text from here on.
  tw_test_put_string(kNpText, "Recipient_Name_Longer");
  EXPECT_EQ(call_out("sceNpBasicSendMessage", {kNpText, 0}, &out), np_err(0x8002AA07));
  EXPECT_EQ(out, "[sceNpBasic] SendMessage(to=Recipient_Name_L)\n");
  tw_test_put_string(kNpOut2, "Hello");
  EXPECT_EQ(call_out("sceNpBasicSendMessageAttachment", {kNpText, kNpOut2}, &out), np_err(0x8002AA07));
  EXPECT_EQ(out, "[sceNpBasic] SendMessageAttachment(to=Recipient_Name_L, subj=Hello)\n");
  // Null strings print as "(null)" and leave the result unchanged: it is still the offline code
  // 0x8002AA07.
  EXPECT_EQ(call_out("sceNpBasicSendMessageAttachment", {0, 0}, &out), np_err(0x8002AA07));
  EXPECT_EQ(out, "[sceNpBasic] SendMessageAttachment(to=(null), subj=(null))\n");
  EXPECT_EQ(call_out("sceNpBasicSendInGameInvitation", {kNpText}, &out), np_err(0x8002AA07));
  EXPECT_EQ(out, "[sceNpBasic] SendInGameInvitation(to=Recipient_Name_L)\n");
  // Unlike the send calls, adding a block entry reports success, so only the count read afterwards
  // shows that the list stayed empty.
  EXPECT_EQ(call_out("sceNpBasicAddBlockListEntry", {kNpText}, &out), 0u);
  EXPECT_EQ(out, "[sceNpBasic] AddBlockListEntry(Recipient_Name_L)\n");
  EXPECT_EQ(call("sceNpBasicGetBlockListEntryCount", {kNpOut}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0u);  // nothing was stored

  // The 9 makes the zero below meaningful: the call clears the output word even though it fails.
  guest_write32(kNpOut, 9);
  EXPECT_EQ(call("sceNpBasicRecvInGameInvitation", {0, 0, kNpOut}), np_err(0x8002AA08));
  EXPECT_EQ(guest_read32(kNpOut), 0u);
  EXPECT_EQ(call("sceNpBasicGetPlayersHistoryEntryCount", {0, kNpOut}), 0u);
  EXPECT_EQ(call("sceNpBasicGetPlayersHistoryEntryCount", {0, 0}), np_err(0x8002AA03));
  // The word was just zero, so the 1 read next is written by this call.
  EXPECT_EQ(call("sceNpBasicAddPlayersHistoryAsync", {kNpText, 1, 0, kNpOut}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 1u);
  EXPECT_EQ(call("sceNpBasicRegisterContextSensitiveHandler", {0, 0, 0}), 0u);
  EXPECT_EQ(call("sceNpBasicUnregisterHandler"), 0u);
  EXPECT_EQ(call("sceNpBasicTerm"), 0u);
  // The NP core's flag alone counts as initialised.
  call("sceNpInit", {0, 0});
  // 0x8002AA07 is the offline answer. 0x8002AA01 would mean that the call had stopped at the
  // initialisation check, as it did at the start of the test.
  EXPECT_EQ(call("sceNpBasicSendMessage", {kNpText}), np_err(0x8002AA07));
}

TEST_F(NpLocal, clans_and_sns_are_offline) {
  struct row {
    const char* name;
    // The rows depend on their order. CheckCallback fails before Init, passes after it and, for
    // clans, fails again after Term. A repeated Init still prints its line before returning the
    // already-initialised code.
    uint64_t result;
    const char* line;  // or null: prints nothing
  } rows[] = {
      {"sceNpClansCheckCallback", np_err(0x80022301), nullptr},
      {"sceNpClansInit", 0, "[sceNpClans] Init()\n"},
      {"sceNpClansInit", np_err(0x80022302), "[sceNpClans] Init()\n"},
      {"sceNpClansCheckCallback", 0, nullptr},
      {"sceNpClansCreateClan", np_err(0x80022304), "[sceNpClans] CreateClan() - offline\n"},
      {"sceNpClansJoinClan", np_err(0x80022304), nullptr},
      {"sceNpClansLeaveClan", np_err(0x80022304), nullptr},
      {"sceNpClansGetClanInfo", np_err(0x80022304), nullptr},
      {"sceNpClansSearchByName", np_err(0x80022304), nullptr},
      {"sceNpClansGetMemberList", np_err(0x80022304), nullptr},
      {"sceNpClansAbortRequest", 0, nullptr},
      {"sceNpClansTerm", 0, "[sceNpClans] Term()\n"},
      {"sceNpClansCheckCallback", np_err(0x80022301), nullptr},
      {"sceNpSnsCheckCallback", np_err(0x80024501), nullptr},
      {"sceNpSnsInit", 0, "[sceNpSns] Init()\n"},
      {"sceNpSnsInit", np_err(0x80024502), "[sceNpSns] Init()\n"},
      {"sceNpSnsCheckCallback", 0, nullptr},
      {"sceNpSnsFbCheckThisUserAccount", np_err(0x80024504), "[sceNpSns] FbCheckThisUserAccount() - offline\n"},
      {"sceNpSnsFbGetLongAccessToken", np_err(0x80024504), nullptr},
      {"sceNpSnsFbPostFeedMessage", np_err(0x80024504), "[sceNpSns] FbPostFeedMessage() - offline\n"},
      {"sceNpSnsTerm", 0, "[sceNpSns] Term()\n"},
  };
  for (const row& r : rows) {
    std::string out;
    EXPECT_EQ(call_out(r.name, {0, 0, 0}, &out), r.result) << r.name;
    // A null line is compared as an empty string, so silence is checked as strictly as text.
    EXPECT_EQ(out, r.line ? r.line : "") << r.name;
  }
}

TEST_F(NpLocal, lookup_contexts_and_complete_lookups) {
  EXPECT_EQ(call("sceNpLookupInit"), 0u);
  // Title ids count from 1 and the table holds eight, so the ninth create below fails. ASSERT
  // stops the test here because the later checks use these ids.
  for (uint64_t i = 1; i <= 8; i++) ASSERT_EQ(call("sceNpLookupCreateTitleCtx", {kNpOut}), i);
  EXPECT_EQ(call("sceNpLookupCreateTitleCtx", {kNpOut}), np_err(0x8002AA04));
  EXPECT_EQ(call("sceNpLookupDestroyTitleCtx", {8}), 0u);
  EXPECT_EQ(call("sceNpLookupDestroyTitleCtx", {8}), np_err(0x8002A106));
  // Id 0 was never handed out, and it gets the same code as an id destroyed twice.
  EXPECT_EQ(call("sceNpLookupDestroyTitleCtx", {0}), np_err(0x8002A106));
  EXPECT_EQ(call("sceNpLookupCreateTransactionCtx", {8}), np_err(0x8002A106));  // destroyed
  EXPECT_EQ(call("sceNpLookupCreateTransactionCtx", {9}), np_err(0x8002A106));
  // Transaction ids count from 1 on their own, and one title context may own all 32 of them; the
  // 33rd is refused.
  for (uint64_t i = 1; i <= 32; i++) ASSERT_EQ(call("sceNpLookupCreateTransactionCtx", {1}), i);
  EXPECT_EQ(call("sceNpLookupCreateTransactionCtx", {1}), np_err(0x8002AA04));

  guest_write32(kNpOut, 9);
  EXPECT_EQ(call("sceNpLookupPollAsync", {5, kNpOut}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0u);
  EXPECT_EQ(call("sceNpLookupWaitAsync", {5, 0}), 0u);
  // Aborting leaves the transaction in its table: the destroy that follows still finds id 5, and
  // only the second destroy fails.
  EXPECT_EQ(call("sceNpLookupAbortTransaction", {5}), 0u);
  EXPECT_EQ(call("sceNpLookupDestroyTransactionCtx", {5}), 0u);
  EXPECT_EQ(call("sceNpLookupDestroyTransactionCtx", {5}), np_err(0x8002A106));
  EXPECT_EQ(call("sceNpLookupPollAsync", {5, kNpOut}), np_err(0x8002A106));
  EXPECT_EQ(call("sceNpLookupAbortTransaction", {33}), np_err(0x8002A106));

  // A user profile: the NpId copied, its id as the name, fixed languages and country.
  uint8_t npid[36] = {};
  std::memcpy(npid, "Other_Player", 12);
  // A nonzero byte beyond the 16 name bytes shows that the whole 36-byte NpId is copied, not just
  // the name.
  npid[20] = 0x42;
  guest_write_bytes(kNpText, npid, 36);
  const uint32_t info = 0x30100000, about = 0x30101000, langs = 0x30102000, country = 0x30103000,
                 avatar = 0x30200000;
  // The 0xEE fill exposes bytes that the call leaves unwritten, since the record must come back as
  // zeros after its first 52 bytes.
  guest_fill(info, 0xEE, 212);
  guest_fill(about, 0xEE, 64);
  guest_write32(avatar + 204800, 0x1234);
  // Transaction 6 is used because 5 was destroyed above.
  ASSERT_EQ(call("sceNpLookupUserProfileAsync", {6, kNpText, info, about, langs, country, avatar}), 0u);
  uint8_t rec[212];
  guest_read_bytes(info, rec, 212);
  EXPECT_EQ(std::memcmp(rec, npid, 36), 0);
  // The name follows the NpId: bytes 0 to 35 hold the id, 36 to 51 the name, and 52 to 211 are
  // zero.
  EXPECT_EQ(std::memcmp(rec + 36, npid, 16), 0);
  for (int i = 52; i < 212; i++) ASSERT_EQ(rec[i], 0) << i;
  EXPECT_EQ(guest_read64(about), 0u);
  EXPECT_EQ(guest_read32(langs), 1u);
  EXPECT_EQ(guest_read32(country), 0x75730000u);
  EXPECT_EQ(guest_read32(avatar + 204800), 0u);
  EXPECT_EQ(call("sceNpLookupUserProfile", {6, 0, info}), np_err(0x8002AA03));
  EXPECT_EQ(call("sceNpLookupUserProfile", {40, kNpText}), np_err(0x8002A106));
  // An avatar whose size word lies past the top of the guest space: refused, nothing written.
  guest_fill(info, 0xEE, 212);
  // The avatar's size word sits 204800 (0x32000) bytes in, so 0xFFFF0000 + 0x32000 = 0x100022000
  // no longer fits in 32 bits. The byte read next shows that this is checked before the profile
  // record is written.
  EXPECT_EQ(call("sceNpLookupUserProfile", {6, kNpText, info, 0, 0, 0, 0xFFFF0000}), np_err(0x8002AA03));
  EXPECT_EQ(guest_read8(info), 0xEE);
  guest_write32(avatar + 204800, 7);
  EXPECT_EQ(call("sceNpLookupAvatarImageAsync", {6, kNpText, avatar}), 0u);
  EXPECT_EQ(guest_read32(avatar + 204800), 0u);
  EXPECT_EQ(call("sceNpLookupAvatarImage", {6, kNpText, 0xFFFE0000}), np_err(0x8002AA03));
  EXPECT_EQ(call("sceNpLookupAvatarImage", {0, kNpText, avatar}), np_err(0x8002A106));
  EXPECT_EQ(call("sceNpLookupTerm"), 0u);
}

TEST_F(NpLocal, signaling_contexts_and_connection_queries) {
  EXPECT_EQ(call("sceNpSignalingCreateCtx", {kNpText, 0x1000, 0, kNpOut}), np_err(0x80022A01));
  EXPECT_EQ(call("sceNpSignalingInit"), 0u);
  EXPECT_EQ(call("sceNpSignalingInit"), np_err(0x80022A02));
  // Signaling ids start at 0, unlike the lookup ids, and come back through the out word rather
  // than as the result.
  for (uint32_t i = 0; i < 8; i++) {
    ASSERT_EQ(call("sceNpSignalingCreateCtx", {kNpText, 0x1000, i, kNpOut}), 0u);
    EXPECT_EQ(guest_read32(kNpOut), i);
  }
  EXPECT_EQ(call("sceNpSignalingCreateCtx", {kNpText, 0x1000, 0, kNpOut}), np_err(0x80022A04));
  // The table is still full here, so this code shows that the null out pointer is tested before
  // the search for a free slot.
  EXPECT_EQ(call("sceNpSignalingCreateCtx", {kNpText, 0x1000, 0, 0}), np_err(0x80022A03));
  std::string out;
  EXPECT_EQ(call_out("sceNpSignalingDestroyCtx", {8}, &out), np_err(0x80022A06));
  // The line is printed even when the id is refused; 8 is one past the last id, 7.
  EXPECT_EQ(out, "[sceNpSignaling] DestroyCtx(8)\n");
  EXPECT_EQ(call("sceNpSignalingDestroyCtx", {3}), 0u);
  EXPECT_EQ(call("sceNpSignalingDestroyCtx", {3}), np_err(0x80022A06));
  EXPECT_EQ(call_out("sceNpSignalingActivateConnection", {0, kNpText, kNpOut}, &out), np_err(0x80022A05));
  EXPECT_EQ(out, "[sceNpSignaling] ActivateConnection() - offline\n");
  EXPECT_EQ(call("sceNpSignalingDeactivateConnection", {0, 1}), 0u);

  const uint32_t st = 0x30100000, ad = 0x30100010, po = 0x30100020;
  // One fill of 64 bytes covers the three outputs, which lie 16 bytes apart.
  guest_fill(st, 0xEE, 64);
  EXPECT_EQ(call("sceNpSignalingGetConnectionStatus", {0, 1, st, ad, po}), 0u);
  EXPECT_EQ(guest_read32(st), 0u);
  EXPECT_EQ(guest_read32(ad), 0u);
  EXPECT_EQ(guest_read16(po), 0u);
  // The port is a 16-bit write, so the two bytes behind it must keep the fill.
  EXPECT_EQ(guest_read16(po + 2), 0xEEEEu);
  guest_fill(st, 0xEE, 64);
  EXPECT_EQ(call("sceNpSignalingGetConnectionInfo", {0, 1, st}), 0u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(guest_read32(st + 4 * i), 0u);
  // The info record is five words, 20 bytes; byte 20 must stay untouched.
  EXPECT_EQ(guest_read8(st + 20), 0xEE);
  EXPECT_EQ(call("sceNpSignalingGetConnectionInfo", {0, 1, 0}), np_err(0x80022A03));
  EXPECT_EQ(call("sceNpSignalingGetLocalNetInfo", {ad, po}), 0u);
  EXPECT_EQ(guest_read32(ad), 0x7F000001u);
  EXPECT_EQ(guest_read16(po), 0u);
  EXPECT_EQ(call("sceNpSignalingGetPeerNetInfo", {0, 1, ad, po}), 0u);
  EXPECT_EQ(guest_read32(ad), 0u);
  EXPECT_EQ(call("sceNpSignalingTerm"), 0u);
  EXPECT_EQ(call("sceNpSignalingCreateCtx", {kNpText, 0x1000, 0, kNpOut}), np_err(0x80022A01));
}

}  // namespace
