// Placeholder until the lightweight synchronisation family lands.
#include "kernel/lwsync.h"

void lwcond_kick() {}
void lwmutex_register_rows() {}
void spinlock_register_rows() {}
void lwcond_register_rows() {}
