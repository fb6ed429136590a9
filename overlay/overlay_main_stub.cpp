// Stands in for the main window until the menu and its tabs exist: draws nothing.
#include "overlay/overlay.h"

void overlayMainWindow(float, float) {}
