#!/usr/bin/env bash
# Builds tarnwheel and runs it on the built-in sample title.
set -eu
# Through a symbolic link too: the tree is where the script itself lies.
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
./setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tarnwheel sample_disc
# The title's PARAM.SFO lies in the internal drive's tree that make_eboot wrote; its
# saves go to a tree of their own in build/, kept from one run to the next. The
# socket step runs on host sockets (loopback only; without a relay server NP stays offline);
# the NP step's trophy file stays in build/sample_gamedata, so a later run finds trophy 1 unlocked.
# The cheat engine's files are relative to the working directory: the title runs from
# build/, where the sample build wrote cheats/; every run starts from the title's own
# settings (the save sets and live state of earlier runs are cleared).
hdd0="$(realpath -m "${PS3_HDD0_ROOT:-build/sample_hdd0}")"
gamedata="$(realpath -m "${PS3_GAMEDATA_ROOT:-build/sample_gamedata}")"
rm -rf build/cheats/saves build/cheats/live
cd build
PS3_NET_ONLINE="${PS3_NET_ONLINE-1}" PS3_NP_ONLINE_ID="${PS3_NP_ONLINE_ID-SampleTitle}" PS3_HDD0_ROOT="$hdd0" PS3_GAMEDATA_ROOT="$gamedata" \
  ./tarnwheel sample_disc/PS3_GAME/USRDIR/EBOOT.BIN
