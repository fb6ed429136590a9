// Lightweight mutexes, lightweight condition variables and spinlocks over guest records.
#pragma once

// The vblank tick ends every current lightweight-condition sleep.
void lwcond_kick();
// Raw rows, registered by the runtime's raw registration in this order.
void lwmutex_register_rows();   // create, destroy, lock, unlock, trylock, and the two fast paths
void spinlock_register_rows();  // initialize, lock, trylock, unlock
void lwcond_register_rows();    // create, destroy, signal, signal_all, signal_to, wait
