#include "runner/boot.h"

#include <cstdio>

#include "core/elf_loader.h"
#include "core/guest_call.h"
#include "core/env.h"
#include "core/func_table.h"
#include "core/hle.h"
#include "core/ppu_run.h"
#include "core/ppu_thread.h"
#include "core/process_exit.h"
#include "core/stdio_buffer.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "game/boot_hooks.h"
#include "game/game_services.h"
#include "gcm/gcm_services.h"
#include "host/power.h"
#include "host/thread.h"
#include "kernel/process.h"
#include "system/cell_sysutil.h"
#include "system/system_services.h"

namespace {

void prepare_host_process() {
  // Linux timers and sleeps already have sub-millisecond resolution: there is no
  // process-wide timer period to raise.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!env_begins("VESK_POWER_THROTTLING", '1'))
    std::fprintf(stderr, "[vesk] power throttling off (EcoQoS, timer resolution): %s\n",
                 host_power_throttling_off() ? "ok" : "failed");
}

bool reserve_guest_space() {
  lazy_commit_install();
  bool write_watch = env_on_unless_0("PS3_VM_WRITE_WATCH");
  if (!vm_reserve(write_watch) && !(write_watch && vm_reserve(false))) {
    std::fprintf(stderr, "ERROR: could not allocate the guest address space\n");
    return false;
  }
  vm_set_fast_limit(0);
  return true;
}

void set_vfs_root(const char* elf_path) {
  const char* root = env_str("PS3_VFS_ROOT");
  if (root && *root)
    std::snprintf(vfs_root, sizeof vfs_root, "%s", root);
  else
    vfs_root_from_path(elf_path, vfs_root, sizeof vfs_root);
  std::printf("[boot] VFS root: %s\n", vfs_root);
}

// Later steps rely on the tables that earlier ones filled.
void fill_dispatch_tables() {
  ppu_func_table_fill();
  boot_config();
  hle_check_registered();
  sysprx_register_raw();
  cellfs_register_raw_handlers();
  lv2_init();
  cheatsStart();  // replaces system-call slots: after lv2_init
  spu_task_regions();
  cri_job_binding();
  textOverridesInstall();
}

// Hooks replace rows of the filled function hash.
void install_game_hooks() {
  loader_pump_configure();
  loader_callback_trace_install();
  loader_pump_hooks_install();
  fs_open_hook = boot_phase_probe;
  decode_trace_hooks_install();
  job_queue_trace_hooks_install();
  sound_ring_lead_configure();
  audio_hold_check_install();
  sound_update_hook_install();
}

void start_side_threads() {
  pc_sampler_start();
  g_guest_call_hook = guest_call_thunk;
  // The frame clock owns the window and keeps the vblank beat.
  frame_clock_handle = host_thread_start(frame_clock_thread, nullptr, 4u << 20, "frame clock");
  if (frame_clock_handle) process_exit_stop_add(frame_clock_stop);
  main_thread_handle = host_thread_self_handle();
  // A quit without a window: SIGINT and SIGTERM ask the game to exit.
  sysutil_quit_signals_install();
  if (env_set("VESK_HOST_SAMPLE"))
    if (host_thread* t = host_thread_start(host_sampler_thread, nullptr, 0, "host sampler")) host_thread_detach(t);
  if (host_thread* t = host_thread_start(freeze_watchdog_thread, nullptr, 0, "freeze watchdog")) host_thread_detach(t);
  if (uint64_t level = env_u64("VESK_SPURS_DUMP", 0); level > 0 && level <= 0x7FFFFFFF)
    if (host_thread* t = host_thread_start(spurs_dump_thread, reinterpret_cast<void*>(uintptr_t(level)), 0,
                                           "spurs dump"))
      host_thread_detach(t);
}

}  // namespace

int tw_main(int argc, char** argv) {
  // Before the first line on standard error.
  stdio_stderr_prepare();
  process_exit_hold_arm();
  runner_connect();
  if (argc <= 1) {
    // A process may be started with no argument vector at all.
    std::printf("usage: %s <PPU ELF>\n", argc > 0 && argv[0] ? argv[0] : "tarnwheel");
    return 2;
  }
  prepare_host_process();
  std::printf("=== tarnwheel game runner ===\n");
  if (!reserve_guest_space()) return 1;
  uint32_t entry_opd = ppu_load_elf(argv[1]);
  if (!entry_opd) {
    std::fprintf(stderr, "ERROR: could not load %s\n", argv[1]);
    return 1;
  }
  set_vfs_root(argv[1]);
  fill_dispatch_tables();
  install_game_hooks();
  start_side_threads();

  // Standard error is buffered from the start; what start-up wrote there comes first.
  std::fflush(stderr);
  std::printf("\n[boot] dispatching entry OPD 0x%08X (stack top 0x%08X)\n\n", entry_opd, kMainStackTop);
  ppu_thread_set_main_stack(kMainStackBase, kMainStackSize);
  int rc = ppu_run(entry_opd, kMainStackTop);
  std::printf("\n[boot] ppu_run returned %d (entry function unwound)\n", rc);
  int exit_code = 1;
  if (rc < 0) {
    // The entry never ran (its reason is on standard error above): a failed start, not a run.
    std::fprintf(stderr, "ERROR: the entry function of %s could not start\n", argv[1]);
  } else {
    int64_t code = ppu_recorded_exit_code.load();
    exit_code = code != kNoExitCode ? int(code) : 0;
  }
  // The side threads started above read process-wide objects: they rest before main's
  // return tears them down, and one that does not ends the process here, without the
  // destructors.
  if (!process_exit_stop_all()) process_exit(exit_code);
  return exit_code;
}
