#!/usr/bin/env bash
# Builds tarnwheel and runs every test, then the threaded tests once more under TSan,
# the whole suite once more under ASan+UBSan, and every fuzz target for a short while.
set -eu
# Through a symbolic link too: the tree is where the script itself lies.
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
./setup.sh
jobs=$(nproc)
# With TW_DROP_TREES=1 (CI sets it) each build tree goes once its runs are over, so a
# small disk holds one tree at a time; df shows what is left after each step.
drop_tree() {
  df -h . | tail -n 1
  if [ "${TW_DROP_TREES:-0}" = 1 ]; then rm -rf "$1"; fi
}
# Guest memory commits on first touch from a SIGSEGV handler: the sanitizers keep out of it.
# Undefined behaviour is a failure, not a note in the log.
# Mesa's CPU Vulkan driver runs its own threads that TSan cannot follow.
export ASAN_OPTIONS=handle_segv=0:detect_leaks=0 \
  TSAN_OPTIONS="handle_segv=0 suppressions=$PWD/tests/tsan.supp" \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
# Each test binary once more as a developer runs it: whole and shuffled (its main gives
# every case a process of its own).
for t in $(find build/tests -maxdepth 1 -type f -executable -name 'tw_tests_*' | sort); do
  log="build/$(basename "$t")-whole.log"
  if ! "$t" --gtest_shuffle >"$log" 2>&1; then
    grep -v '^\[       OK \]' "$log" | tail -n 200
    echo "$(basename "$t") run whole: failed (all of it in $log)"
    exit 1
  fi
  echo "$(basename "$t") run whole: $(tail -n 1 "$log")"
done
drop_tree build
# The sanitizer trees keep line tables only: their reports need no more, and full debug
# information made them twice the size (the runs had filled small disks).
lines=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
if [ "${TW_SKIP_TSAN:-0}" != 1 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines[@]}" -DTW_SANITIZE=thread -DTW_BUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs"
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L 'host|core|kernel|diag|system|spu|gcm|render_legacy|render_live|media|game|net|overlay|e2e'
  drop_tree build-tsan
fi
if [ "${TW_SKIP_ASAN:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines[@]}" -DTW_SANITIZE=address -DTW_BUILD_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
  drop_tree build-asan
fi
if [ "${TW_SKIP_FUZZ:-0}" != 1 ]; then
  # libFuzzer comes with clang: a tree of its own, only the libraries and the targets.
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
    -DTW_SANITIZE=address -DTW_FUZZ=ON -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=OFF -DTW_LAYER_CHECK=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target tw_fuzz
  # From a fixed seed: a run fails only where the one before would have (TW_FUZZ_SEED=0
  # draws a new seed each run).
  TW_FUZZ_SEED="${TW_FUZZ_SEED:-1}" tests/fuzz/run_fuzz.sh build-fuzz
  drop_tree build-fuzz
fi
