// Network control and the network-platform libraries answered on the host:
// cellNetCtl, cellNet's resolver, cellRudp and cellSsl; sceNp identity, manager,
// utilities and the EULA utility; the local answers of sceNpBasic, Clans, Lookup,
// Signaling and Sns; trophies kept in a file per communication id; title user
// storage in process memory. Every handler is a main-table row on the calling
// guest thread.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "core/error_codes.h"
#include "core/guest_mem.h"

// Online for the whole process exactly when PS3_NET_ONLINE is set (any value).
bool netctl_online();
// The sceNp core's initialised flag, which the other NP libraries test.
bool np_initialized();
// The sceNp core's Init and Term, which sceNp2 forwards to.
uint64_t sceNpInit(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sceNpTerm(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
// A pending EULA status callback, queued to the system-utility FIFO (pump seam).
void npeula_deliver();

// A guest range the call will write: false for null or outside the guest space.
// ea is 64 bits wide so that a record offset added to a pointer cannot wrap.
inline bool np_range(uint64_t ea, uint64_t n) { return ea && guest_range_ok(ea, n); }
// A required out-value: false (nothing written) for null or outside the guest space.
template <typename T>
inline bool np_put(uint64_t ea, T v) {
  if (!ea || !guest_range_ok(ea, sizeof(T))) return false;
  guest_ptr<T>(ea).store(v);
  return true;
}
// An optional out-value: null writes nothing and passes; outside the guest space fails.
template <typename T>
inline bool np_put_opt(uint64_t ea, T v) {
  return !ea || np_put<T>(ea, v);
}
// A guest record written whole: false for null or outside the guest space.
inline bool np_put_bytes(uint64_t ea, const void* bytes, uint32_t n) {
  return ea && guest_range_ok(ea, n) && guest_write_bytes(uint32_t(ea), bytes, n);
}

// Queues a guest callback with up to eight arguments (the rest 0) through the
// system-utility FIFO; the result of cellSysutilQueueGuestCallbackArgs.
uint32_t np_queue_callback(uint32_t fn, std::initializer_list<uint64_t> args);

// Title user storage: tests make the next data copy fail.
void tus_fail_next_alloc_for_tests();
