#!/usr/bin/env bash
# Builds tarnwheel and runs every test (and the threaded tests once more under TSan).
set -eu
cd "$(dirname "$0")"
./setup.sh
jobs=$(nproc)
# Guest memory commits on first touch from a SIGSEGV handler: the sanitizers keep out of it.
export ASAN_OPTIONS=handle_segv=0:detect_leaks=0 TSAN_OPTIONS=handle_segv=0
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
if [ "${TW_SKIP_TSAN:-0}" != 1 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZE=thread -DTW_BUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs"
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L 'host|core|kernel|system|spu|gcm'
fi
