#!/usr/bin/env bash
# Measures the sim build's program in a real window under Xvfb:
#  - launch to start screen drawn (the start screen's text readable in the window, read every
#    ~0.15 s), over RUNS launches;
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

launch_ms=()
for ((i = 1; i <= runs; i++)); do
  rm -rf "$SIM_RUN/host" "$SIM_RUN/ProgramData" "$SIM_RUN/tmp"
  sim_host 'host=ready\n'
  sim_start_program
  # A tight poll: the time is taken when the text is first seen.
  until [[ "$(sim_page_text)" == *"Install runtime"* ]]; do
    sim_program_running || { echo "the program ended: $(cat "$SIM_RUN/program.err")" >&2; exit 1; }
  done
  launch_ms+=($((($(date +%s%N) - SIM_LAUNCHED_NS) / 1000000)))
  if ((i < runs)); then
    kill "$SIM_PROGRAM_PID"
    wait "$SIM_PROGRAM_PID" 2>/dev/null || true
  fi
done
sorted=$(printf '%s\n' "${launch_ms[@]}" | sort -n | tr '\n' ' ')
echo "launch to start screen drawn (ms, $runs launches, sorted): $sorted"

web_pids() { ps -o pid= --ppid "$SIM_PROGRAM_PID" | tr -d ' '; }
peak_of() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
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
echo "peak RSS of the program's process: $(sim_program_peak_rss_kib) KiB"
echo "peak RSS of its web content processes (highest seen): ${web_peak} KiB"
