// The network subsystem: what the layers above call, and its installer into the
// seams of the layers below.
#pragma once
#include <cstdint>

void register_host_socket_exports(uint32_t (*alloc)(uint32_t size, uint32_t align));
void npscore_register_ranking();
const char* ubra_online_id_or_null();

// Installs the online id and the socket, ranking and offline rows.
void net_install();
