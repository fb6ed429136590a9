// The cheat engine's start-up: the edit3 sidecar hook (installed in every case),
// the save-slot hook and the cheat thread unless VESK_CHEATS begins with '0', the
// overlay, and last the replaced system-call slots, which need the runtime's
// handlers in place (the runner calls it after lv2_init).
#include "core/env.h"
#include "core/process_exit.h"
#include "game/boot_hooks.h"
#include "game/cheat_thread.h"
#include "game/extra_masters.h"
#include "game/game_services.h"
#include "game/save_sets.h"
#include "game/team_color_fit.h"
#include "host/thread.h"
#include "system/cell_save_data.h"

game_overlay_hooks game_overlay{};

void cheatsStart() {
  installEdit3SaveHook();
  if (env_on_unless_0("VESK_CHEATS")) {
    savedata_fileop_hook = saveSlotHook;
    team_color_fit_install();
    if (host_thread* t = host_thread_start(cheatThread, nullptr, 0, "cheats")) {
      host_thread_detach(t);
      process_exit_stop_add(cheatThreadStop);
    }
  }
  if (game_overlay.start) game_overlay.start();
  game_syscall_slots_install();
}
