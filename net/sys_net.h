// The guest's socket library on host sockets: a 128-row table of guest descriptors,
// the main-table rows sys_net_bnet_*, and the 28 raw exports under the names the
// game imports (registered only with PS3_NET_ONLINE). P2P socket types route
// through the relay client.
#pragma once
#include <cstdint>

// Main-table rows (r3..r10 in, r3 out).
#define TW_NET_ARGS uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9, uint64_t r10
uint64_t sys_net_initialize_network_ex(TW_NET_ARGS);
uint64_t sys_net_finalize_network(TW_NET_ARGS);
uint64_t sys_net_bnet_socket(TW_NET_ARGS);
uint64_t sys_net_bnet_close(TW_NET_ARGS);
uint64_t sys_net_bnet_bind(TW_NET_ARGS);
uint64_t sys_net_bnet_listen(TW_NET_ARGS);
uint64_t sys_net_bnet_accept(TW_NET_ARGS);
uint64_t sys_net_bnet_connect(TW_NET_ARGS);
uint64_t sys_net_bnet_shutdown(TW_NET_ARGS);
uint64_t sys_net_bnet_send(TW_NET_ARGS);
uint64_t sys_net_bnet_sendto(TW_NET_ARGS);
uint64_t sys_net_bnet_recv(TW_NET_ARGS);
uint64_t sys_net_bnet_recvfrom(TW_NET_ARGS);
uint64_t sys_net_bnet_setsockopt(TW_NET_ARGS);
uint64_t sys_net_bnet_getsockopt(TW_NET_ARGS);
uint64_t sys_net_bnet_getsockname(TW_NET_ARGS);
uint64_t sys_net_bnet_getpeername(TW_NET_ARGS);
uint64_t sys_net_bnet_poll(TW_NET_ARGS);
uint64_t sys_net_bnet_select(TW_NET_ARGS);
uint64_t sys_net_bnet_inet_pton(TW_NET_ARGS);
uint64_t sys_net_bnet_inet_aton(TW_NET_ARGS);
uint64_t sys_net_bnet_inet_addr(TW_NET_ARGS);
uint64_t sys_net_bnet_inet_ntoa(TW_NET_ARGS);
uint64_t sys_net_bnet_gethostbyname(TW_NET_ARGS);
uint64_t sys_net_errno_loc(TW_NET_ARGS);

// Stores the allocator, starts the table and registers the raw exports (group
// host_sockets); acts only with PS3_NET_ONLINE.
void sys_net_register_exports(uint32_t (*alloc)(uint32_t size, uint32_t align));

// Every failure answers this with its errno.
constexpr uint32_t sys_net_error(uint32_t e) { return 0x80010200u | e; }
constexpr int kSysNetRows = 128;
// The last stored errno (tests).
uint32_t sys_net_last_errno();
