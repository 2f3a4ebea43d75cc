#!/usr/bin/env bash
# Measures the program of a sim build in a real window under Xvfb, against an anchor in the same
# run: a bare WebKitGTK window (bench/window/bare_window.c) showing the program's page.
#  - launch to start screen drawn, over RUNS launches of each, interleaved: "drawn" is the first
#    screen capture of the window that equals its final screen (the screen once it has stayed
#    unchanged for a second); the program's final screen is then checked to be the start screen;
#  - the program's peak resident set during a fresh install of a 256 MiB bundle over loopback
#    (the kernel's high-water mark of the program's process, and of its web content process,
#    which runs in a sandbox below the program, not as its child).
# Build first, preferably the optimised variant (the mirror then uses its ports, 18482/18483):
#   cmake --preset sim-release && cmake --build --preset sim-release
#   bench/window/measure.sh [RUNS]        (SIM_BUILD=build/sim to measure the debug build)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-5}
export SIM_BUILD="${SIM_BUILD:-$PWD/build/sim-release}"
export SIM_RUN="$SIM_BUILD/bench/window"
export SIM_SHOTS="$SIM_RUN/screens"
data="$SIM_BUILD/bench/data"
rm -rf "$SIM_RUN"
mkdir -p "$SIM_RUN" "$data"
source simhost/session.sh
trap sim_stop_all EXIT

bare="$SIM_RUN/bare-window"
# shellcheck disable=SC2046
cc -O2 -o "$bare" bench/window/bare_window.c $(pkg-config --cflags --libs webkitgtk-6.0 gtk4)

# The mirror listens where this build's compiled-in endpoints point.
port_of() { grep "^$1:" "$SIM_BUILD/CMakeCache.txt" | sed -E 's#.*://[^:/]+:([0-9]+)/.*#\1#'; }
sim_make_feed "$data/feed" $((100 * 1024 * 1024 + 65536))
sim_make_bundle "$data/bundle-256" $((256 * 1024 * 1024))
sim_start_mirror "$data/bundle-256" "$data/feed" \
  --http-port "$(port_of KOBRETHUN_DEFAULT_BASE_URL)" --https-port "$(port_of KOBRETHUN_UBUNTU_IMAGE_BASE)"
sim_start_xvfb

capture="$SIM_RUN/capture-loop"
# shellcheck disable=SC2046
cc -O2 -o "$capture" bench/window/capture_loop.c $(pkg-config --cflags --libs x11)

# Captures window WIN until its picture, once changed from the freshly mapped window, has stayed
# the same for 1.5 s; prints the time from LAUNCH_NS to the first capture equal to that last
# picture, in ms.
drawn_ms() {
  local win=$1 launch_ns=$2 log="$SIM_RUN/captures"
  "$capture" "$win" 1500 30000 >"$log"
  awk -v t0="$launch_ns" '{ t[NR] = $1; h[NR] = $2 }
    END { for (i = 1; i <= NR; i++) if (h[i] == h[NR]) { printf "%d\n", (t[i] - t0) / 1000000; exit } }' "$log"
}

page="file://$PWD/installer-gui/page/index.html"
program_ms=() bare_ms=() ratios=()
for ((i = 1; i <= runs; i++)); do
  rm -rf "$SIM_RUN/host" "$SIM_RUN/ProgramData" "$SIM_RUN/tmp"
  sim_host 'host=ready\n'
  sim_start_program
  p=$(drawn_ms "$SIM_WINDOW" "$SIM_LAUNCHED_NS")
  [[ "$(sim_page_text)" == *"Install runtime"* ]] ||
    { echo "the program's settled screen is not the start screen" >&2; exit 1; }

  bare_launched=$(date +%s%N)
  "$bare" "$page" >"$SIM_RUN/bare.out" 2>&1 &
  bare_pid=$!
  SIM_PIDS+=("$bare_pid")
  bare_win=""
  until [[ -n "$bare_win" ]]; do
    kill -0 "$bare_pid" 2>/dev/null || { echo "the bare window ended: $(cat "$SIM_RUN/bare.out")" >&2; exit 1; }
    bare_win=$(sim_find_window "$bare_pid" "Bare WebKitGTK")
    [[ -n "$bare_win" ]] || sleep 0.01
  done
  b=$(drawn_ms "$bare_win" "$bare_launched")
  kill "$bare_pid"
  wait "$bare_pid" 2>/dev/null || true

  program_ms+=("$p") bare_ms+=("$b") ratios+=("$(awk -v a="$p" -v b="$b" 'BEGIN { printf "%.2f", a / b }')")
  if ((i < runs)); then
    kill "$SIM_PROGRAM_PID"
    wait "$SIM_PROGRAM_PID" 2>/dev/null || true
  fi
done
sorted() { printf '%s\n' "$@" | sort -n | tr '\n' ' '; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "launch to start screen drawn, program (ms, $runs launches, sorted): $(sorted "${program_ms[@]}")"
echo "launch to page drawn, bare WebKitGTK window (ms, sorted):        $(sorted "${bare_ms[@]}")"
echo "program / bare window, launch by launch: $(sorted "${ratios[@]}")"
echo "median: program $(median "${program_ms[@]}") ms, bare window $(median "${bare_ms[@]}") ms, ratio $(median "${ratios[@]}") (target <= 1.2)"

# The web content process runs under bwrap: it is a descendant of the program, not its child.
web_pids() {
  ps -e -o pid=,ppid=,comm= | awk -v root="$SIM_PROGRAM_PID" '
    { parent[$1] = $2; name[$1] = $3 }
    END {
      for (p in parent) {
        if (name[p] !~ /^WebKitWebProces/) continue
        for (q = parent[p]; q > 1; q = parent[q]) if (q == root) { print p; break }
      }
    }'
}
peak_of() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
[[ -n "$(web_pids)" ]] || { echo "no web content process found below the program" >&2; exit 1; }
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
echo "peak RSS of its web content process (highest seen): ${web_peak} KiB"
