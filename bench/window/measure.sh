#!/usr/bin/env bash
# Measures the program of a sim build in a real window under Xvfb, against an anchor in the same
# run: a bare WebKitGTK window (bench/window/bare_window.c) showing the program's page, with its
# script and style sheet, served under an app scheme as the program serves it. With no program
# behind it the page's script settles on its probe failure; the program's on its start screen.
#  - launch to screen drawn, over RUNS launches of each, one at a time, alternating which goes
#    first: "drawn" is the first screen capture of the window that equals its final screen (the
#    screen once it has stayed unchanged for 1.5 s); both windows are looked for and captured at
#    the same intervals;
#  - peak resident sets once drawn, both measured alike: the kernel's high-water mark of the
#    window's process and of its web content process (which runs in a sandbox below the process,
#    not as its child);
#  - the program's peak resident set during a fresh install of a 256 MiB bundle over loopback.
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
capture="$SIM_RUN/capture-loop"
# shellcheck disable=SC2046
cc -O2 -o "$capture" bench/window/capture_loop.c $(pkg-config --cflags --libs x11)
program=$(sim_program)

# The mirror listens where this build's compiled-in endpoints point.
port_of() { grep "^$1:" "$SIM_BUILD/CMakeCache.txt" | sed -E 's#.*://[^:/]+:([0-9]+)/.*#\1#'; }
sim_make_feed "$data/feed" $((100 * 1024 * 1024 + 65536))
sim_make_bundle "$data/bundle-256" $((256 * 1024 * 1024))
sim_start_mirror "$data/bundle-256" "$data/feed" \
  --http-port "$(port_of KOBRETHUN_DEFAULT_BASE_URL)" --https-port "$(port_of KOBRETHUN_UBUNTU_IMAGE_BASE)"
sim_start_xvfb

# Starts COMMAND and waits for its mapped window titled TITLE, looking every 10 ms; sets WIN_PID,
# WIN_ID and WIN_LAUNCHED_NS.
#   open_window TITLE COMMAND...
open_window() {
  local title=$1
  shift
  WIN_LAUNCHED_NS=$(date +%s%N)
  "$@" >"$SIM_RUN/window.out" 2>"$SIM_RUN/window.err" &
  WIN_PID=$!
  SIM_PIDS+=("$WIN_PID")
  WIN_ID=""
  until [[ -n "$WIN_ID" ]]; do
    kill -0 "$WIN_PID" 2>/dev/null || { echo "$title ended: $(cat "$SIM_RUN/window.err")" >&2; exit 1; }
    WIN_ID=$(sim_find_window "$WIN_PID" "$title")
    [[ -n "$WIN_ID" ]] || sleep 0.01
  done
}

close_window() {
  kill "$WIN_PID"
  wait "$WIN_PID" 2>/dev/null || true
}

# Captures window WIN until its picture, once changed from the freshly mapped window, has stayed
# the same for 1.5 s; prints the time from LAUNCH_NS to the first capture equal to that last
# picture, in ms.
drawn_ms() {
  local win=$1 launch_ns=$2 log="$SIM_RUN/captures"
  "$capture" "$win" 1500 30000 >"$log"
  awk -v t0="$launch_ns" '{ t[NR] = $1; h[NR] = $2 }
    END { for (i = 1; i <= NR; i++) if (h[i] == h[NR]) { printf "%d\n", (t[i] - t0) / 1000000; exit } }' "$log"
}

# The web content processes below ROOT: under bwrap they are its descendants, not its children.
web_pids() {
  ps -e -o pid=,ppid=,comm= | awk -v root="$1" '
    { parent[$1] = $2; name[$1] = $3 }
    END {
      for (p in parent) {
        if (name[p] !~ /^WebKitWebProces/) continue
        for (q = parent[p]; q > 1; q = parent[q]) if (q == root) { print p; break }
      }
    }'
}
peak_of() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# The highest peak among ROOT's web content processes, in KiB; fails when it has none.
web_peak() {
  local pid p peak=0 found=""
  for pid in $(web_pids "$1"); do
    found=1
    p=$(peak_of "$pid")
    ((p > peak)) && peak=$p
  done
  [[ -n "$found" ]] || { echo "no web content process found below $1" >&2; return 1; }
  echo "$peak"
}

program_ms=() program_rss=() program_web=() bare_ms=() bare_rss=() bare_web=()

# One launch of the program on a fresh ready host, checked to settle on the start screen.
measure_program() {
  rm -rf "$SIM_RUN/host" "$SIM_RUN/ProgramData" "$SIM_RUN/tmp"
  sim_host 'host=ready\n'
  open_window "KobreThun Setup" "$program"
  program_ms+=("$(drawn_ms "$WIN_ID" "$WIN_LAUNCHED_NS")")
  program_rss+=("$(peak_of "$WIN_PID")") program_web+=("$(web_peak "$WIN_PID")")
  [[ "$(SIM_WINDOW=$WIN_ID sim_page_text)" == *"Install runtime"* ]] ||
    { echo "the program's settled screen is not the start screen" >&2; exit 1; }
  SIM_WINDOW=$WIN_ID sim_screenshot program-drawn
  close_window
}

# One launch of the bare window, checked to have been served every file of the page and to show
# what the page's script draws.
measure_bare() {
  local page="$PWD/installer-gui/page" file
  open_window "Bare WebKitGTK" "$bare" "$page"
  bare_ms+=("$(drawn_ms "$WIN_ID" "$WIN_LAUNCHED_NS")")
  bare_rss+=("$(peak_of "$WIN_PID")") bare_web+=("$(web_peak "$WIN_PID")")
  for file in $(cd "$page" && find . -type f | cut -c2-); do
    grep -qx "served $file" "$SIM_RUN/window.out" ||
      { echo "the bare window was not served $file" >&2; exit 1; }
  done
  [[ "$(SIM_WINDOW=$WIN_ID sim_page_text)" == *"Could not probe the system"* ]] ||
    { echo "the page's script did not run in the bare window" >&2; exit 1; }
  SIM_WINDOW=$WIN_ID sim_screenshot bare-drawn
  close_window
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ratios=() rss_ratios=() web_ratios=()
for ((i = 1; i <= runs; i++)); do
  if ((i % 2)); then
    measure_program
    measure_bare
  else
    measure_bare
    measure_program
  fi
  ratios+=("$(ratio "${program_ms[-1]}" "${bare_ms[-1]}")")
  rss_ratios+=("$(ratio "${program_rss[-1]}" "${bare_rss[-1]}")")
  web_ratios+=("$(ratio "${program_web[-1]}" "${bare_web[-1]}")")
done
sorted() { printf '%s\n' "$@" | sort -n | tr '\n' ' '; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "launch to screen drawn ($runs launches each, alternating which goes first; ms, sorted)"
echo "  program, start screen:          $(sorted "${program_ms[@]}")"
echo "  bare WebKitGTK window, page:    $(sorted "${bare_ms[@]}")"
echo "  program / bare, launch by launch: $(sorted "${ratios[@]}")"
echo "  median: program $(median "${program_ms[@]}") ms, bare window $(median "${bare_ms[@]}") ms, ratio $(median "${ratios[@]}") (target <= 1.2)"
echo "peak RSS once drawn (KiB, medians; ratio program / bare, median of launch by launch)"
echo "  process:             program $(median "${program_rss[@]}"), bare window $(median "${bare_rss[@]}"), ratio $(median "${rss_ratios[@]}")"
echo "  web content process: program $(median "${program_web[@]}"), bare window $(median "${bare_web[@]}"), ratio $(median "${web_ratios[@]}")"

# The install, in one more launch of the program that stays open.
rm -rf "$SIM_RUN/host" "$SIM_RUN/ProgramData" "$SIM_RUN/tmp"
sim_host 'host=ready\n'
sim_start_program
sim_wait_text "Install runtime" 30
[[ -n "$(web_pids "$SIM_PROGRAM_PID")" ]] || { echo "no web content process found below the program" >&2; exit 1; }
before_install=$(sim_program_peak_rss_kib)
start_ns=$(date +%s%N)
sim_press_control 2
web_peak=0
until [[ -s "$PROGRAMDATA/kobrethun/setup.json" ]]; do
  for pid in $(web_pids "$SIM_PROGRAM_PID"); do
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
