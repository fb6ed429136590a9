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
# The legacy renderer's compiled shaders are kept in build/ too.
RSX_D3D12_SHADER_CACHE_DIR="${RSX_D3D12_SHADER_CACHE_DIR:-build/shader_cache_d3d12}" \
PS3_NET_ONLINE="${PS3_NET_ONLINE-1}" PS3_NP_ONLINE_ID="${PS3_NP_ONLINE_ID-SampleTitle}" PS3_HDD0_ROOT="${PS3_HDD0_ROOT:-build/sample_hdd0}" PS3_GAMEDATA_ROOT="${PS3_GAMEDATA_ROOT:-build/sample_gamedata}" \
  ./build/tarnwheel build/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN
