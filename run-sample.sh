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
# The matching step talks to tools/ubra_relay.py, started here on a free loopback port
# (it prints its port first) and stopped by its PID; with UBRA_SERVER already set, or
# without python3, that server (or none: matching offline) is used instead.
relay_pid=
relay_dir=
stop_relay() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  if [ -n "$relay_dir" ]; then rm -rf "$relay_dir"; fi
}
trap stop_relay EXIT
if [ -z "${UBRA_SERVER+x}" ] && command -v python3 >/dev/null 2>&1; then
  relay_dir=$(mktemp -d)
  mkfifo "$relay_dir/in"
  python3 tools/ubra_relay.py --host 127.0.0.1 --port 0 <"$relay_dir/in" >"$relay_dir/out" 2>&1 &
  relay_pid=$!
  exec 3>"$relay_dir/in"  # the relay runs while its input stays open
  port=
  for _ in $(seq 100); do
    port=$(sed -n '1s/^ubra_relay: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$relay_dir/out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -n "$port" ]; then
    export UBRA_SERVER="127.0.0.1:$port"
    export PS3_NET_P2P_PORT="${PS3_NET_P2P_PORT:-$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}"
  fi
fi
# The cheat engine's files are relative to the working directory: the title runs from
# build/, where the sample build wrote cheats/; every run starts from the title's own
# settings (the save sets and live state of earlier runs are cleared).
hdd0="$(realpath -m "${PS3_HDD0_ROOT:-build/sample_hdd0}")"
gamedata="$(realpath -m "${PS3_GAMEDATA_ROOT:-build/sample_gamedata}")"
# The legacy renderer's compiled shaders are kept in build/ too.
shader_cache="$(realpath -m "${RSX_D3D12_SHADER_CACHE_DIR:-build/shader_cache_d3d12}")"
cd build
run_title() {
  rm -rf cheats/saves cheats/live
  PS3_NET_ONLINE="${PS3_NET_ONLINE-1}" PS3_NP_ONLINE_ID="${PS3_NP_ONLINE_ID-SampleTitle}" PS3_HDD0_ROOT="$hdd0" PS3_GAMEDATA_ROOT="$gamedata" \
    RSX_D3D12_SHADER_CACHE_DIR="$shader_cache" \
    "$@" ./tarnwheel sample_disc/PS3_GAME/USRDIR/EBOOT.BIN
}
# The live-draw step reads the frame dump of the second run; none is left for the first.
rm -rf "$hdd0/live_draw"
run_title env
# Once more with the live-draw renderer, its frame dumps and its shader cache in the
# internal drive's tree: the title finds the dumps of its cleared surface and of its
# triangle there and reads them back, and the shader files of this run beside them.
mkdir -p "$hdd0/live_draw"
rm -rf "$hdd0/live_draw_cache"
run_title env RSX_LIVE_DRAW=1 LD_FRAME_DUMP="$hdd0/live_draw" LD_FRAME_DUMP_EVERY=1 \
  RSX_SHADER_CACHE_DIR="$hdd0/live_draw_cache"
