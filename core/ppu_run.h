// The run of the guest entry on the main thread, and the process-wide values that
// start-up sets and the rest of the runtime reads.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/ppu_context.h"

struct host_thread;

// The main thread's guest stack.
constexpr uint32_t kMainStackBase = 0x0FE00000;
constexpr uint32_t kMainStackSize = 0x100000;
constexpr uint32_t kMainStackTop = 0x0FF00000;

// Runs the entry function of the OPD at entry_opd on this thread with the given
// stack top: 0 when it returned (or exited its thread), -1 when it cannot start.
int ppu_run(uint32_t entry_opd, uint32_t stack_top);
// The value of g_guest_call_hook: passes its arguments to guest_call.
uint64_t guest_call_thunk(uint32_t opd, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                          uint64_t a5, uint64_t a6, uint64_t a7);

extern char vfs_root[1024];
// The main thread's context while ppu_run runs it; null before and after. The
// samplers read it from their own threads.
extern std::atomic<ppu_context*> ppu_main_context;
// Exit code recorded by the process-exit call (any int, negative ones too);
// kNoExitCode while none was recorded. Written by whichever guest thread exits.
constexpr int64_t kNoExitCode = INT64_MIN;
extern std::atomic<int64_t> ppu_recorded_exit_code;
// Threads beside the game, for the samplers: the frame clock (null when the frame
// loop is absent) and the main host thread.
extern std::atomic<host_thread*> frame_clock_handle;
extern std::atomic<host_thread*> main_thread_handle;

// The disc root of an executable's path: '\' read as '/', then three parent-directory
// steps ("." for a name without a directory, "/" at the root). At most out_size - 1
// characters of the path are used. False when out cannot hold a string.
bool vfs_root_from_path(const char* elf_path, char* out, unsigned out_size);
