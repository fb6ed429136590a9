/*
 * Defines the hook pointers, null at start, and the pump flag through which the core reaches
 * optional service subsystems.
 */
#include "core/service_hooks.h"

void (*g_gcm_pump)() = nullptr;
std::atomic<uint32_t> g_gcm_pump_wanted{0};
void (*g_gcm_ref_on_poll)() = nullptr;
bool (*g_spu_intr_thread_is_bound)(uint64_t) = nullptr;
bool (*g_spu_intr_thread_wait)(uint64_t) = nullptr;
uint64_t (*g_spu_image_import)(ppu_context*) = nullptr;
uint64_t (*g_spu_image_open)(ppu_context*) = nullptr;
const char* (*g_net_online_id)() = nullptr;
