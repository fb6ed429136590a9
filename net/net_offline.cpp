// Offline answers of the socket library: nothing is ever received, sends count as
// done, polls and selects report no events after a short sleep.
#include <atomic>
#include <mutex>

#include "core/guest_mem.h"
#include "host/time.h"
#include "core/hle.h"
#include "core/nid.h"
#include "net/net_offline.h"

namespace {

constexpr uint32_t kWouldBlock = 35;
std::mutex errno_lock;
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
    if (!net_errno_word) net_errno_word = guest_bump_alloc(16, 16);
    w = net_errno_word;
  }
  if (w) guest_write32(w, kWouldBlock);
  ctx->gpr[3] = w;
}

void net_offline_recv(ppu_context* ctx) {
  if (uint32_t w = errno_word_get()) guest_write32(w, kWouldBlock);
  ctx->gpr[3] = ~0ull;
}

void net_offline_poll(ppu_context* ctx) {
  uint32_t fds = uint32_t(ctx->gpr[3]);
  uint32_t count = uint32_t(ctx->gpr[4]);
  int32_t timeout = int32_t(ctx->gpr[5]);
  if (timeout < 0) host_sleep_ms(10);
  else if (timeout > 0) host_sleep_ms(timeout > 100 ? 100 : uint32_t(timeout));
  if (fds) {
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
    us = (sec >= 1 || usec >= 100000) ? 100000 : usec;
  }
  if (us) host_sleep_ms(uint32_t((us + 999) / 1000));
  for (int r = 4; r <= 6; r++) {
    uint32_t set = uint32_t(ctx->gpr[r]);
    if (set && guest_range_ok(set, 128)) guest_fill(set, 0, 128);
  }
  ctx->gpr[3] = 0;
}

void net_offline_socket(ppu_context* ctx) { ctx->gpr[3] = net_socket_counter.fetch_add(1); }
void net_offline_send(ppu_context* ctx) { ctx->gpr[3] = ctx->gpr[5]; }
void net_offline_ok(ppu_context* ctx) { ctx->gpr[3] = 0; }

const sysprx_step net_offline_steps[] = {
    {"_sys_net_errno_loc", 0x6005cde1, net_offline_errno_loc, nullptr},
    {"sys_net_bnet_recvfrom", 0x1f953b9f, net_offline_recv, nullptr},
    {"sys_net_bnet_recv", 0xfba04f37, net_offline_recv, nullptr},
    {"sys_net_bnet_recvmsg", 0xc9d09c34, net_offline_recv, nullptr},
    {"sys_net_bnet_poll", 0x051ee3ee, net_offline_poll, nullptr},
    {"sys_net_bnet_select", 0x3f09e20a, net_offline_select, nullptr},
    {"netInitializeNetworkEx", 0x139a9e9b, net_offline_ok, nullptr},
    {"netSocket", 0x9c056962, net_offline_socket, nullptr},
    {"netBind", 0xb0a59804, net_offline_ok, nullptr},
    {"netSetSockOpt", 0x88f03575, net_offline_ok, nullptr},
    {"netSendTo", 0x9647570b, net_offline_send, nullptr},
    {"netClose", 0x6db6e8cd, net_offline_ok, nullptr},
    {"netGetHostByName", 0x71f4c717, net_offline_ok, nullptr},
    {"netFinalizeNetwork", 0xb68d5625, net_offline_ok, nullptr},
    {"netFreethreadContext", 0xfdb8f926, net_offline_ok, nullptr},
};
const unsigned net_offline_step_count = sizeof net_offline_steps / sizeof net_offline_steps[0];

void net_offline_register_rows() {
  for (const sysprx_step& s : net_offline_steps) hle_register_raw(s.nid ? s.nid : nid_from_name(s.name), s.name, s.fn);
}
