// The cheat engine's start-up. So far the edit3 sidecar hook (installed in every
// case) and its last step: the replaced system-call slots, which need the
// runtime's handlers in place (the runner calls it after lv2_init).
#include "game/boot_hooks.h"
#include "game/extra_masters.h"
#include "game/game_services.h"

void cheatsStart() {
  installEdit3SaveHook();
  game_syscall_slots_install();
}
