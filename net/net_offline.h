// Offline answers of the socket library, and their raw rows.
#pragma once
#include "core/ppu_context.h"
#include "kernel/process.h"

void net_offline_errno_loc(ppu_context* ctx);
void net_offline_recv(ppu_context* ctx);
void net_offline_poll(ppu_context* ctx);
void net_offline_select(ppu_context* ctx);
void net_offline_socket(ppu_context* ctx);
void net_offline_send(ppu_context* ctx);
void net_offline_ok(ppu_context* ctx);

// The offline socket rows in their registration order (nid 0: from the name).
extern const sysprx_step net_offline_steps[];
extern const unsigned net_offline_step_count;
// Registers them (the kernel's sysprx_register_raw runs it at its place).
void net_offline_register_rows();
