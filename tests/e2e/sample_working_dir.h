// The runner's working directory for the sample title: the cheat engine reads and
// writes "cheats/..." relative to it, and the cheats step needs the sample build's
// cheat files there. Every end-to-end test process runs in a fresh one of its own.
#pragma once
#include <filesystem>

// Copies the sample build's cheats folder into dir.
void tw_sample_cheats_into(const std::filesystem::path& dir);
// A run of the sample through the legacy renderer on SDL's offscreen driver: a fresh
// working directory (made current) with the cheats, its own save tree and the tests'
// shader cache; answers the directory.
std::filesystem::path tw_sample_legacy_run_dir(const char* name);
