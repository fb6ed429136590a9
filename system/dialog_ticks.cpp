// The message dialog's and the on-screen keyboard's turns in the system-utility
// pump: nothing to do while no dialog can be open.
#include "system/cell_sysutil.h"

void cellMsgDialog_tick() {}
void cellOskDialog_tick() {}
