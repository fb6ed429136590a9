// cellNetCtl, cellNet's resolver, cellRudp and cellSsl. The network is online or
// offline for the whole process; nothing here carries traffic of its own, and the
// network-start dialog completes at once through the system-utility event ring.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/env.h"
#include "core/hle.h"
#include "host/net.h"
#include "host/random.h"
#include "kernel/process.h"
#include "net/net_bytes.h"
#include "net/np.h"
#include "net/sys_net.h"
#include "net/ubra.h"
#include "system/cell_sysutil.h"

namespace {

const env_cached_flag online_flag{"PS3_NET_ONLINE", 0};

// cellNetCtl
constexpr uint32_t kCtlNotInit = 0x80130101, kCtlAlready = 0x80130102, kCtlFull = 0x80130103,
                   kCtlFreeSlot = 0x80130104, kCtlBadId = 0x80130105, kCtlBadCode = 0x80130106,
                   kCtlNull = 0x80130107, kCtlDialogOffline = 0x80130190;
// cellNet shares the numbering: 0x80130103 is its bad-argument answer.
constexpr uint32_t kNetBad = 0x80130103, kNetFull = 0x80130104;
constexpr uint32_t kRudpNotInit = 0x80770001, kRudpAlready = 0x80770002, kRudpNull = 0x80770003,
                   kRudpFull = 0x80770004, kRudpOffline = 0x80770005, kRudpBadCtx = 0x80770006;
constexpr uint32_t kSslNotInit = 0x80720101, kSslAlready = 0x80720102, kSslNull = 0x80720103,
                   kSslSource = 0x807201FF;

// One registered callback; its index in ctl_handlers is the id the guest holds. All-zero means
// free, which lets a memset empty the whole table. The calls below store and clear the handler but
// do not invoke it.
struct ctl_handler {
  int32_t in_use;
  uint32_t handler, arg;
};
bool ctl_initialized = false;
ctl_handler ctl_handlers[3];

// One lookup slot, addressed by its index. addr keeps the network byte order the host resolver
// delivers; done is set after a failed lookup as well as a successful one.
struct net_resolver {
  int32_t in_use;
  uint32_t addr;
  int32_t done;
};
bool net_initialized = false;
net_resolver resolvers[8];

// A context slot, addressed by its index. state is 0 from creation on, since the calls below write
// no other value to it.
struct rudp_context {
  int32_t in_use, state;
  uint32_t handler, arg;
};
bool rudp_initialized = false;
rudp_context rudp[8];

bool ssl_initialized = false;

uint64_t err(uint32_t code) { return lv2_err(code); }

// Queues the same status, with parameter 0, for each of the event slots 0 to 3, so a guest gets it
// whichever of these it listens on.
void queue_dialog_status(uint32_t status) {
  for (uint32_t slot = 0; slot < 4; slot++) cellSysutilQueueEvent(slot, status, 0);
}

// FNV-1a over the online id: a stable Ethernet address per player.
uint32_t fnv1a(const char* s) {
  // 32-bit offset basis and prime of FNV-1a; the product wraps modulo 2^32. The xor comes before
  // the multiplication, and swapping the two would give every player another address.
  uint32_t h = 0x811c9dc5u;
  for (; *s; s++) h = (h ^ uint8_t(*s)) * 16777619u;
  return h;
}

void put_text(uint8_t* info, const char* text) { std::snprintf(reinterpret_cast<char*>(info), 16, "%s", text); }

// The bound is tested before the slot is read, so a guest's id can be passed in unchecked. Callers
// narrow the register to 32 bits first, which drops whatever the upper half holds.
bool rudp_valid(uint64_t id) { return id < 8 && rudp[id].in_use; }

}  // namespace

bool netctl_online() { return online_flag.get(); }

// ---- cellNetCtl ----

uint64_t cellNetCtlInit(TW_HLE_ARGS) {
  std::printf("[cellNetCtl] Init()\n");
  // A second Init is refused before the table is cleared, so handlers already registered survive
  // it.
  if (ctl_initialized) return err(kCtlAlready);
  std::memset(ctl_handlers, 0, sizeof ctl_handlers);
  ctl_initialized = true;
  return 0;
}

// Succeeds without a preceding Init too, and drops all handlers, so their ids are invalid after
// the next Init.
uint64_t cellNetCtlTerm(TW_HLE_ARGS) {
  std::printf("[cellNetCtl] Term()\n");
  std::memset(ctl_handlers, 0, sizeof ctl_handlers);
  ctl_initialized = false;
  return 0;
}

uint64_t cellNetCtlGetState(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!ctl_initialized) return err(kCtlNotInit);
  // The state word is written in both modes, 3 online and 0 offline, before the mode decides the
  // return value. Offline, the guest therefore gets a stored 0 together with an error.
  if (!np_put<uint32_t>(r3, netctl_online() ? 3 : 0)) return err(kCtlNull);
  if (netctl_online()) {
    std::printf("[cellNetCtl] GetState() -> IPObtained\n");
    return 0;
  }
  std::printf("[cellNetCtl] GetState() -> error NOT_INITIALIZED (offline mode)\n");
  return err(kCtlNotInit);
}

// Fills a zeroed 256-byte host block according to the code and copies it out whole. The guest's
// buffer must have room for all 256 bytes even when the answer is a single word.
uint64_t cellNetCtlGetInfo(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!ctl_initialized) return err(kCtlNotInit);
  if (!np_range(r4, 256)) return err(kCtlNull);
  int32_t code = int32_t(r3);
  uint8_t info[256] = {};
  bool known = true;
  switch (code) {
    // Known codes whose answer is the zeroed block itself; without these cases they would end in
    // the bad-code error.
    case 1: case 13: case 21: break;
    case 2: {
      const char* id = ubra_online_id_or_null();
      uint32_t h = id ? fnv1a(id) : 0xABCDEFu;
      // The first three bytes are fixed and the low 24 bits of the hash follow: h = 0x12345678
      // gives 00:04:1F:34:56:78. The top byte is dropped, so two ids can share an address. With no
      // online id the ending is AB:CD:EF.
      const uint8_t mac[6] = {0x00, 0x04, 0x1F, uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
      std::memcpy(info, mac, 6);
      break;
    }
    // Numeric answers are big-endian words at the start of the block, while the address codes 16
    // to 20 put NUL-terminated text there.
    case 3: put_be32(info, 1500); break;
    case 4: put_be32(info, netctl_online() ? 1 : 0); break;
    case 5: put_be32(info, 5); break;
    case 16: {
      uint32_t addr = 0;
      // The temporary string from net_dotted lives until the end of this full expression, so its
      // c_str() stays valid during the copy. Keeping that pointer in a variable for a later
      // statement would leave it dangling. A fixed address stands in when the host reports none.
      put_text(info, host_net_local_ipv4(&addr) ? net_dotted(addr).c_str() : "192.168.1.100");
      break;
    }
    // This mask, the gateway and both name servers are constants, not read from the host, so they
    // need not match the address that code 16 reports.
    case 17: put_text(info, "255.255.255.0"); break;
    case 18: put_text(info, "192.168.1.1"); break;
    case 19: put_text(info, "8.8.8.8"); break;
    case 20: put_text(info, "8.8.4.4"); break;
    case 24: put_be32(info, 1); break;
    default: known = false;
  }
  // Copied out before the code is judged: an unknown code leaves 256 zero bytes in the guest's
  // buffer and then returns the error.
  guest_write_bytes(uint32_t(r4), info, sizeof info);
  if (!known) {
    std::printf("[cellNetCtl] GetInfo(code=%d) - unknown code\n", code);
    return err(kCtlBadCode);
  }
  std::printf("[cellNetCtl] GetInfo(code=%d) -> OK\n", code);
  return 0;
}

uint64_t cellNetCtlGetNatInfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!ctl_initialized) return err(kCtlNotInit);
  uint8_t rec[20];
  // Five big-endian words. The first equals the record's length, 5 * 4 = 20 bytes, and the fourth
  // is the NAT type that the log line names; a change to one of them has to be made in both
  // places.
  const uint32_t words[5] = {20, 0, 0, 2, 0};
  for (int i = 0; i < 5; i++) put_be32(rec + 4 * i, words[i]);
  if (!np_put_bytes(r3, rec, sizeof rec)) return err(kCtlNull);
  std::printf("[cellNetCtl] GetNatInfo() -> NAT Type 2\n");
  return 0;
}

uint64_t cellNetCtlAddHandler(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  if (!ctl_initialized) return err(kCtlNotInit);
  // The id's destination is checked before the search, so no slot is taken whose id could not be
  // handed back.
  if (!r3 || !np_range(r5, 4)) return err(kCtlNull);
  // Takes the lowest free slot: with 0, 1 and 2 in use and 1 deleted, the next handler gets id 1
  // again. A fourth handler is refused.
  for (int i = 0; i < 3; i++) {
    if (ctl_handlers[i].in_use) continue;
    ctl_handlers[i] = {1, uint32_t(r3), uint32_t(r4)};
    np_put<uint32_t>(r5, uint32_t(i));
    std::printf("[cellNetCtl] AddHandler(hid=%d)\n", i);
    return 0;
  }
  return err(kCtlFull);
}

uint64_t cellNetCtlDelHandler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!ctl_initialized) return err(kCtlNotInit);
  // Read as signed, so 0xFFFFFFFF is -1 and fails the range test. An id outside 0 to 2 and a free
  // slot inside it give different errors.
  int32_t id = int32_t(r3);
  if (id < 0 || id > 2) return err(kCtlBadId);
  if (!ctl_handlers[id].in_use) return err(kCtlFreeSlot);
  ctl_handlers[id] = {};
  std::printf("[cellNetCtl] DelHandler(hid=%d)\n", id);
  return 0;
}

// There is no dialog to wait for, so both statuses are queued within this call. The first loop
// covers all four slots before the second starts, so 0x801 is queued ahead of 0x802 for each slot.
uint64_t cellNetCtlNetStartDialogLoadAsync(TW_HLE_ARGS) {
  std::printf("[cellNetCtl] NetStartDialogLoadAsync() -> auto-connect\n");
  queue_dialog_status(0x801);
  queue_dialog_status(0x802);
  return 0;
}

// By the time a guest can abort, the load call has queued both of its statuses, so nothing is left
// to stop and no further event is queued.
uint64_t cellNetCtlNetStartDialogAbortAsync(TW_HLE_ARGS) {
  std::printf("[cellNetCtl] NetStartDialogAbortAsync()\n");
  return 0;
}

uint64_t cellNetCtlNetStartDialogUnloadAsync(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
  bool online = netctl_online();
  uint32_t result = online ? 0 : kCtlDialogOffline;
  // The result goes into the second word of the guest's record. The sum is made in 64 bits, so
  // 0xFFFFFFFC + 4 stays 0x100000000 instead of wrapping to 0. A null record is accepted, but a
  // failed write returns before the unload status is queued.
  if (r3 && !np_put<uint32_t>(uint64_t(uint32_t(r3)) + 4, result)) return err(kCtlNull);
  std::printf("[cellNetCtl] NetStartDialogUnloadAsync() -> result=0x%08X (%s)\n", result,
              online ? "connected" : "cancelled: offline");
  // Queued online and offline alike: being offline shows in the stored result, not in the return
  // value or the event.
  queue_dialog_status(0x803);
  return 0;
}

TW_HLE_MAIN(cellNetCtlInit, cellNetCtlInit);
TW_HLE_MAIN(cellNetCtlTerm, cellNetCtlTerm);
TW_HLE_MAIN(cellNetCtlGetState, cellNetCtlGetState);
TW_HLE_MAIN(cellNetCtlGetInfo, cellNetCtlGetInfo);
TW_HLE_MAIN(cellNetCtlGetNatInfo, cellNetCtlGetNatInfo);
TW_HLE_MAIN(cellNetCtlAddHandler, cellNetCtlAddHandler);
TW_HLE_MAIN(cellNetCtlDelHandler, cellNetCtlDelHandler);
TW_HLE_MAIN(cellNetCtlNetStartDialogLoadAsync, cellNetCtlNetStartDialogLoadAsync);
TW_HLE_MAIN(cellNetCtlNetStartDialogAbortAsync, cellNetCtlNetStartDialogAbortAsync);
TW_HLE_MAIN(cellNetCtlNetStartDialogUnloadAsync, cellNetCtlNetStartDialogUnloadAsync);

// ---- cellNet ----

uint64_t cellNetInitialize(TW_HLE_ARGS) {
  std::printf("[cellNet] Initialize()\n");
  // Tested before anything is reset, so a repeated call does not clear resolvers that are in use.
  if (net_initialized) return err(kCtlAlready);
  sys_net_initialize_network_ex(0, 0, 0, 0, 0, 0, 0, 0);
  std::memset(resolvers, 0, sizeof resolvers);
  net_initialized = true;
  return 0;
}

uint64_t cellNetFinalize(TW_HLE_ARGS) {
  std::printf("[cellNet] Finalize()\n");
  if (!net_initialized) return err(kCtlNotInit);
  net_initialized = false;
  return 0;
}

// Hands out the lowest free index as the resolver id. The output pointer is checked first, so a
// bad one does not use up one of the eight slots.
uint64_t cellNetResolverCreate(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellNet] ResolverCreate()\n");
  if (!np_range(r3, 4)) return err(kNetBad);
  for (uint32_t i = 0; i < 8; i++) {
    if (resolvers[i].in_use) continue;
    resolvers[i] = {1, 0, 0};
    np_put<uint32_t>(r3, i);
    return 0;
  }
  return err(kNetFull);
}

uint64_t cellNetResolverDestroy(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  uint32_t id = uint32_t(r3);
  std::printf("[cellNet] ResolverDestroy(id=%u)\n", id);
  // The id is unsigned, so a negative guest value turns into a large one and fails the first test;
  // only then is the table indexed.
  if (id > 7 || !resolvers[id].in_use) return err(kNetBad);
  resolvers[id] = {};
  return 0;
}

// Does the whole lookup inside the call, despite the name: the guest thread waits for the host
// resolver, and the address is already stored on return. Polling afterwards only confirms that.
uint64_t cellNetResolverStartAsynDNS(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
  uint32_t id = uint32_t(r3);
  // A host name is at most 255 bytes; a longer text is cut for the line and refused.
  std::string host = r4 ? guest_read_string(uint32_t(r4), 256) : "(null)";
  std::printf("[cellNet] ResolverStartAsynDNS(id=%u, host=%s)\n", id, host.c_str());
  // Checked after the log line, so refused requests are logged too. The bound on id has to stay
  // ahead of the table access, which || evaluates last.
  if (id > 7 || !r4 || !np_range(r5, 4) || !resolvers[id].in_use) return err(kNetBad);
  uint32_t addr = 0;
  // The length test comes first, so an overlong name never reaches the host resolver. Fewer than
  // one address counts as a failed lookup.
  if (host.size() > 255 || host_net_resolve(host.c_str(), 0, 1, &addr, 1) < 1) {
    std::printf("[cellNet] DNS lookup failed for %s\n", host.c_str());
    // A failure also ends the lookup, so a later poll reports it finished. The guest learns that
    // it failed from this call's return value alone.
    resolvers[id].done = 1;
    return err(kNetBad);
  }
  // Network order: the guest reads the four bytes in the order they travel.
  guest_write_bytes(uint32_t(r5), &addr, 4);
  resolvers[id].addr = addr;
  resolvers[id].done = 1;
  std::printf("[cellNet] Resolved %s -> 0x%08X\n", host.c_str(), get_be32(reinterpret_cast<const uint8_t*>(&addr)));
  return 0;
}

uint64_t cellNetResolverPollDNS(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  uint32_t id = uint32_t(r3);
  if (id > 7 || !resolvers[id].in_use) return err(kNetBad);
  // Stores 0 once a lookup has ended and 1 on a resolver that has not started one.
  if (!np_put_opt<uint32_t>(r4, resolvers[id].done ? 0 : 1)) return err(kNetBad);
  return 0;
}

TW_HLE_MAIN(cellNetInitialize, cellNetInitialize);
TW_HLE_MAIN(cellNetFinalize, cellNetFinalize);
TW_HLE_MAIN(cellNetResolverCreate, cellNetResolverCreate);
TW_HLE_MAIN(cellNetResolverDestroy, cellNetResolverDestroy);
TW_HLE_MAIN(cellNetResolverStartAsynDNS, cellNetResolverStartAsynDNS);
TW_HLE_MAIN(cellNetResolverPollDNS, cellNetResolverPollDNS);

// ---- cellRudp: a context table that never carries traffic ----

uint64_t cellRudpInit(TW_HLE_ARGS) {
  std::printf("[cellRudp] Init()\n");
  // Refusing a second Init protects the live contexts from the memset below.
  if (rudp_initialized) return err(kRudpAlready);
  std::memset(rudp, 0, sizeof rudp);
  rudp_initialized = true;
  return 0;
}

uint64_t cellRudpEnd(TW_HLE_ARGS) {
  std::printf("[cellRudp] End()\n");
  rudp_initialized = false;
  return 0;
}

uint64_t cellRudpCreateContext(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  std::printf("[cellRudp] CreateContext()\n");
  // Only creation tests the flag. The other calls that take an id rely on rudp_valid, which fails
  // for every id until a context has been created, because the static table starts out zeroed.
  if (!rudp_initialized) return err(kRudpNotInit);
  if (!np_range(r5, 4)) return err(kRudpNull);
  for (uint32_t i = 0; i < 8; i++) {
    if (rudp[i].in_use) continue;
    rudp[i] = {1, 0, uint32_t(r3), uint32_t(r4)};
    np_put<uint32_t>(r5, i);
    return 0;
  }
  return err(kRudpFull);
}

uint64_t cellRudpDestroyContext(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  std::printf("[cellRudp] DestroyContext(%u)\n", uint32_t(r3));
  if (!rudp_valid(uint32_t(r3))) return err(kRudpBadCtx);
  rudp[uint32_t(r3)] = {};
  return 0;
}

uint64_t cellRudpBind(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // Checks the id alone; the remaining arguments are ignored and nothing is recorded.
  return rudp_valid(uint32_t(r3)) ? 0 : err(kRudpBadCtx);
}

uint64_t cellRudpConnect(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellRudp] Connect() - offline\n");
  // A valid context gets the offline error even when netctl_online() is true, because this table
  // has no transport behind it. A bad id has its own error, so the guest can tell the two apart.
  return err(rudp_valid(uint32_t(r3)) ? kRudpOffline : kRudpBadCtx);
}

uint64_t cellRudpSend(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return err(rudp_valid(uint32_t(r3)) ? kRudpOffline : kRudpBadCtx);
}

uint64_t cellRudpRecv(uint64_t r3, uint64_t, uint64_t, uint64_t r6, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!rudp_valid(uint32_t(r3))) return err(kRudpBadCtx);
  // The word is cleared before the error is returned, so a guest that reads it regardless finds 0
  // and no stale count.
  if (r6) np_put<uint32_t>(r6, 0);
  return err(kRudpOffline);
}

uint64_t cellRudpClose(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!rudp_valid(uint32_t(r3))) return err(kRudpBadCtx);
  // Resets the state but keeps the slot and its id in use; cellRudpDestroyContext is what frees
  // them.
  rudp[uint32_t(r3)].state = 0;
  return 0;
}

uint64_t cellRudpGetState(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!rudp_valid(uint32_t(r3))) return err(kRudpBadCtx);
  if (!np_put<int32_t>(r4, rudp[uint32_t(r3)].state)) return err(kRudpNull);
  return 0;
}

uint64_t cellRudpFlush(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return rudp_valid(uint32_t(r3)) ? 0 : err(kRudpBadCtx);
}

uint64_t cellRudpPoll(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!rudp_valid(uint32_t(r3))) return err(kRudpBadCtx);
  // Stores 0 and succeeds, so a polling loop keeps running without events, while a send or receive
  // on the same context fails.
  if (!np_put_opt<uint32_t>(r5, 0)) return err(kRudpNull);
  return 0;
}

TW_HLE_MAIN(cellRudpInit, cellRudpInit);
TW_HLE_MAIN(cellRudpEnd, cellRudpEnd);
TW_HLE_MAIN(cellRudpCreateContext, cellRudpCreateContext);
TW_HLE_MAIN(cellRudpDestroyContext, cellRudpDestroyContext);
TW_HLE_MAIN(cellRudpBind, cellRudpBind);
TW_HLE_MAIN(cellRudpConnect, cellRudpConnect);
TW_HLE_MAIN(cellRudpSend, cellRudpSend);
TW_HLE_MAIN(cellRudpRecv, cellRudpRecv);
TW_HLE_MAIN(cellRudpClose, cellRudpClose);
TW_HLE_MAIN(cellRudpGetState, cellRudpGetState);
TW_HLE_MAIN(cellRudpFlush, cellRudpFlush);
TW_HLE_MAIN(cellRudpPoll, cellRudpPoll);

// ---- cellSsl ----

uint64_t cellSslInit(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellSsl] Init(poolSize=%u)\n", uint32_t(r4));
  if (ssl_initialized) return err(kSslAlready);
  ssl_initialized = true;
  return 0;
}

uint64_t cellSslEnd(TW_HLE_ARGS) {
  std::printf("[cellSsl] End()\n");
  // Unlike cellRudpEnd, an End without a matching Init is an error here.
  if (!ssl_initialized) return err(kSslNotInit);
  ssl_initialized = false;
  return 0;
}

// Loads no certificate: the flags are logged, the word at r6 is set to 0 and the call succeeds.
uint64_t cellSslCertificateLoader(uint64_t r3, uint64_t, uint64_t, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  std::printf("[cellSsl] CertificateLoader(flags=0x%llX)\n", static_cast<unsigned long long>(r3));
  if (!np_put_opt<uint32_t>(r6, 0)) return err(kSslNull);
  return 0;
}

uint64_t cellSslCertGetSerialNumber(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  std::printf("[cellSsl] CertGetSerialNumber()\n");
  // r5 points to a word used both ways: it brings in the room at r4 and is rewritten with the
  // serial's length, 4. This test covers one byte of r4; np_put_bytes answers for all four.
  if (!np_range(r4, 1) || !np_range(r5, 4)) return err(kSslNull);
  if (guest_ptr<uint32_t>(r5).load() < 4) return 0;
  const uint8_t serial[4] = {1, 0, 0, 1};
  if (!np_put_bytes(r4, serial, 4)) return err(kSslNull);
  np_put<uint32_t>(r5, 4);
  return 0;
}

uint64_t cellSslCertGetPublicKey(uint64_t, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  std::printf("[cellSsl] CertGetPublicKey()\n");
  if (!np_put_opt<uint32_t>(r5, 0)) return err(kSslNull);
  return 0;
}

uint64_t cellSslCertGetNotBefore(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  // Together with the all-ones end in cellSslCertGetNotAfter, a start of 0 makes any unsigned
  // 64-bit time fall within the certificate's validity.
  return np_put<uint64_t>(r4, 0) ? 0 : err(kSslNull);
}

uint64_t cellSslCertGetNotAfter(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  return np_put<uint64_t>(r4, ~0ull) ? 0 : err(kSslNull);
}

uint64_t cellSslGetRandomNumber(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  uint32_t ea = uint32_t(r3), n = uint32_t(r4);
  // Zero length is refused like a bad pointer. The whole range is checked before the first chunk,
  // so a range that is bad at its end leaves the buffer untouched.
  if (!n || !np_range(ea, n)) return err(kSslNull);
  // Through a host buffer: guest_write_bytes keeps SPU reservations coherent.
  uint8_t chunk[4096];
  for (uint32_t done = 0; done < n;) {
    // Takes the smaller of the remainder and the chunk: 10000 bytes go out as 4096, 4096 and 1808.
    // done never exceeds n, so the subtraction cannot wrap.
    uint32_t k = n - done < sizeof chunk ? n - done : uint32_t(sizeof chunk);
    // When the host source fails midway, the chunks already written stay in guest memory; the
    // guest has to go by the error, not by the buffer's contents.
    if (!host_random_bytes(chunk, k)) return err(kSslSource);
    guest_write_bytes(ea + done, chunk, k);
    done += k;
  }
  return 0;
}

TW_HLE_MAIN(cellSslInit, cellSslInit);
TW_HLE_MAIN(cellSslEnd, cellSslEnd);
TW_HLE_MAIN(cellSslCertificateLoader, cellSslCertificateLoader);
TW_HLE_MAIN(cellSslCertGetSerialNumber, cellSslCertGetSerialNumber);
TW_HLE_MAIN(cellSslCertGetPublicKey, cellSslCertGetPublicKey);
TW_HLE_MAIN(cellSslCertGetNotBefore, cellSslCertGetNotBefore);
TW_HLE_MAIN(cellSslCertGetNotAfter, cellSslCertGetNotAfter);
TW_HLE_MAIN(cellSslGetRandomNumber, cellSslGetRandomNumber);
