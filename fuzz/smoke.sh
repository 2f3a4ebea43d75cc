#!/usr/bin/env bash
# Runs every fuzz target briefly from its seeds (and once over its saved regressions); fails on
# the first finding. Usage: fuzz/smoke.sh [build dir]. FUZZ_SECONDS (20) is each target's time,
# FUZZ_JOBS (the core count) how many run at once, FUZZ_CORPUS a directory that keeps each target's
# corpus between runs (default: a scratch directory, removed afterwards).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/fuzz}" && pwd)
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc)}
source "$here/targets.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kobrethun-fuzz-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A timeout on a busy machine can be the machine: it counts only when the input, run alone, is
# slow again. Crashes, leaks and undefined behaviour always count.
slow_input_reproduces() {
  local bin=$1 out=$2 artifact
  for artifact in "$out"/timeout-*; do
    [[ -e $artifact ]] || continue
    if "$bin" "${FUZZ_FLAGS[@]}" "$artifact" >"$out/rerun.log" 2>&1; then
      echo "== $(basename "$out"): a timeout did not recur when its input ran alone (machine load)"
    else
      return 0
    fi
  done
  return 1
}

only_timeouts() {
  compgen -G "$1/timeout-*" >/dev/null &&
    ! compgen -G "$1/crash-*" >/dev/null && ! compgen -G "$1/leak-*" >/dev/null &&
    ! compgen -G "$1/oom-*" >/dev/null && ! compgen -G "$1/slow-unit-*" >/dev/null
}

run_one() {
  local name=$1 dict=$2
  local bin=$build/fuzz/fuzz_$name out=$work/$name
  local corpus=${FUZZ_CORPUS:+$FUZZ_CORPUS/$name}
  corpus=${corpus:-$out/corpus}
  mkdir -p "$out" "$corpus"
  if [[ -d $here/regressions/$name ]]; then
    "$bin" "${FUZZ_FLAGS[@]}" "$here"/regressions/$name/* >"$out/regressions.log" 2>&1 ||
      { echo "== $name: a saved regression fails again"; cat "$out/regressions.log"; return 1; }
  fi
  # New inputs go to the scratch corpus (the first directory); the tree's seeds stay as they are.
  local failed=0
  "$bin" "${FUZZ_FLAGS[@]}" -max_total_time="$seconds" -dict="$here/dict/$dict.dict" \
    -artifact_prefix="$out/" "$corpus" "$here/corpus/$name" >"$out/log" 2>&1 || failed=1
  if ((failed)) && only_timeouts "$out" && ! slow_input_reproduces "$bin" "$out"; then
    failed=0
  fi
  if ((failed)); then
    echo "== $name: FINDING"
    tail -n 60 "$out/log"
    for artifact in "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-* "$out"/slow-unit-*; do
      [[ -e $artifact ]] && { echo "input: $artifact"; od -c "$artifact" | head -n 20; }
    done
    return 1
  fi
  local runs cov
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$out/log" | tail -n 1 | grep -o '[0-9]*$' || true)
  printf '%-18s %10s executions  coverage %s edges\n' "$name" "${runs:-?}" "${cov:-?}"
}

status=0
pids=()
names=()
for entry in "${FUZZ_TARGETS[@]}"; do
  read -r name dict <<<"$entry"
  run_one "$name" "$dict" &
  pids+=($!)
  names+=("$name")
  # At most $jobs targets at a time.
  while (($(jobs -rp | wc -l) >= jobs)); do
    wait -n || status=1
  done
done
for pid in "${pids[@]}"; do
  wait "$pid" 2>/dev/null || status=1
done
if ((status != 0)); then
  echo "fuzz smoke run: findings (see above)"
  # Keep the inputs for whoever reads the log.
  trap - EXIT
  echo "scratch directory kept: $work"
fi
exit "$status"
