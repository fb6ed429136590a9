// The network subsystem is not built yet: the host-socket and ranking rows are
// not registered and there is no online identity.
#include "net/net_services.h"

void register_host_socket_exports(uint32_t (*)(uint32_t, uint32_t)) {}
void npscore_register_ranking() {}
const char* ubra_online_id_or_null() { return nullptr; }
