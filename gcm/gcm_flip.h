// Flips, vblank ticks and the graphics pump: what the frame clock, the drain and the
// layers above call directly (each is also a main-table row under its name).
#pragma once
#include <cstdint>

struct host_event;

uint32_t gcm_insert_flip_word(uint32_t ctx, uint32_t id);
void cellGcmTickVBlank();
void cellGcmTickFlip();
void cellGcm_request_tick();
// 0 when it ran, non-zero when another thread was inside.
uint32_t gcm_pump_once();
// Work for the pump was posted: raises the pump gate and signals the pump event when
// it exists (it is never created here).
void gcm_signal_pump();
host_event* cellGcm_fifo_kick_event();
void cellGcm_fifo_kick_wait(uint32_t ms);
uint32_t cellGcm_flip_request_count();
uint32_t cellGcm_take_flip_pending();
uint32_t cellGcm_take_flip_pending_synced();
uint32_t cellGcmGetCurrentDisplayBufferId();
