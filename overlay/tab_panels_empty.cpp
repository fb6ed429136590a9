// Tabs whose panels are not in the tree yet draw nothing.
#include "overlay/tab_panels.h"

void listsPanel() {}
void trainingPanel() {}
void staffPanel() {}
void teamColorPanel() {}
