// Network control, the resolver, the traffic-less RUDP table and SSL: results,
// big-endian out-values, lines, the network-start dialog's statuses.
#include <gtest/gtest.h>

#include <cstring>

#include "host/net.h"
#include "tests/net/np_test_util.h"

namespace {

// Calls guest functions by name through the fixture and checks the returned code, the big-endian
// words left in guest memory and the text printed. The tests reuse the same scratch addresses, so
// out-words are often preloaded with a marker that shows whether a call wrote them. Calls that
// need an initialised library depend on an earlier init in the same test, and several tests first
// check the error given without it. Callbacks do not run inside the call that causes them: they
// appear in g_np_calls, in order, after pump().
struct NetCtl : NpFixture {};

TEST_F(NetCtl, offline_state_fails_after_a_successful_init_and_online_reports_ip_obtained) {
  EXPECT_EQ(call("cellNetCtlGetState", {kNpOut}), np_err(0x80130101));  // not initialised
  std::string out;
  EXPECT_EQ(call_out("cellNetCtlInit", {}, &out), 0u);
  EXPECT_EQ(out, "[cellNetCtl] Init()\n");
  EXPECT_EQ(call("cellNetCtlInit"), np_err(0x80130102));
  // The marker 77 makes the zero read below meaningful: the failing call still has to overwrite
  // its out-word, so a guest that ignores the error sees state 0 and not stale memory.
  guest_write32(kNpOut, 77);
  // Init has succeeded by now, yet offline mode gives the same code as the call before init did. A
  // guest cannot tell the two cases apart by the result.
  EXPECT_EQ(call_out("cellNetCtlGetState", {kNpOut}, &out), np_err(0x80130101));
  EXPECT_EQ(guest_read32(kNpOut), 0u);
  EXPECT_EQ(out, "[cellNetCtl] GetState() -> error NOT_INITIALIZED (offline mode)\n");
  EXPECT_EQ(call("cellNetCtlGetState", {0}), np_err(0x80130107));
  // A non-null address at which the word does not fit gets the same code as a null pointer.
  EXPECT_EQ(call("cellNetCtlGetState", {kNpTop + 2}), np_err(0x80130107));

  setenv("PS3_NET_ONLINE", "0", 1);  // any value counts as online
  // The cached environment has to be dropped after setenv, or the next call could still answer
  // from the value read while offline.
  env_cache_reset();
  EXPECT_EQ(call_out("cellNetCtlGetState", {kNpOut}, &out), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 3u);
  EXPECT_EQ(out, "[cellNetCtl] GetState() -> IPObtained\n");
  EXPECT_EQ(call("cellNetCtlTerm"), 0u);
  EXPECT_EQ(call("cellNetCtlTerm"), 0u);  // never fails
  // The online switch is still set here, so this failure comes from Term alone: being online does
  // not replace the init check.
  EXPECT_EQ(call("cellNetCtlGetState", {kNpOut}), np_err(0x80130101));
}

TEST_F(NetCtl, get_info_answers_each_code_in_a_cleared_union) {
  call("cellNetCtlInit");
  // A row with text ignores word, so its 0 is only a filler. The rows for codes 6 and 99 expect an
  // error and still compare word with 0, which means an unknown code must clear the union too.
  struct row {
    int code;
    uint64_t result;
    const char* text;  // the union as text, or null
    uint32_t word;     // else its first big-endian word
  } rows[] = {
      {1, 0, nullptr, 0},          {3, 0, nullptr, 1500},   {4, 0, nullptr, 0},
      {5, 0, nullptr, 5},          {13, 0, nullptr, 0},     {17, 0, "255.255.255.0", 0},
      {18, 0, "192.168.1.1", 0},   {19, 0, "8.8.8.8", 0},   {20, 0, "8.8.4.4", 0},
      {21, 0, nullptr, 0},         {24, 0, nullptr, 1},     {6, np_err(0x80130106), nullptr, 0},
      {99, np_err(0x80130106), nullptr, 0},
  };
  for (const row& r : rows) {
    // The fill runs 44 bytes beyond the 256-byte union, so both an uncleared tail and a write past
    // the end leave visible traces.
    guest_fill(kNpOut, 0xEE, 300);
    std::string out;
    EXPECT_EQ(call_out("cellNetCtlGetInfo", {uint64_t(r.code), kNpOut}, &out), r.result) << r.code;
    if (r.text) EXPECT_EQ(np_guest_text(kNpOut), r.text) << r.code;
    else EXPECT_EQ(guest_read32(kNpOut), r.word) << r.code;
    uint8_t rest[256];
    guest_read_bytes(kNpOut, rest, 256);
    size_t used = r.text ? std::strlen(r.text) : 4;
    // ASSERT leaves the test at the first stale byte; EXPECT could report up to 252 failures for a
    // single row.
    for (size_t i = used; i < 256; i++) ASSERT_EQ(rest[i], 0) << r.code << " byte " << i;
    EXPECT_EQ(guest_read8(kNpOut + 256), 0xEE) << r.code;  // nothing past the union
    char line[80];
    std::snprintf(line, sizeof line, r.result ? "[cellNetCtl] GetInfo(code=%d) - unknown code\n"
                                              : "[cellNetCtl] GetInfo(code=%d) -> OK\n", r.code);
    EXPECT_EQ(out, line);
  }
  EXPECT_EQ(call("cellNetCtlGetInfo", {3, 0}), np_err(0x80130107));
  // The whole union must fit, even for a code that fills only one word: 0xFFFFFF80 leaves 128
  // bytes below 4 GiB, and 256 are needed.
  EXPECT_EQ(call("cellNetCtlGetInfo", {3, 0xFFFFFF80}), np_err(0x80130107));  // union past the top
  // Code 4 follows the switch.
  online();
  // The table above got 0 for code 4 under the same init, so the switch is consulted at each call
  // and not remembered from cellNetCtlInit.
  call("cellNetCtlGetInfo", {4, kNpOut});
  EXPECT_EQ(guest_read32(kNpOut), 1u);
}

TEST_F(NetCtl, without_an_online_id_the_ethernet_address_is_fixed) {
  call("cellNetCtlInit");
  uint8_t mac[6];
  call("cellNetCtlGetInfo", {2, kNpOut});
  guest_read_bytes(kNpOut, mac, 6);
  // The first three bytes are the same as in the hashed address of the next test; only the last
  // three depend on the online ID.
  const uint8_t fixed[6] = {0x00, 0x04, 0x1F, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(std::memcmp(mac, fixed, 6), 0);
}

TEST_F(NetCtl, the_ethernet_address_of_an_online_id_is_its_fnv_hash) {
  online("Tester_1");
  call("cellNetCtlInit");
  call("cellNetCtlGetInfo", {2, kNpOut});
  // Recomputes the 32-bit FNV-1a hash on its own: XOR the byte first, then multiply, letting
  // uint32_t wrap. Swapping the two steps gives a different hash. The uint8_t cast keeps a
  // character above 0x7F from being sign-extended.
  uint32_t h = 0x811c9dc5u;
  for (const char* p = "Tester_1"; *p; p++) h = (h ^ uint8_t(*p)) * 16777619u;
  uint8_t mac[6];
  guest_read_bytes(kNpOut, mac, 6);
  // Only the low 24 bits of the hash are used, highest byte first: a hash of 0x12345678 would give
  // 00 04 1F 34 56 78.
  const uint8_t want[6] = {0x00, 0x04, 0x1F, uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
  EXPECT_EQ(std::memcmp(mac, want, 6), 0);
}

TEST_F(NetCtl, the_host_address_is_an_interface_address_in_dotted_text) {
  call("cellNetCtlInit");
  ASSERT_EQ(call("cellNetCtlGetInfo", {16, kNpOut}), 0u);
  std::string text = np_guest_text(kNpOut, 17);
  uint32_t addr = 0;
  ASSERT_EQ(host_net_inet_pton(text.c_str(), &addr), 1) << text;
  uint32_t want = 0;
  // The expected address is asked of the host at run time, so nothing about the machine is
  // hard-coded. The comparison works because the parsed text and this value use the same byte
  // order.
  ASSERT_TRUE(host_net_local_ipv4(&want));
  EXPECT_EQ(addr, want);
}

TEST_F(NetCtl, nat_info_and_handler_slots) {
  EXPECT_EQ(call("cellNetCtlAddHandler", {0x1000, 1, kNpOut}), np_err(0x80130101));
  call("cellNetCtlInit");
  std::string out;
  EXPECT_EQ(call_out("cellNetCtlGetNatInfo", {kNpOut}, &out), 0u);
  const uint32_t nat[5] = {20, 0, 0, 2, 0};
  for (int i = 0; i < 5; i++) EXPECT_EQ(guest_read32(kNpOut + 4 * i), nat[i]);
  EXPECT_EQ(out, "[cellNetCtl] GetNatInfo() -> NAT Type 2\n");
  // The record is five words, 20 bytes, and only 16 remain from 0xFFFFFFF0 to the top.
  EXPECT_EQ(call("cellNetCtlGetNatInfo", {0xFFFFFFF0}), np_err(0x80130107));

  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(call_out("cellNetCtlAddHandler", {0x1000 + i, i, kNpOut2}, &out), 0u);
    EXPECT_EQ(guest_read32(kNpOut2), i);
    EXPECT_EQ(out, "[cellNetCtl] AddHandler(hid=" + std::to_string(i) + ")\n");
  }
  // Three handlers fill the table, so a fourth is refused. The two null-pointer calls that follow
  // get 0x80130107 although the table is still full, so arguments are checked before a slot is
  // looked for.
  EXPECT_EQ(call("cellNetCtlAddHandler", {0x2000, 0, kNpOut2}), np_err(0x80130103));
  EXPECT_EQ(call("cellNetCtlAddHandler", {0, 0, kNpOut2}), np_err(0x80130107));
  EXPECT_EQ(call("cellNetCtlAddHandler", {0x2000, 0, 0}), np_err(0x80130107));
  // An id outside the table and an empty slot have different codes: 3 gives 0x80130105, while
  // deleting 1 twice gives 0x80130104 the second time.
  EXPECT_EQ(call("cellNetCtlDelHandler", {3}), np_err(0x80130105));
  EXPECT_EQ(call_out("cellNetCtlDelHandler", {1}, &out), 0u);
  EXPECT_EQ(out, "[cellNetCtl] DelHandler(hid=1)\n");
  EXPECT_EQ(call("cellNetCtlDelHandler", {1}), np_err(0x80130104));
  EXPECT_EQ(call("cellNetCtlAddHandler", {0x2000, 0, kNpOut2}), 0u);
  EXPECT_EQ(guest_read32(kNpOut2), 1u);  // the lowest free slot
  EXPECT_TRUE(g_np_calls.empty());       // handlers are never called
}

// Every system-utility callback slot registered: the pump reports {slot, status}.
std::vector<std::pair<uint32_t, uint64_t>> dialog_statuses() {
  // Recovers the slot from the callback address, so it only works for callbacks registered at
  // 0x5000 + 16 * slot: 0x5020 gives 0x20 / 16 = 2. Call order is kept, which lets the tests
  // compare sequences.
  std::vector<std::pair<uint32_t, uint64_t>> got;
  for (auto& c : g_np_calls) got.push_back({uint32_t(c[0] - 0x5000) / 16, c[1]});
  return got;
}

TEST_F(NetCtl, the_start_dialog_posts_loaded_and_finished_to_every_slot_then_unloaded) {
  for (uint32_t slot = 0; slot < 4; slot++) call("cellSysutilRegisterCallback", {slot, 0x5000 + 16 * slot, slot});
  std::string out;
  EXPECT_EQ(call_out("cellNetCtlNetStartDialogLoadAsync", {kNpOut}, &out), 0u);  // no init needed
  EXPECT_EQ(out, "[cellNetCtl] NetStartDialogLoadAsync() -> auto-connect\n");
  pump();
  std::vector<std::pair<uint32_t, uint64_t>> want;
  // Status is the outer loop because all four slots must hear 0x801 before any of them hears
  // 0x802: eight calls, not a pair per slot.
  for (uint64_t st : {0x801, 0x802})
    for (uint32_t slot = 0; slot < 4; slot++) want.push_back({slot, st});
  EXPECT_EQ(dialog_statuses(), want);
  for (auto& c : g_np_calls) EXPECT_EQ(c[2], 0u);  // parameter 0

  // The call list grows across pumps; without this the eight earlier calls would precede the
  // unload statuses.
  g_np_calls.clear();
  guest_fill(kNpOut, 0xEE, 8);
  EXPECT_EQ(call_out("cellNetCtlNetStartDialogUnloadAsync", {kNpOut}, &out), 0u);
  EXPECT_EQ(guest_read32(kNpOut + 4), 0x80130190u);
  // Unload writes only the second word of the record, the result at offset 4. The first word
  // belongs to the caller and must keep its 0xEE fill.
  EXPECT_EQ(guest_read32(kNpOut), 0xEEEEEEEEu);
  EXPECT_EQ(out, "[cellNetCtl] NetStartDialogUnloadAsync() -> result=0x80130190 (cancelled: offline)\n");
  pump();
  want.clear();
  for (uint32_t slot = 0; slot < 4; slot++) want.push_back({slot, 0x803});
  EXPECT_EQ(dialog_statuses(), want);

  online();
  EXPECT_EQ(call_out("cellNetCtlNetStartDialogUnloadAsync", {kNpOut}, &out), 0u);
  EXPECT_EQ(guest_read32(kNpOut + 4), 0u);
  EXPECT_EQ(out, "[cellNetCtl] NetStartDialogUnloadAsync() -> result=0x00000000 (connected)\n");
  EXPECT_EQ(call("cellNetCtlNetStartDialogUnloadAsync", {0}), 0u);  // no record: nothing written
  // Null means the caller wants no result and is accepted, but a non-null record that does not fit
  // is still an error.
  EXPECT_EQ(call("cellNetCtlNetStartDialogUnloadAsync", {kNpTop}), np_err(0x80130107));
  EXPECT_EQ(call_out("cellNetCtlNetStartDialogAbortAsync", {}, &out), 0u);
  EXPECT_EQ(out, "[cellNetCtl] NetStartDialogAbortAsync()\n");
}

TEST_F(NetCtl, resolver_slots_and_lookups_of_numeric_and_local_names) {
  std::string out;
  EXPECT_EQ(call_out("cellNetInitialize", {}, &out), 0u);
  EXPECT_EQ(out, "[cellNet] Initialize()\n");
  EXPECT_EQ(call("cellNetInitialize"), np_err(0x80130102));
  for (uint32_t i = 0; i < 8; i++) {
    ASSERT_EQ(call("cellNetResolverCreate", {kNpOut}), 0u);
    EXPECT_EQ(guest_read32(kNpOut), i);
  }
  EXPECT_EQ(call("cellNetResolverCreate", {kNpOut}), np_err(0x80130104));
  // All eight slots are taken here, yet a null pointer gets 0x80130103 and not the table-full code
  // 0x80130104, so the pointer is checked first.
  EXPECT_EQ(call("cellNetResolverCreate", {0}), np_err(0x80130103));
  EXPECT_EQ(call_out("cellNetResolverDestroy", {7}, &out), 0u);
  EXPECT_EQ(out, "[cellNet] ResolverDestroy(id=7)\n");
  // Unlike the handler table, the resolver table has one code for both a freed id and an id out of
  // range.
  EXPECT_EQ(call("cellNetResolverDestroy", {7}), np_err(0x80130103));
  EXPECT_EQ(call("cellNetResolverDestroy", {8}), np_err(0x80130103));

  guest_write32(kNpOut2, 9);
  EXPECT_EQ(call("cellNetResolverPollDNS", {2, kNpOut2}), 0u);
  EXPECT_EQ(guest_read32(kNpOut2), 1u);  // not done yet
  tw_test_put_string(kNpText, "10.1.2.3");
  // Despite its name the call finishes the lookup before it returns: the address and the
  // "Resolved" line are there at once, and the later poll only reports that it is done.
  EXPECT_EQ(call_out("cellNetResolverStartAsynDNS", {2, kNpText, kNpOut}, &out), 0u);
  const uint8_t want[4] = {10, 1, 2, 3};  // network order in guest memory
  uint8_t got[4];
  guest_read_bytes(kNpOut, got, 4);
  EXPECT_EQ(std::memcmp(got, want, 4), 0);
  EXPECT_EQ(out, "[cellNet] ResolverStartAsynDNS(id=2, host=10.1.2.3)\n[cellNet] Resolved 10.1.2.3 -> 0x0A010203\n");
  EXPECT_EQ(call("cellNetResolverPollDNS", {2, kNpOut2}), 0u);
  EXPECT_EQ(guest_read32(kNpOut2), 0u);
  EXPECT_EQ(call("cellNetResolverPollDNS", {2, 0}), 0u);

  tw_test_put_string(kNpText, "localhost");
  EXPECT_EQ(call("cellNetResolverStartAsynDNS", {3, kNpText, kNpOut}), 0u);
  EXPECT_EQ(guest_read8(kNpOut), 127);

  // The .invalid top-level domain is reserved and must not exist in DNS, and the spaces spoil the
  // name as well, so the lookup fails with or without a network.
  tw_test_put_string(kNpText, "no such name.invalid");
  EXPECT_EQ(call_out("cellNetResolverStartAsynDNS", {4, kNpText, kNpOut}, &out), np_err(0x80130103));
  EXPECT_NE(out.find("[cellNet] DNS lookup failed for no such name.invalid\n"), std::string::npos) << out;
  EXPECT_EQ(call("cellNetResolverPollDNS", {4, kNpOut2}), 0u);
  EXPECT_EQ(guest_read32(kNpOut2), 0u);  // done, though it failed

  EXPECT_EQ(call_out("cellNetResolverStartAsynDNS", {2, 0, kNpOut}, &out), np_err(0x80130103));
  // Exact equality shows that a null host prints the request line and nothing after it: no lookup
  // is reported.
  EXPECT_EQ(out, "[cellNet] ResolverStartAsynDNS(id=2, host=(null))\n");
  EXPECT_EQ(call("cellNetResolverStartAsynDNS", {2, kNpText, 0}), np_err(0x80130103));
  EXPECT_EQ(call("cellNetResolverStartAsynDNS", {2, kNpText, kNpTop + 1}), np_err(0x80130103));
  EXPECT_EQ(call("cellNetResolverStartAsynDNS", {7, kNpText, kNpOut}), np_err(0x80130103));  // freed
  EXPECT_EQ(call("cellNetResolverPollDNS", {9, kNpOut2}), np_err(0x80130103));
  // A name without a terminator near the top of the guest space is read bounded.
  guest_fill(0xFFFFFF00, 'a', 256);
  EXPECT_EQ(call("cellNetResolverStartAsynDNS", {2, 0xFFFFFF00, kNpOut}), np_err(0x80130103));

  EXPECT_EQ(call("cellNetFinalize"), 0u);
  // A repeated Finalize fails, whereas a repeated cellNetCtlTerm returns 0.
  EXPECT_EQ(call("cellNetFinalize"), np_err(0x80130101));
}

TEST_F(NetCtl, rudp_contexts_are_numbered_and_never_carry_traffic) {
  EXPECT_EQ(call("cellRudpCreateContext", {0x1000, 0, kNpOut}), np_err(0x80770001));
  EXPECT_EQ(call("cellRudpInit"), 0u);
  EXPECT_EQ(call("cellRudpInit"), np_err(0x80770002));
  for (uint32_t i = 0; i < 8; i++) {
    ASSERT_EQ(call("cellRudpCreateContext", {0x1000, i, kNpOut}), 0u);
    EXPECT_EQ(guest_read32(kNpOut), i);
  }
  EXPECT_EQ(call("cellRudpCreateContext", {0x1000, 0, kNpOut}), np_err(0x80770004));
  EXPECT_EQ(call("cellRudpCreateContext", {0x1000, 0, 0}), np_err(0x80770003));
  // The rows run in order against one set of contexts. Context 3 is closed by its last row and can
  // still be destroyed afterwards, so Close does not free the slot. Id 8 is just past the last
  // valid id, 7.
  struct row {
    const char* name;
    std::initializer_list<uint64_t> args;
    uint64_t result;
  } rows[] = {
      {"cellRudpBind", {3, 0, 0}, 0},
      {"cellRudpConnect", {3}, np_err(0x80770005)},
      {"cellRudpSend", {3, kNpOut, 4}, np_err(0x80770005)},
      {"cellRudpRecv", {3, kNpOut, 4, 0}, np_err(0x80770005)},
      {"cellRudpRecv", {3, kNpOut, 4, kNpOut2}, np_err(0x80770005)},
      {"cellRudpFlush", {3}, 0},
      {"cellRudpPoll", {3, 0, kNpOut2}, 0},
      {"cellRudpPoll", {3, 0, 0}, 0},
      {"cellRudpGetState", {3, kNpOut2}, 0},
      {"cellRudpGetState", {3, 0}, np_err(0x80770003)},
      {"cellRudpClose", {3}, 0},
      {"cellRudpBind", {8}, np_err(0x80770006)},
      {"cellRudpConnect", {9}, np_err(0x80770006)},
      {"cellRudpSend", {8}, np_err(0x80770006)},
      {"cellRudpRecv", {8, 0, 0, kNpOut2}, np_err(0x80770006)},
      {"cellRudpFlush", {8}, np_err(0x80770006)},
      {"cellRudpPoll", {8, 0, kNpOut2}, np_err(0x80770006)},
      {"cellRudpClose", {8}, np_err(0x80770006)},
  };
  for (const row& r : rows) {
    guest_write32(kNpOut2, 0x55555555);
    EXPECT_EQ(call(r.name, r.args), r.result) << r.name;
    // A valid context's out-word (state, events, received) reads 0.
    if (r.args.begin()[0] == 3 && r.args.begin()[r.args.size() - 1] == kNpOut2) {
      // Three rows get here: Recv, Poll and GetState with kNpOut2 as last argument. Recv fails
      // with 0x80770005 and must still replace the marker with 0.
      EXPECT_EQ(guest_read32(kNpOut2), 0u) << r.name;
    }
  }
  std::string out;
  EXPECT_EQ(call_out("cellRudpDestroyContext", {3}, &out), 0u);
  EXPECT_EQ(out, "[cellRudp] DestroyContext(3)\n");
  EXPECT_EQ(call("cellRudpBind", {3}), np_err(0x80770006));
  EXPECT_EQ(call("cellRudpDestroyContext", {3}), np_err(0x80770006));
  EXPECT_EQ(call("cellRudpEnd"), 0u);
  EXPECT_EQ(call("cellRudpBind", {2}), 0u);  // contexts outlive End
}

TEST_F(NetCtl, ssl_init_certificates_and_random_numbers) {
  std::string out;
  EXPECT_EQ(call_out("cellSslInit", {0x1000, 0x20000}, &out), 0u);
  EXPECT_EQ(out, "[cellSsl] Init(poolSize=131072)\n");
  // Null pool and zero size do not matter here: a repeated init is reported as 0x80720102, not as
  // the bad-argument code 0x80720103.
  EXPECT_EQ(call("cellSslInit", {0, 0}), np_err(0x80720102));
  guest_write32(kNpOut, 9);
  EXPECT_EQ(call_out("cellSslCertificateLoader", {0x1234567890ull, 0, 0, kNpOut}, &out), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0u);
  // The flags value needs more than 32 bits, so the line also shows that the argument is not cut
  // to a word.
  EXPECT_EQ(out, "[cellSsl] CertificateLoader(flags=0x1234567890)\n");

  guest_write32(kNpOut2, 3);
  guest_write32(kNpOut, 0xAAAAAAAA);
  EXPECT_EQ(call("cellSslCertGetSerialNumber", {0, kNpOut, kNpOut2}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0xAAAAAAAAu);  // too short: nothing written
  // The word at kNpOut2 is capacity on entry and length on return: 3 is below the four bytes
  // needed and still returns 0, while 8 gets the number and comes back as 4.
  guest_write32(kNpOut2, 8);
  EXPECT_EQ(call("cellSslCertGetSerialNumber", {0, kNpOut, kNpOut2}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0x01000001u);
  EXPECT_EQ(guest_read32(kNpOut2), 4u);
  EXPECT_EQ(call("cellSslCertGetSerialNumber", {0, 0, kNpOut2}), np_err(0x80720103));
  EXPECT_EQ(call("cellSslCertGetSerialNumber", {0, kNpOut, kNpTop + 2}), np_err(0x80720103));

  EXPECT_EQ(call("cellSslCertGetNotBefore", {0, kNpOut}), 0u);
  EXPECT_EQ(guest_read64(kNpOut), 0u);
  EXPECT_EQ(call("cellSslCertGetNotAfter", {0, kNpOut}), 0u);
  EXPECT_EQ(guest_read64(kNpOut), ~0ull);
  EXPECT_EQ(call("cellSslCertGetNotAfter", {0, 0}), np_err(0x80720103));
  EXPECT_EQ(call("cellSslCertGetPublicKey", {0, 0, kNpOut}), 0u);
  // kNpOut still held all ones from the NotAfter call, so reading 0 proves that this call wrote
  // it.
  EXPECT_EQ(guest_read32(kNpOut), 0u);

  // Random bytes: the whole buffer, none past it; chunks differ.
  guest_fill(kNpBig, 0, 10000);
  guest_write8(kNpBig + 10000, 0x5A);
  EXPECT_EQ(call("cellSslGetRandomNumber", {kNpBig, 10000}), 0u);
  uint8_t buf[10000];
  guest_read_bytes(kNpBig, buf, sizeof buf);
  int zeros = 0;
  for (uint8_t b : buf) zeros += b == 0;
  // Random data should hold about 10000 / 256 = 39 zero bytes. The limit of 200 leaves wide room
  // for chance but catches an unfilled stretch of 200 bytes or more, since the buffer was zeroed
  // first.
  EXPECT_LT(zeros, 200);
  // Compares bytes 0 to 4095 with 4096 to 8191, which would match if one 4096-byte block were
  // simply repeated.
  EXPECT_NE(std::memcmp(buf, buf + 4096, 4096), 0);
  EXPECT_EQ(guest_read8(kNpBig + 10000), 0x5A);
  EXPECT_EQ(call("cellSslGetRandomNumber", {0, 16}), np_err(0x80720103));
  EXPECT_EQ(call("cellSslGetRandomNumber", {kNpBig, 0}), np_err(0x80720103));
  EXPECT_EQ(call("cellSslGetRandomNumber", {0xFFFFFFF0, 32}), np_err(0x80720103));

  EXPECT_EQ(call("cellSslEnd"), 0u);
  EXPECT_EQ(call("cellSslEnd"), np_err(0x80720101));
}

}  // namespace
