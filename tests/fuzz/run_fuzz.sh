#!/usr/bin/env bash
# Runs every fuzz target of a built fuzz tree: each replays its corpus (seeds and the
# reproducers of faults found before), then fuzzes for TW_FUZZ_SECONDS (10) seconds,
# at most TW_FUZZ_JOBS (half the processors) at a time. A crash, a sanitizer report,
# an out-of-memory or a time-out of one input fails the run; the saved input's path is
# printed and the input is run once more alone, with its output.
#   tests/fuzz/run_fuzz.sh BUILD_DIR [TARGET...]
set -eu
src="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)"
build="$(cd "$1" && pwd)"
shift
seconds=${TW_FUZZ_SECONDS:-10}
# A fixed seed (TW_FUZZ_SEED) makes a run's inputs the same from one run to the next.
seed_flag=${TW_FUZZ_SEED:+-seed=$TW_FUZZ_SEED}
jobs=${TW_FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] || jobs=1
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$src"/corpus/*/; do targets+=("$(basename "$d")"); done
fi
# Guest memory commits on first touch from a SIGSEGV handler: the sanitizers keep out of it.
export ASAN_OPTIONS=handle_segv=0:detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json MESA_SHADER_CACHE_DISABLE=true \
  SDL_VIDEODRIVER=offscreen
out="$build/fuzz-run"
rm -rf "$out"
mkdir -p "$out"

# The memory and per-input time limits of one target.
limits() {
  case "$1" in
    legacy_rsx|legacy_rsx_carry|live_rsx) echo "-rss_limit_mb=4096 -timeout=20" ;;
    *) echo "-rss_limit_mb=2048 -timeout=10" ;;
  esac
}

run_one() {
  local t=$1 dir="$out/$1" exe="$build/tests/fuzz/fuzz_$1"
  mkdir -p "$dir/corpus"
  if [ ! -x "$exe" ]; then
    echo "FUZZ $t: no program $exe" > "$dir/result"
    return
  fi
  local start=$SECONDS rc=0
  # New inputs go to the run's own corpus, never into the tree's.
  (cd "$dir" && "$exe" $(limits "$t") $seed_flag -max_total_time="$seconds" -close_fd_mask=3 -print_final_stats=1 \
     -artifact_prefix="$dir/" "$dir/corpus" "$src/corpus/$t" > "$dir/log" 2>&1) || rc=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  local rate=$(( ${execs:-0} / (seconds > 0 ? seconds : 1) ))
  if [ $rc -eq 0 ]; then
    echo "FUZZ $t: ok, ${execs:-0} inputs, about $rate/s, $((SECONDS - start)) s" > "$dir/result"
    return
  fi
  {
    echo "FUZZ $t: FAILED (exit $rc)"
    grep -E "^SUMMARY|ERROR: libFuzzer|==fuzz==|fuzz: " "$dir/log" | head -5 | sed 's/^/  /'
    local unit
    unit=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$dir/log" | tail -1)
    if [ -n "$unit" ] && [ -f "$unit" ]; then
      echo "  input: $unit"
      local sum f
      sum=$(sha1sum < "$unit" | cut -d' ' -f1)
      for f in "$src/corpus/$t"/*; do
        [ "$(sha1sum < "$f" | cut -d' ' -f1)" = "$sum" ] && echo "  (the corpus file $f)"
      done
      echo "  the input alone:"
      (cd "$dir" && "$exe" $(limits "$t") "$unit" 2>&1 | grep -v '^\[gpu\] ' | tail -40 | sed 's/^/    /') || true
    else
      tail -30 "$dir/log" | sed 's/^/  /'
    fi
  } > "$dir/result"
}
export -f run_one limits
export src build out seconds seed_flag

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
failed=0
for t in "${targets[@]}"; do
  cat "$out/$t/result"
  grep -q '^FUZZ [^:]*: ok' "$out/$t/result" || failed=1
done
exit $failed
