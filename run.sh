#!/usr/bin/env bash
# The demo: the installer against a simulated Windows host and a loopback mirror.
# Installs what is missing, builds the sim preset, makes the demo bundle and image (cached in
# build/sim/demo), starts the mirror and a ready host with no distribution, and opens the
# installer window. Everything started here stops when the window closes. Without a display it
# runs under Xvfb, installs from the keyboard and saves screenshots.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

tools/install-deps.sh
cmake --preset sim >/dev/null
cmake --build --preset sim -j "${JOBS:-$(nproc)}"

export SIM_BUILD="$root/build/sim"
export SIM_RUN="$SIM_BUILD/demo/run"
export SIM_SHOTS="$SIM_BUILD/demo/screens"
rm -rf "$SIM_RUN"
mkdir -p "$SIM_RUN"
# shellcheck source=simhost/session.sh
source simhost/session.sh
trap sim_stop_all EXIT
trap 'exit 130' INT TERM

sim_program >/dev/null
echo "Preparing the demo bundle and a 100 MiB Ubuntu image (cached in build/sim/demo)…"
sim_make_bundle "$SIM_BUILD/demo/bundle" 0
sim_make_feed "$SIM_BUILD/demo/feed" $((100 * 1024 * 1024 + 65536))
sim_start_mirror "$SIM_BUILD/demo/bundle" "$SIM_BUILD/demo/feed"
sim_host 'host=ready\n'
echo "Simulated Windows host: $KOBRETHUN_SIMHOST_DIR (calls.log lists every tool call)"
echo "PROGRAMDATA=$PROGRAMDATA"
echo "LOCALAPPDATA=$LOCALAPPDATA"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  sim_start_xvfb
  echo "No display found: running under Xvfb on $DISPLAY and installing from the keyboard."
  sim_start_program
  sim_wait_text "Install runtime" 30
  sim_screenshot 1-start
  sim_press_control 2
  if ! sim_wait_text "Runtime installed" 300 Retry "Restart now"; then
    sim_screenshot 2-failed
    echo "The install did not finish; screenshot: $SIM_SHOTS/2-failed.png" >&2
    exit 1
  fi
  sleep 2
  sim_screenshot 2-done
  echo "Installed: $(cat "$PROGRAMDATA/kobrethun/setup.json")"
  echo "Screenshots: $SIM_SHOTS/1-start.png, $SIM_SHOTS/2-done.png"
  # The done screen's "Finish" closes the window.
  sim_press_control 2
  sim_wait_program_end 10 || echo "the window did not close on Finish" >&2
else
  sim_start_program
  echo "The installer window is open; close it to stop the mirror and the simulated host."
  wait "$SIM_PROGRAM_PID" || true
fi
