// The six tabs of the menu window, drawn by the main window while selected.
#pragma once

void cheatsPanel();
void playersPanel();
void listsPanel();
void trainingPanel();
void staffPanel();
void teamColorPanel();
// The refresh button on the players tab: forget the tab's per-field inputs.
void playersTabRefresh();
