// The network subsystem is not built yet: the host-socket and ranking rows are
// not registered and there is no online identity.
#include "net/net_services.h"

#include "core/env.h"
#include "core/service_hooks.h"
#include "kernel/process.h"
#include "net/net_offline.h"

void register_host_socket_exports(uint32_t (*)(uint32_t, uint32_t)) {}
void npscore_register_ranking() {}
const char* ubra_online_id_or_null() { return nullptr; }

namespace {
void host_socket_rows() {
  if (env_set("PS3_NET_ONLINE")) register_host_socket_exports(guest_bump_alloc);
}
}  // namespace

void net_install() {
  g_net_online_id = ubra_online_id_or_null;
  g_sysprx_hooks.host_socket_rows = host_socket_rows;
  g_sysprx_hooks.ranking_rows = npscore_register_ranking;
  g_sysprx_hooks.net_offline_rows = net_offline_register_rows;
}
