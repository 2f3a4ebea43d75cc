#!/usr/bin/env bash
# Measures the sim build's program in a real window under Xvfb:
#  - launch to start screen drawn, over RUNS launches: when the window is mapped, when `status`
#    has answered (the page draws the start screen then), and when a person reading the window
#    (select all, copy) first sees it, which adds up to a reading's ~0.8 s;
#  - the program's peak resident set during a fresh install of a 256 MiB bundle over loopback
#    (the kernel's high-water mark of the program's process, and of its web content process).
# Build first: cmake --preset sim && cmake --build --preset sim
#   bench/window/measure.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-5}
export SIM_BUILD="$PWD/build/sim"
export SIM_RUN="$SIM_BUILD/bench/window"
export SIM_SHOTS="$SIM_RUN/screens"
data="$SIM_BUILD/bench/data"
rm -rf "$SIM_RUN"
mkdir -p "$SIM_RUN" "$data"
source simhost/session.sh
trap sim_stop_all EXIT

sim_make_feed "$data/feed" $((100 * 1024 * 1024 + 65536))
sim_make_bundle "$data/bundle-256" $((256 * 1024 * 1024))
sim_start_mirror "$data/bundle-256" "$data/feed"
sim_start_xvfb

window_ms=() answered_ms=() seen_ms=()
for ((i = 1; i <= runs; i++)); do
  rm -rf "$SIM_RUN/host" "$SIM_RUN/ProgramData" "$SIM_RUN/tmp"
  sim_host 'host=ready\n'
  sim_start_program
  window_ms+=($((($(date +%s%N) - SIM_LAUNCHED_NS) / 1000000)))
  until [[ "$(sim_page_text)" == *"Install runtime"* ]]; do
    sim_program_running || { echo "the program ended: $(cat "$SIM_RUN/program.err")" >&2; exit 1; }
  done
  seen_ms+=($((($(date +%s%N) - SIM_LAUNCHED_NS) / 1000000)))
  # The page draws the start screen as soon as `status` answers, and the distribution listing
  # is the last thing `status` does: the call log's last write is that moment, to the ms.
  answered_ns=$(stat -c %.9Y "$KOBRETHUN_SIMHOST_DIR/calls.log" | tr -d .)
  answered_ms+=($(((answered_ns - SIM_LAUNCHED_NS) / 1000000)))
  if ((i < runs)); then
    kill "$SIM_PROGRAM_PID"
    wait "$SIM_PROGRAM_PID" 2>/dev/null || true
  fi
done
sorted() { printf '%s\n' "$@" | sort -n | tr '\n' ' '; }
echo "launch to window mapped (ms, $runs launches, sorted): $(sorted "${window_ms[@]}")"
echo "launch to status answered, start screen drawn (ms, sorted): $(sorted "${answered_ms[@]}")"
echo "launch to start screen text read from the window (ms, sorted): $(sorted "${seen_ms[@]}")"

web_pids() { ps -o pid= --ppid "$SIM_PROGRAM_PID" | tr -d ' '; }
peak_of() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
before_install=$(sim_program_peak_rss_kib)
start_ns=$(date +%s%N)
sim_press_control 2
web_peak=0
until [[ -s "$PROGRAMDATA/kobrethun/setup.json" ]]; do
  for pid in $(web_pids); do
    p=$(peak_of "$pid")
    ((p > web_peak)) && web_peak=$p
  done
  sim_program_running || { echo "the program ended during the install" >&2; exit 1; }
  sleep 0.2
done
install_s=$(( ($(date +%s%N) - start_ns) / 1000000 ))
sim_wait_text "Runtime installed" 30
sim_screenshot done
echo "fresh install with a 256 MiB bundle: ${install_s} ms"
echo "peak RSS of the program's process: $(sim_program_peak_rss_kib) KiB (${before_install} KiB before the install)"
echo "peak RSS of its web content processes (highest seen): ${web_peak} KiB"
