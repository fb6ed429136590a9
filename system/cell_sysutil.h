// The system-utility library: the game's callback slots and the ring of status
// events delivered to them, the queue of guest callbacks that any thread posts and
// the pumping guest thread runs, system parameters, the system cache mount, the
// disc-boot information, and the quit sequence.
//
//   guest posters --cellSysutilQueueEvent--> ring (32, 31 pending) --+
//   any thread --cellSysutilQueueGuestCallback(Args)--> FIFO --------+--> cellSysutilCheckCallback
//                                                                        (on the pumping guest thread)
// Both queues are locked only to link or take entries, never across a guest call.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/hle.h"
#include "kernel/process.h"  // TW_HLE_ARGS

constexpr uint32_t CELL_SYSUTIL_ERROR_VALUE = 0x8002b002;
constexpr uint32_t CELL_SYSUTIL_ERROR_NUM = 0x8002b004;
constexpr uint32_t CELL_DISCGAME_ERROR_NOT_DISCBOOT = 0x8002bd02;
constexpr uint32_t CELL_SYSUTIL_REQUEST_EXITGAME = 0x0101;
constexpr uint32_t kSysutilSlots = 4, kSysutilRing = 32;

// Runtime entry points for other libraries.
void cellSysutilQueueEvent(uint32_t slot, uint32_t status, uint32_t param);
// 0, or 0x80010004 when the node cannot be allocated; function 0 queues nothing.
uint32_t cellSysutilQueueGuestCallbackArgs(uint32_t fn, const uint64_t* args /* 8 */);
uint32_t cellSysutilQueueGuestCallback(uint32_t fn, uint64_t a0, uint64_t a1);
uint32_t cellSysutil_pump_seen();
// The pump (cellSysutilCheckCallback) on the calling thread.
void sysutil_pump();

// Starts the quit sequence once; later requests do nothing. reason null: "host".
void sysutil_request_quit(const char* reason);
// SIGINT and SIGTERM become the first quit request (with the signal's name).
bool sysutil_quit_signals_install();

// Save-data directory operations in progress; the quit waits while it is not 0.
extern std::atomic<int> savedata_busy;

// The network subsystem's turns in the pump: null until it installs them.
struct sysutil_net_hooks {
  void (*relay_pump)() = nullptr;    // the online relay client's periodic work
  void (*eula_deliver)() = nullptr;  // a pending EULA status callback, queued to the FIFO
};
extern sysutil_net_hooks g_sysutil_net;

// The dialogs' turns in the pump (system/cell_dialogs.h), the message dialog's first.
void cellMsgDialog_tick();
void cellOskDialog_tick();

// The system language (id 0x111), decided once.
int32_t sysutil_system_language();

uint64_t hle_cellSysutilRegisterCallback(TW_HLE_ARGS);
uint64_t hle_cellSysutilCheckCallback(TW_HLE_ARGS);

// Tests.
void sysutil_reset_for_tests();
// The next n callback nodes fail to allocate, as under memory exhaustion.
void sysutil_fail_callback_allocs_for_tests(int n);
uint32_t sysutil_quit_save_wait_steps();  // 50 ms steps the quit has waited for a save
