// What the core and kernel call in the network subsystem.
#pragma once
#include <cstdint>

void register_host_socket_exports(uint32_t (*alloc)(uint32_t size, uint32_t align));
void npscore_register_ranking();
const char* ubra_online_id_or_null();
