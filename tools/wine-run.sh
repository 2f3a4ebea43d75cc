#!/usr/bin/env bash
# Runs a Windows program under Wine, in a prefix of its own below the build tree: quiet, without
# a display, without the Mono and Gecko installers. Used as the cross-compiling emulator.
#   wine-run.sh PROGRAM ARGS...      run one program
#   wine-run.sh --start BUILD_DIR    make the prefix if needed and keep its wineserver running
#   wine-run.sh --stop BUILD_DIR     end that wineserver (it ends on its own 5 minutes later)
# A wineserver that stays up spares every program of the run its start of several seconds.
set -euo pipefail
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY
wine=$(command -v wine || echo /usr/lib/wine/wine64)

use_prefix_of() {
  [[ -n "${WINEPREFIX:-}" ]] && return
  # The build tree is the nearest parent with a CMakeCache.txt.
  local dir
  dir=$(cd "$1" && pwd)
  while [[ "$dir" != / && ! -f "$dir/CMakeCache.txt" ]]; do dir=$(dirname "$dir"); done
  [[ "$dir" == / ]] && dir=$(cd "$1" && pwd)
  export WINEPREFIX="$dir/wineprefix"
}

make_prefix() {
  [[ -f "$WINEPREFIX/.kobrethun-ready" ]] && return
  mkdir -p "$WINEPREFIX"
  # Several programs may start at once under ctest -j; one of them makes the prefix.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [[ ! -f "$WINEPREFIX/.kobrethun-ready" ]]; then
    "$wine" wineboot --init >/dev/null 2>&1
    wineserver -w 2>/dev/null || true
    touch "$WINEPREFIX/.kobrethun-ready"
  fi
  exec 9>&-
}

case "${1:-}" in
  --start)
    use_prefix_of "$2"
    make_prefix
    wineserver -p300 </dev/null >/dev/null 2>&1
    # Booting the prefix brings up its services now rather than in the first test.
    "$wine" wineboot </dev/null >/dev/null 2>&1
    ;;
  --stop)
    use_prefix_of "$2"
    wineserver -k 2>/dev/null || true
    ;;
  *)
    program=$1
    shift
    use_prefix_of "$(dirname "$program")"
    make_prefix
    # The output goes through a file, not straight to the caller's pipe: a helper Wine starts
    # for a console (a headless conhost.exe) can outlive the program and would hold the pipe
    # open, and ctest waits for that pipe to close until the test's time limit.
    output=$(mktemp "$WINEPREFIX.output.XXXXXX")
    trap 'rm -f "$output"' EXIT
    status=0
    "$wine" "$program" "$@" </dev/null >"$output" 2>&1 || status=$?
    cat "$output"
    exit "$status"
    ;;
esac
