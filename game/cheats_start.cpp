// The cheat engine's start-up. So far only its last step: the replaced system-call
// slots, which need the runtime's handlers in place (the runner calls it after
// lv2_init).
#include "game/boot_hooks.h"
#include "game/game_services.h"

void cheatsStart() { game_syscall_slots_install(); }
