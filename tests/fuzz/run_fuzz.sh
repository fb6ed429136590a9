#!/usr/bin/env bash
# Runs every fuzz target of a built fuzz tree: each replays its corpus (seeds and the
# reproducers of faults found before), then fuzzes for TW_FUZZ_SECONDS (10) seconds
# with inputs up to its length in the table below (a target without one fails), at
# most TW_FUZZ_JOBS (half the processors) at a time. A crash, a sanitizer report,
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

# The longest input of each target (libFuzzer's -max_len). Without one, new inputs never
# grow past the largest seed; each covers the biggest file of its format worth trying.
max_len() {
  case "$1" in
    atrac) echo 32768 ;;      # a RIFF header and the 48 frames an input decodes, of a stereo track
    cheats) echo 65536 ;;     # a list of a few thousand codes and its enabled and values files
    edit3) echo 66435 ;;      # a 23-byte name, a 65535-byte save file, a sidecar a byte too long
    font) echo 1048576 ;;     # a whole font file (a Latin TrueType font is about 700 KB)
    game_text) echo 1048576 ;;  # an archive of every player's name
    http) echo 65536 ;;       # a response head and a body of many pieces
    http_util) echo 65539 ;;  # the three leading bytes and the longest text the target passes on
    # The pattern byte and records: the live-draw renderer takes the 4096 a stream holds;
    # the legacy one 2048, as a clear between each two draws costs it some 35 ms under
    # ASan on the CPU driver, and 4096 records of them would pass one input's time limit.
    legacy_rsx|legacy_rsx_carry) echo 12289 ;;
    live_rsx) echo 24577 ;;
    pamf) echo 65548 ;;       # the 12 leading bytes, a header and some 30 packs of 2048 bytes
    pictures) echo 262144 ;;  # a PNG, JPEG or GIF with some image data
    relay) echo 89122 ;;      # frames of the longest length, 16 datagrams of 1472 bytes (an Ethernet frame's)
    settings) echo 65536 ;;   # a settings file of a few thousand lines
  esac
}

run_one() {
  local t=$1 dir="$out/$1" exe="$build/tests/fuzz/fuzz_$1"
  mkdir -p "$dir/corpus"
  if [ ! -x "$exe" ]; then
    echo "FUZZ $t: no program $exe" > "$dir/result"
    return
  fi
  local start=$SECONDS rc=0 len
  len=$(max_len "$t")
  if [ -z "$len" ]; then
    echo "FUZZ $t: FAILED (no input length in the table of run_fuzz.sh)" > "$dir/result"
    return
  fi
  # New inputs go to the run's own corpus, never into the tree's.
  (cd "$dir" && "$exe" $(limits "$t") -max_len="$len" $seed_flag -max_total_time="$seconds" -close_fd_mask=3 \
     -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$src/corpus/$t" > "$dir/log" 2>&1) || rc=$?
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
export -f run_one limits max_len
export src build out seconds seed_flag

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
failed=0
for t in "${targets[@]}"; do
  cat "$out/$t/result"
  grep -q '^FUZZ [^:]*: ok' "$out/$t/result" || failed=1
done
exit $failed
