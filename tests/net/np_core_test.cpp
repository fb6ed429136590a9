// NP identity records, the manager's status, tickets and time, the utilities and the
// EULA utility's delivery through the system-utility pump.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "host/time.h"
#include "net/ubra.h"
#include "tests/net/np_test_util.h"
#include "tests/support/test_util.h"

namespace {

// Exercises the NP identity, manager, utility and EULA calls by name and checks codes, guest
// records and printed lines. The identity records draw on one shared name, either the configured
// online ID or a changeable fake one. Manager and EULA callbacks are queued by the call and run by
// pump(), which leaves one g_np_calls entry for each: the callback address followed by eight
// arguments. online() may come before or after sceNpInit, and it changes what later calls answer.
struct NpCore : NpFixture {};

TEST_F(NpCore, identity_records_carry_the_fake_user_name_until_it_is_changed) {
  EXPECT_EQ(call("sceNpGetNpId", {0, kNpOut}), np_err(0x8002AA01));
  EXPECT_EQ(call("sceNpTerm"), np_err(0x8002AA01));
  std::string out;
  EXPECT_EQ(call_out("sceNpInit", {0x10000, 0x1000}, &out), 0u);
  EXPECT_EQ(out, "[sceNp] Init(poolSize=65536, username=\"PS3Player\")\n");
  EXPECT_EQ(call("sceNpInit", {0, 0}), np_err(0x8002AA02));

  // The sceNpManager rows expect the line of the plain function with user 0, without "Manager" in
  // the text. In the profile row the second name sits at offset 36, the size of the record that
  // sceNpGetNpId fills.
  struct row {
    const char* name;
    bool user;  // takes a user number first
    uint32_t size, name_at2;  // record size; a second copy of the name (0: none)
    const char* line;
  } rows[] = {
      {"sceNpGetNpId", true, 36, 0, "[sceNp] GetNpId(user=1) -> \"PS3Player\"\n"},
      {"sceNpGetOnlineId", true, 20, 0, "[sceNp] GetOnlineId(user=1) -> \"PS3Player\"\n"},
      {"sceNpGetOnlineName", true, 48, 0, "[sceNp] GetOnlineName(user=1) -> \"PS3Player\"\n"},
      {"sceNpGetUserProfile", true, 212, 36, "[sceNp] GetUserProfile(user=1) -> \"PS3Player\"\n"},
      {"sceNpManagerGetNpId", false, 36, 0, "[sceNp] GetNpId(user=0) -> \"PS3Player\"\n"},
      {"sceNpManagerGetOnlineId", false, 20, 0, "[sceNp] GetOnlineId(user=0) -> \"PS3Player\"\n"},
      {"sceNpManagerGetOnlineName", false, 48, 0, "[sceNp] GetOnlineName(user=0) -> \"PS3Player\"\n"},
  };
  for (const row& r : rows) {
    guest_fill(kNpOut, 0xEE, 300);
    // A braced list cannot be an operand of ?:, so both argument shapes are named first and the
    // row picks one. Each list's array lives as long as its variable, which covers the call.
    std::initializer_list<uint64_t> args1 = {1, kNpOut}, args0 = {kNpOut};
    EXPECT_EQ(call_out(r.name, r.user ? args1 : args0, &out), 0u) << r.name;
    EXPECT_EQ(out, r.line);
    // Sized for the largest record in the table, the 212-byte profile; a row with a bigger size
    // needs a bigger buffer here.
    uint8_t rec[212];
    guest_read_bytes(kNpOut, rec, r.size);
    EXPECT_EQ(std::memcmp(rec, "PS3Player", 9), 0) << r.name;
    // Starts at 9, the length of "PS3Player", so the terminator is checked as well. For the
    // profile, bytes 36 to 44 are skipped as the second name, leaving 9 to 35 and 45 to 211 to be
    // zero.
    for (uint32_t i = 9; i < r.size; i++) {
      if (r.name_at2 && i >= r.name_at2 && i < r.name_at2 + 9) continue;
      ASSERT_EQ(rec[i], 0) << r.name << " byte " << i;
    }
    if (r.name_at2) {
      EXPECT_EQ(std::memcmp(rec + r.name_at2, "PS3Player", 9), 0);
    }
    EXPECT_EQ(guest_read8(kNpOut + r.size), 0xEE) << r.name;  // nothing past the record
    std::initializer_list<uint64_t> null1 = {1, 0}, null0 = {0}, top1 = {1, kNpTop}, top0 = {kNpTop};
    EXPECT_EQ(call(r.name, r.user ? null1 : null0), np_err(0x8002AA03)) << r.name;
    EXPECT_EQ(call(r.name, r.user ? top1 : top0), np_err(0x8002AA03)) << r.name;
  }

  tw_test_put_string(kNpText, "ABCDEFGHIJKLMNOPQRST");  // 20 characters: the first 16 kept
  EXPECT_EQ(call("sceNpSetFakeUsername", {kNpText}), 0u);
  // A null name is accepted and changes nothing: the record read next still holds the sixteen
  // letters set just before.
  EXPECT_EQ(call("sceNpSetFakeUsername", {0}), 0u);
  call("sceNpGetNpId", {0, kNpOut});
  EXPECT_EQ(np_guest_text(kNpOut, 36), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(call("sceNpTerm"), 0u);
}

TEST_F(NpCore, the_configured_online_id_names_every_record) {
  online("Tester_1");
  call("sceNpInit", {0, 0});
  // The profile is used because it is the record with two copies of the name, so one call shows
  // that both follow the configured ID.
  call("sceNpGetUserProfile", {0, kNpOut});
  EXPECT_EQ(np_guest_text(kNpOut), "Tester_1");
  EXPECT_EQ(np_guest_text(kNpOut + 36), "Tester_1");
}

TEST_F(NpCore, readers_never_see_a_half_changed_fake_name) {
  call("sceNpInit", {0, 0});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The names differ in length and in every letter, so a mixed read such as "bbbbAAAAAAAAAAAA"
    // equals neither of them.
    const char* names[2] = {"AAAAAAAAAAAAAAAA", "bbbb"};
    // The loop has its own limit besides the stop flag, so the thread ends in any case; i & 1
    // alternates between the two names.
    for (int i = 0; i < 20000 && !stop.load(); i++) ubra_set_fake_username(names[i & 1]);
  });
  int bad = 0;
  for (int i = 0; i < 2000; i++) {
    call("sceNpManagerGetOnlineId", {kNpOut});
    std::string s = np_guest_text(kNpOut, 20);
    // "PS3Player" is allowed because reads may happen before the writer's first change. Mismatches
    // are counted and not asserted here: an ASSERT would return while the thread is still
    // joinable, and its destructor would end the whole program.
    if (s != "AAAAAAAAAAAAAAAA" && s != "bbbb" && s != "PS3Player") bad++;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(NpCore, account_values_and_languages) {
  call("sceNpInit", {0, 0});
  std::string out;
  EXPECT_EQ(call_out("sceNpGetAccountRegion", {0, kNpOut}, &out), 0u);
  // The region is two ASCII letters in the low half of the word: 0x55 is 'U' and 0x53 is 'S'. The
  // manager's variant, tested further down, has lower-case letters in the high half.
  EXPECT_EQ(guest_read32(kNpOut), 0x5553u);
  EXPECT_EQ(out, "[sceNp] GetAccountRegion(user=0) -> US\n");
  EXPECT_EQ(call_out("sceNpGetAccountAge", {2, kNpOut}, &out), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 25u);
  EXPECT_EQ(out, "[sceNp] GetAccountAge(user=2) -> 25\n");
  EXPECT_EQ(call("sceNpManagerGetAccountAge", {kNpOut2}), 0u);
  EXPECT_EQ(guest_read32(kNpOut2), 25u);
  // Three words are filled because the call must write all of them: English in the first and 0 in
  // the two unused places.
  guest_fill(kNpOut, 0xEE, 12);
  EXPECT_EQ(call_out("sceNpGetMyLanguages", {kNpOut}, &out), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 1u);
  EXPECT_EQ(guest_read32(kNpOut + 4), 0u);
  EXPECT_EQ(guest_read32(kNpOut + 8), 0u);
  EXPECT_EQ(out, "[sceNp] GetMyLanguages() -> English\n");
  // Only 8 bytes remain from this address to the top, and the three words need 12.
  EXPECT_EQ(call("sceNpGetMyLanguages", {0xFFFFFFF8}), np_err(0x8002AA03));
  guest_write32(kNpOut, 9);
  guest_write32(kNpOut2, 9);
  EXPECT_EQ(call("sceNpManagerGetContentRatingFlag", {kNpOut, kNpOut2}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0u);
  EXPECT_EQ(guest_read32(kNpOut2), 25u);
  // Both out-pointers are optional here, unlike in most calls of this test, where null is an
  // error.
  EXPECT_EQ(call("sceNpManagerGetContentRatingFlag", {0, 0}), 0u);
  EXPECT_EQ(call("sceNpManagerGetChatRestrictionFlag", {0}), 0u);
  // Offline: no account region, no network time, no tickets.
  EXPECT_EQ(call("sceNpManagerGetAccountRegion", {kNpOut, kNpOut2}), np_err(0x8002AA0C));
  // Still offline, but the null pointer decides the code: arguments are checked before the online
  // state. The network time call behaves the same way.
  EXPECT_EQ(call("sceNpManagerGetAccountRegion", {0, kNpOut2}), np_err(0x8002AA03));
  EXPECT_EQ(call("sceNpManagerGetNetworkTime", {kNpOut}), np_err(0x8002AA0C));
  EXPECT_EQ(call("sceNpManagerGetNetworkTime", {0}), np_err(0x8002AA03));
}

TEST_F(NpCore, online_region_and_network_time_in_microseconds_since_year_one) {
  online();
  call("sceNpInit", {0, 0});
  EXPECT_EQ(call("sceNpManagerGetAccountRegion", {kNpOut, kNpOut2}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0x75730000u);  // 'u' 's' 0 0
  EXPECT_EQ(guest_read32(kNpOut2), 1u);
  // The host clock is read before and after the call, so the guest's value must lie between them
  // even if a second ticks over meanwhile.
  uint64_t before = uint64_t(host_wall_time_ms() / 1000);
  EXPECT_EQ(call("sceNpManagerGetNetworkTime", {kNpOut}), 0u);
  uint64_t after = uint64_t(host_wall_time_ms() / 1000);
  uint64_t t = guest_read64(kNpOut);
  // The value counts microseconds but moves in whole seconds. The bounds below are cut to seconds
  // in the same way, so equality with either is possible.
  EXPECT_EQ(t % 1000000, 0u);
  // The constant is the span from 1 January of year 1 to 1970 in microseconds: 719162 days * 86400
  // s * 1000000.
  EXPECT_GE(t, before * 1000000 + 62135596800000000ull);
  EXPECT_LE(t, after * 1000000 + 62135596800000000ull);
}

TEST_F(NpCore, manager_status_prints_once_per_change_and_callbacks_queue_only_online) {
  call("sceNpInit", {0, 0});
  // Output is captured around the whole loop because call_out covers just one call, and the point
  // is that three calls print a single line between them.
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; i++) EXPECT_EQ(call("sceNpManagerGetStatus", {kNpOut}), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[sceNp] ManagerGetStatus() -> OFFLINE\n");
  EXPECT_EQ(int32_t(guest_read32(kNpOut)), -1);
  EXPECT_EQ(call("sceNpManagerGetStatus", {0}), np_err(0x8002AA03));

  EXPECT_EQ(call_out("sceNpManagerRegisterCallback", {0x4000, 0x77}, &out), 0u);
  EXPECT_EQ(out, "[sceNp] ManagerRegisterCallback()\n");
  pump();
  EXPECT_TRUE(g_np_calls.empty());  // offline: stored, nothing queued
  EXPECT_EQ(call_out("sceNpManagerRequestTicket2", {kNpOut, 0, kNpText, 0, 16}, &out), np_err(0x8002AA0C));
  EXPECT_EQ(out, "[sceNp] ManagerRequestTicket2() -> OFFLINE\n");

  online();
  // The status is now 3 instead of -1, and that change is what makes the line print again.
  EXPECT_EQ(call_out("sceNpManagerGetStatus", {kNpOut}, &out), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 3u);
  EXPECT_EQ(out, "[sceNp] ManagerGetStatus() -> ONLINE\n");
  EXPECT_EQ(call("sceNpManagerRegisterCallback", {0x4000, 0x77}), 0u);
  // 1024 is the largest size accepted and 1025 the first refused. This and the two null-pointer
  // requests queue nothing, as the count of two calls after the pump shows.
  EXPECT_EQ(call("sceNpManagerRequestTicket2", {kNpOut, 0, kNpText, 0, 1025}), np_err(0x8002A015));
  EXPECT_EQ(call("sceNpManagerRequestTicket2", {kNpOut, 0, 0, 0, 16}), np_err(0x8002A015));
  EXPECT_EQ(call("sceNpManagerRequestTicket2", {0, 0, kNpText, 0, 16}), np_err(0x8002A015));
  // The request itself returns 0 even though no ticket will come; the guest learns of the failure
  // from the callback.
  EXPECT_EQ(call_out("sceNpManagerRequestTicket2", {kNpOut, 0, kNpText, 0, 1024}, &out), 0u);
  EXPECT_EQ(out, "[sceNp] ManagerRequestTicket2() -> GOT_TICKET failed (ubra issues no tickets)\n");
  pump();
  // ASSERT, because the next lines index both entries and must not run on a shorter list.
  ASSERT_EQ(g_np_calls.size(), 2u);
  // An entry reads address, event, result, registered argument, then unused zeros. This first one,
  // with status 3, comes from registering while online; the second, event 255 with 0x8002AA0A,
  // comes from the ticket request.
  EXPECT_EQ(g_np_calls[0], (std::vector<uint64_t>{0x4000, 3, 0, 0x77, 0, 0, 0, 0, 0}));
  EXPECT_EQ(g_np_calls[1], (std::vector<uint64_t>{0x4000, 255, 0x8002AA0A, 0x77, 0, 0, 0, 0, 0}));
  // Unregistered: a ticket request queues nothing.
  EXPECT_EQ(call("sceNpManagerUnregisterCallback"), 0u);
  g_np_calls.clear();
  call("sceNpManagerRequestTicket2", {kNpOut, 0, kNpText, 0, 16});
  pump();
  EXPECT_TRUE(g_np_calls.empty());

  guest_write32(kNpOut, 99);
  EXPECT_EQ(call("sceNpManagerGetTicket", {0, kNpOut}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0u);
  EXPECT_EQ(call("sceNpManagerGetTicket", {0, 0}), np_err(0x8002AA03));
  // Parameter 11 is in range but there is no ticket to read it from, while 12 is past the end and
  // counts as a bad argument.
  EXPECT_EQ(call("sceNpManagerGetTicketParam", {11, kNpOut}), np_err(0x8002AA0A));
  EXPECT_EQ(call("sceNpManagerGetTicketParam", {12, kNpOut}), np_err(0x8002AA03));
  EXPECT_EQ(call("sceNpManagerGetTicketParam", {0, 0}), np_err(0x8002AA03));
  call("sceNpTerm");
  EXPECT_EQ(call("sceNpManagerGetStatus", {kNpOut}), np_err(0x8002AA01));
  EXPECT_EQ(call("sceNpManagerUnregisterCallback"), 0u);  // needs no init
}

TEST_F(NpCore, np_id_comparisons_and_online_id_checks) {
  uint8_t a[36] = {}, b[36] = {};
  std::memcpy(a, "Alice", 5);
  std::memcpy(b, "Alice", 5);
  guest_write_bytes(kNpOut, a, 36);
  guest_write_bytes(kNpOut2, b, 36);
  EXPECT_EQ(call("sceNpUtilCmpNpId", {kNpOut, kNpOut2}), 0u);
  // The text "Alice" ends at byte 5, so a comparison that stopped at the terminator would still
  // call these two records equal.
  guest_write8(kNpOut2 + 30, 1);  // differs only in byte 30
  EXPECT_EQ(call("sceNpUtilCmpNpId", {kNpOut, kNpOut2}), 1u);
  EXPECT_EQ(call("sceNpUtilCmpNpIdInOrder", {kNpOut, kNpOut2, kNpText}), 0u);
  // The order comes back through the out-word while the call itself returns 0. Only the sign
  // matters, and it must be read as signed: the first record is smaller because its byte 30 is 0
  // against 1.
  EXPECT_LT(int32_t(guest_read32(kNpText)), 0);
  EXPECT_EQ(call("sceNpUtilCmpNpIdInOrder", {kNpOut2, kNpOut, kNpText}), 0u);
  EXPECT_GT(int32_t(guest_read32(kNpText)), 0);
  EXPECT_EQ(call("sceNpUtilCmpNpIdInOrder", {kNpOut, kNpOut, kNpText}), 0u);
  EXPECT_EQ(guest_read32(kNpText), 0u);
  EXPECT_EQ(call("sceNpUtilCmpNpId", {0, kNpOut2}), np_err(0x80022502));
  EXPECT_EQ(call("sceNpUtilCmpNpId", {kNpOut, 0xFFFFFFF0}), np_err(0x80022502));
  EXPECT_EQ(call("sceNpUtilCmpNpIdInOrder", {kNpOut, kNpOut2, 0}), np_err(0x80022502));

  // Together the rows fix the rules: 3 to 16 characters, a letter first, then letters, digits, '-'
  // or '_'. "_abc" and "9abc" fail only because of their first character, since "a-b_c9" passes.
  struct row {
    const char* id;
    bool ok;
  } ids[] = {{"abc", true}, {"ABCDEFGHIJKLMNOP", true}, {"ABCDEFGHIJKLMNOPQ", false}, {"_abc", false},
             {"ab", false}, {"a-b_c9", true}, {"ab c", false}, {"9abc", false}, {"", false}};
  for (const row& r : ids) {
    tw_test_put_string(kNpText, r.id);
    EXPECT_EQ(call("sceNpUtilCheckOnlineId", {kNpText}), r.ok ? 0 : np_err(0x80022505)) << r.id;
  }
  EXPECT_EQ(call("sceNpUtilCheckOnlineId", {0}), np_err(0x80022502));
  guest_fill(0xFFFFFFF0, 'a', 16);  // no terminator before the top of the guest space
  // The top of the guest space ends the string like a terminator would, so this is a valid name of
  // 16 letters. With 32 letters the name is too long, and the code is that of a bad name, not of a
  // bad pointer.
  EXPECT_EQ(call("sceNpUtilCheckOnlineId", {0xFFFFFFF0}), 0u);
  guest_fill(0xFFFFFFE0, 'a', 32);
  EXPECT_EQ(call("sceNpUtilCheckOnlineId", {0xFFFFFFE0}), np_err(0x80022505));
}

TEST_F(NpCore, environment_parental_control_and_bandwidth) {
  std::string out;
  EXPECT_EQ(call("sceNpUtilGetNpEnv", {kNpOut}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0u);
  EXPECT_EQ(call_out("sceNpUtilSetNpEnv", {4}, &out), 0u);
  EXPECT_EQ(out, "[sceNpUtil] SetNpEnv(4)\n");
  EXPECT_EQ(call("sceNpUtilGetNpEnv", {kNpOut}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 4u);
  EXPECT_EQ(call("sceNpUtilGetNpEnv", {0}), np_err(0x80022502));
  EXPECT_EQ(call("sceNpUtilGetParentalControlInfo", {kNpOut, kNpOut2}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 18u);
  EXPECT_EQ(guest_read32(kNpOut2), 0u);
  EXPECT_EQ(call_out("sceNpUtilBandwidthTestInitStart", {0, 0}, &out), 0u);
  EXPECT_EQ(out, "[sceNpUtil] BandwidthTestInitStart()\n");
  guest_fill(kNpOut, 0xEE, 24);
  EXPECT_EQ(call("sceNpUtilBandwidthTestGetStatus", {kNpOut}), 0u);
  uint64_t bits = guest_read64(kNpOut), bits2 = guest_read64(kNpOut + 8);
  double d, d2;
  // The guest stores doubles big-endian, so each is read as a 64-bit integer and its bits are then
  // copied into a host double. Exact comparison is fine because 100000000 has an exact double
  // form.
  std::memcpy(&d, &bits, 8);
  std::memcpy(&d2, &bits2, 8);
  EXPECT_EQ(d, 100000000.0);
  EXPECT_EQ(d2, 100000000.0);
  EXPECT_EQ(guest_read32(kNpOut + 16), 0u);
  EXPECT_EQ(call("sceNpUtilBandwidthTestGetStatus", {0}), np_err(0x80022502));
  EXPECT_EQ(call_out("sceNpUtilBandwidthTestShutdown", {0}, &out), 0u);
  EXPECT_EQ(out, "[sceNpUtil] BandwidthTestShutdown()\n");
  EXPECT_EQ(call_out("sceNpUtilBandwidthTestAbort", {}, &out), 0u);
  EXPECT_EQ(out, "[sceNpUtil] BandwidthTestAbort()\n");
}

TEST_F(NpCore, eula_check_offline_is_delivered_in_the_next_pump) {
  std::string out;
  EXPECT_EQ(call("sceNpEulaCheckEulaStatus", {0, 0, 0, 0x4100, 5}), np_err(0x8002E501));
  EXPECT_EQ(call("sceNpEulaCheckEulaStatus", {kNpText, 0, 0, 0, 5}), np_err(0x8002E501));
  // Also shows that the two refused requests left nothing pending, as there is nothing to abort.
  EXPECT_EQ(call("sceNpEulaAbort"), np_err(0x8002E502));
  // Being offline does not make the call fail: it returns 0, and the error reaches the guest
  // through the callback.
  EXPECT_EQ(call_out("sceNpEulaCheckEulaStatus", {kNpText, 0x12, 0x3400000000ull, 0x4100, 5}, &out), 0u);
  EXPECT_EQ(out,
            "[cellSysutilNpEula] CheckEulaStatus(arg2=0x12, arg3=0x3400000000, cb=0x00004100) -> error (offline: "
            "the terms cannot be fetched)\n");
  EXPECT_EQ(call("sceNpEulaCheckEulaStatus", {kNpText, 0, 0, 0x4100, 5}), np_err(0x8002E503));
  // Check and show share a single pending request, so a show is refused while a check waits for
  // the pump.
  EXPECT_EQ(call("sceNpEulaShowCurrentEula", {kNpText, 0, 0x4100, 5}), np_err(0x8002E503));
  EXPECT_TRUE(g_np_calls.empty());
  testing::internal::CaptureStdout();
  pump();
  out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(g_np_calls.size(), 1u);
  // Status 5 and error 0x8002E500 come first; the caller's own argument is the last 5, in the
  // fifth place after the address. The online test passes 6 and so tells the two fives apart.
  EXPECT_EQ(g_np_calls[0], (std::vector<uint64_t>{0x4100, 5, 0x8002E500, 0, 5, 0, 0, 0, 0}));
  EXPECT_NE(out.find("[cellSysutilNpEula] callback status=5 delivered\n"), std::string::npos) << out;
  pump();
  EXPECT_EQ(g_np_calls.size(), 1u);  // delivered once
  // Delivery empties the pending request, so an abort again finds nothing.
  EXPECT_EQ(call("sceNpEulaAbort"), np_err(0x8002E502));
}

TEST_F(NpCore, eula_online_is_accepted_and_an_abort_before_delivery_gives_status_4) {
  online();
  std::string out;
  EXPECT_EQ(call_out("sceNpEulaCheckEulaStatus", {kNpText, 0, 0, 0x4100, 6}, &out), 0u);
  EXPECT_NE(out.find("-> already accepted\n"), std::string::npos) << out;
  pump();
  ASSERT_EQ(g_np_calls.size(), 1u);
  EXPECT_EQ(g_np_calls[0], (std::vector<uint64_t>{0x4100, 2, 0, 1, 6, 0, 0, 0, 0}));

  g_np_calls.clear();
  EXPECT_EQ(call("sceNpEulaCheckEulaStatus", {kNpText, 0, 0, 0x4100, 6}), 0u);
  EXPECT_EQ(call_out("sceNpEulaAbort", {}, &out), 0u);
  EXPECT_EQ(out, "[cellSysutilNpEula] Abort()\n");
  // An abort does not cancel delivery or free the place: the request stays pending until the pump,
  // with its status changed from 2 to 4 and the other arguments unchanged.
  EXPECT_EQ(call("sceNpEulaCheckEulaStatus", {kNpText, 0, 0, 0x4100, 6}), np_err(0x8002E503));
  pump();
  ASSERT_EQ(g_np_calls.size(), 1u);
  EXPECT_EQ(g_np_calls[0], (std::vector<uint64_t>{0x4100, 4, 0, 1, 6, 0, 0, 0, 0}));

  // A show request: closed at once with (0, 0, argument); an abort leaves it as it is.
  g_np_calls.clear();
  EXPECT_EQ(call("sceNpEulaShowCurrentEula", {kNpText, 0, 0, 7}), np_err(0x8002E501));
  EXPECT_EQ(call_out("sceNpEulaShowCurrentEula", {kNpText, 0x99, 0x4200, 7}, &out), 0u);
  EXPECT_EQ(out, "[cellSysutilNpEula] ShowCurrentEula(arg2=0x99, cb=0x00004200) -> closed (nothing to show)\n");
  EXPECT_EQ(call("sceNpEulaAbort"), 0u);
  testing::internal::CaptureStdout();
  pump();
  out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(g_np_calls.size(), 1u);
  // A show callback has a shorter shape than a check callback: the caller's argument 7 comes
  // third, after two zeros, instead of fifth.
  EXPECT_EQ(g_np_calls[0], (std::vector<uint64_t>{0x4200, 0, 0, 7, 0, 0, 0, 0, 0}));
  EXPECT_NE(out.find("[cellSysutilNpEula] callback status=0 delivered\n"), std::string::npos) << out;
}

}  // namespace
