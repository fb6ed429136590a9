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

// Registers the offline socket rows, group net_offline (the kernel's
// sysprx_register_raw runs it at its place).
void net_offline_register_rows();
