// The guest's socket library on host sockets: a 128-row table of guest descriptors,
// the main-table rows sys_net_bnet_*, and the 28 raw exports under the names the
// game imports (registered only with PS3_NET_ONLINE). P2P socket types route
// through the relay client.
#pragma once
#include <cstdint>

#include "kernel/process.h"

// Main-table rows (r3..r10 in, r3 out).
uint64_t sys_net_initialize_network_ex(TW_HLE_ARGS);
uint64_t sys_net_finalize_network(TW_HLE_ARGS);
uint64_t sys_net_bnet_socket(TW_HLE_ARGS);
uint64_t sys_net_bnet_close(TW_HLE_ARGS);
uint64_t sys_net_bnet_bind(TW_HLE_ARGS);
uint64_t sys_net_bnet_listen(TW_HLE_ARGS);
uint64_t sys_net_bnet_accept(TW_HLE_ARGS);
uint64_t sys_net_bnet_connect(TW_HLE_ARGS);
uint64_t sys_net_bnet_shutdown(TW_HLE_ARGS);
uint64_t sys_net_bnet_send(TW_HLE_ARGS);
uint64_t sys_net_bnet_sendto(TW_HLE_ARGS);
uint64_t sys_net_bnet_recv(TW_HLE_ARGS);
uint64_t sys_net_bnet_recvfrom(TW_HLE_ARGS);
uint64_t sys_net_bnet_setsockopt(TW_HLE_ARGS);
uint64_t sys_net_bnet_getsockopt(TW_HLE_ARGS);
uint64_t sys_net_bnet_getsockname(TW_HLE_ARGS);
uint64_t sys_net_bnet_getpeername(TW_HLE_ARGS);
uint64_t sys_net_bnet_poll(TW_HLE_ARGS);
uint64_t sys_net_bnet_select(TW_HLE_ARGS);
uint64_t sys_net_bnet_inet_pton(TW_HLE_ARGS);
uint64_t sys_net_bnet_inet_aton(TW_HLE_ARGS);
uint64_t sys_net_bnet_inet_addr(TW_HLE_ARGS);
uint64_t sys_net_bnet_inet_ntoa(TW_HLE_ARGS);
uint64_t sys_net_bnet_gethostbyname(TW_HLE_ARGS);
uint64_t sys_net_errno_loc(TW_HLE_ARGS);

// Stores the allocator, starts the table and registers the raw exports (group
// host_sockets); acts only with PS3_NET_ONLINE.
void sys_net_register_exports(uint32_t (*alloc)(uint32_t size, uint32_t align));

// Every failure answers this with its errno.
constexpr uint32_t sys_net_error(uint32_t e) { return 0x80010200u | e; }
constexpr int kSysNetRows = 128;
// The last stored errno (tests).
uint32_t sys_net_last_errno();
