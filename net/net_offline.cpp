// Offline answers of the socket library: nothing is ever received, sends count as
// done, polls and selects report no events after a short sleep.
#include <atomic>
#include <mutex>

#include "core/guest_mem.h"
#include "host/time.h"
#include "core/hle.h"
#include "net/net_offline.h"

namespace {

constexpr uint32_t kWouldBlock = 35;
std::mutex errno_lock;
// Guest address of the errno word, not its value; 0 until net_offline_errno_loc has allocated it.
// Read and written under errno_lock.
uint32_t net_errno_word = 0;
std::atomic<uint32_t> net_socket_counter{3};

uint32_t errno_word_get() {
  std::lock_guard<std::mutex> lk(errno_lock);
  return net_errno_word;
}

}  // namespace

void net_offline_errno_loc(ppu_context* ctx) {
  uint32_t w;
  {
    std::lock_guard<std::mutex> lk(errno_lock);
    // Testing and allocating under one lock gives concurrent first callers the same word. A failed
    // allocation leaves 0, so the next call tries again.
    if (!net_errno_word) net_errno_word = guest_bump_alloc(16, 16);
    w = net_errno_word;
  }
  if (w) guest_write32(w, kWouldBlock);
  ctx->gpr[3] = w;
}

void net_offline_recv(ppu_context* ctx) {
  // A guest that has not yet asked for the errno location has no word to fill; it still gets the
  // -1 below.
  if (uint32_t w = errno_word_get()) guest_write32(w, kWouldBlock);
  ctx->gpr[3] = ~0ull;
}

void net_offline_poll(ppu_context* ctx) {
  uint32_t fds = uint32_t(ctx->gpr[3]);
  uint32_t count = uint32_t(ctx->gpr[4]);
  int32_t timeout = int32_t(ctx->gpr[5]);
  // A negative timeout sleeps 10 ms instead of waiting for an event, and a positive one is capped
  // at 100 ms. Zero returns at once.
  if (timeout < 0) host_sleep_ms(10);
  else if (timeout > 0) host_sleep_ms(timeout > 100 ? 100 : uint32_t(timeout));
  if (fds) {
    // Clears at most 64 entries of 8 bytes, and stops at the first one outside guest memory.
    uint32_t n = count < 64 ? count : 64;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t e = fds + 8 * i;
      if (!guest_range_ok(e, 8)) break;
      guest_write16(e + 6, 0);  // revents
    }
  }
  ctx->gpr[3] = 0;
}

void net_offline_select(ppu_context* ctx) {
  uint32_t tv = uint32_t(ctx->gpr[7]);
  uint64_t us = 10000;
  if (tv && guest_range_ok(tv, 16)) {
    uint64_t sec = guest_read64(tv), usec = guest_read64(tv + 8);
    // The 100 ms cap is applied before rounding up to milliseconds: {0 s, 2500 us} sleeps 3 ms, {2
    // s, 0} sleeps 100, {0, 0} not at all. Without a readable timeval the 10 ms default stands.
    us = (sec >= 1 || usec >= 100000) ? 100000 : usec;
  }
  if (us) host_sleep_ms(uint32_t((us + 999) / 1000));
  // r4 to r6 hold the three descriptor sets; zeroing them matches the result of 0 ready sockets.
  for (int r = 4; r <= 6; r++) {
    uint32_t set = uint32_t(ctx->gpr[r]);
    if (set && guest_range_ok(set, 128)) guest_fill(set, 0, 128);
  }
  ctx->gpr[3] = 0;
}

// Numbers start at 3 and go up by one per call; closing a socket does not give its number back.
void net_offline_socket(ppu_context* ctx) { ctx->gpr[3] = net_socket_counter.fetch_add(1); }
void net_offline_send(ppu_context* ctx) { ctx->gpr[3] = ctx->gpr[5]; }
void net_offline_ok(ppu_context* ctx) { ctx->gpr[3] = 0; }

// The socket library exports these under its own names; the rows keep the names
// of the registration table.
TW_HLE_RAW(net_offline, _sys_net_errno_loc, net_offline_errno_loc);
TW_HLE_RAW_AS(net_offline, sys_net_bnet_recvfrom, recvfrom, net_offline_recv);
TW_HLE_RAW_AS(net_offline, sys_net_bnet_recv, recv, net_offline_recv);
TW_HLE_RAW_AS(net_offline, sys_net_bnet_recvmsg, recvmsg, net_offline_recv);
TW_HLE_RAW_AS(net_offline, sys_net_bnet_poll, socketpoll, net_offline_poll);
TW_HLE_RAW_AS(net_offline, sys_net_bnet_select, socketselect, net_offline_select);
TW_HLE_RAW_AS(net_offline, netInitializeNetworkEx, sys_net_initialize_network_ex, net_offline_ok);
TW_HLE_RAW_AS(net_offline, netSocket, socket, net_offline_socket);
TW_HLE_RAW_AS(net_offline, netBind, bind, net_offline_ok);
TW_HLE_RAW_AS(net_offline, netSetSockOpt, setsockopt, net_offline_ok);
TW_HLE_RAW_AS(net_offline, netSendTo, sendto, net_offline_send);
TW_HLE_RAW_AS(net_offline, netClose, socketclose, net_offline_ok);
// Here the 0 is read as a null host entry, so the lookup fails, while in the other rows it means
// success.
TW_HLE_RAW_AS(net_offline, netGetHostByName, gethostbyname, net_offline_ok);
TW_HLE_RAW_AS(net_offline, netFinalizeNetwork, sys_net_finalize_network, net_offline_ok);
TW_HLE_RAW_AS(net_offline, netFreethreadContext, sys_net_free_thread_context, net_offline_ok);

void net_offline_register_rows() { hle_register_group("net_offline"); }
