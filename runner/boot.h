// The runner: main and the boot sequence, the one place that knows every
// subsystem. It connects each subsystem's hooks to the seams of the layers below,
// fills the dispatch tables in their fixed order and runs the game's entry.
#pragma once

int tw_main(int argc, char** argv);

// Installs every subsystem's hooks and the generated code set's tables into the
// seams of the layers below them. Sets pointers only; tw_main runs it first, and
// programs that use the runtime without tw_main (tests, benchmarks) run it once
// before anything else.
void runner_connect();
