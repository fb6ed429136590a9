// The overlay's end-to-end runs over the sample title: the runner with the live
// renderer and the menu open, then the guest records that run left in the cheat
// engine's live state put in this process's guest memory.
#pragma once
#include <cstdint>
#include <string>

// Runs the sample with the live renderer, the menu open and env's switches ("A=1 B=2");
// checks that it opened the menu, passed its checks and ended cleanly.
void tw_overlay_sample_run(const std::string& env);
// The first region of cheats/live/state.bin (the club records and the lists after
// them), written into a fresh guest space; answers the file's bytes, empty (with a
// failure) when it is missing or short.
std::string tw_overlay_live_state();
// Where guest address ea lies in those bytes.
size_t tw_live_state_at(uint32_t ea);
uint32_t tw_be32(const std::string& b, size_t at);
