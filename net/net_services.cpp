// The network subsystem's services to the layers below, and its installer.
#include "net/net_services.h"

#include "core/env.h"
#include "core/service_hooks.h"
#include "kernel/process.h"
#include "net/net_offline.h"
#include "net/np.h"
#include "net/sys_net.h"
#include "net/ubra.h"
#include "system/cell_sysutil.h"

void register_host_socket_exports(uint32_t (*alloc)(uint32_t, uint32_t)) { sys_net_register_exports(alloc); }

namespace {
// Runs when the layer below calls the hook, so the variable is tested then and not in net_install.
void host_socket_rows() {
  if (env_set("PS3_NET_ONLINE")) register_host_socket_exports(guest_bump_alloc);
}
}  // namespace

// Stores function pointers only. Each hook has to be in place before the lower layer calls it, or
// that call misses the network's rows and services.
void net_install() {
  g_net_online_id = ubra_online_id_or_null;
  g_sysprx_hooks.host_socket_rows = host_socket_rows;
  g_sysprx_hooks.ranking_rows = npscore_register_ranking;
  g_sysprx_hooks.net_offline_rows = net_offline_register_rows;
  g_sysutil_net.relay_pump = ubra_relay_pump;
  g_sysutil_net.eula_deliver = npeula_deliver;
}
