// The graphics front end and frame loop: what the runner and the layers above
// call, and its installer into the seams of the layers below.
#pragma once
#include <cstdint>

#include "core/ppu_context.h"

// The frame clock's thread body, its stop at the process's end (false when it did not
// come to rest in time) and the file-open probe of the boot phase.
void frame_clock_thread(void*);
bool frame_clock_stop();
void boot_phase_probe(const char* path);
void cellGcm_ref_on_poll();
void gcm_pump();
struct host_event;
host_event* gcm_pump_event(void (**pump_out)());
uint32_t cellGcmSetupContext(uint32_t ctx_out, uint32_t cmd_size, uint32_t io_size, uint32_t io_addr,
                             uint32_t (*alloc)(uint32_t size, uint32_t align),
                             void (*store32)(uint32_t ea, uint32_t v));
void cellGcm_fifo_recycle(uint32_t ctx_addr);
void cellAvconfExt_register_gamma_handler();
extern uint32_t gcm_control_base;
extern volatile uint32_t rsx_park_addr;

// Raw rows placed by the kernel's registration order. _cellGcmInitBody sets up
// the library and its command-buffer context.
void sysprx_cellGcmInitBody(ppu_context* ctx);
void gcm_context_callback(ppu_context* ctx);
void gcm_init_body_register_row();
void gcm_context_callback_register();

// The graphics system calls.
void sys_rsx_init(uint64_t (**table)(ppu_context*));

// Installs the pump, the reference-register poll, the semaphore waits' pump event,
// the control-block base, the system-call family and the raw rows.
void gcm_install();
