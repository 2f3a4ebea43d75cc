#!/usr/bin/env bash
# Runs a Windows program under Wine, in a prefix of its own below the build tree: quiet, without
# a display, without the Mono and Gecko installers. Used as the cross-compiling emulator.
set -euo pipefail
program=$1
shift
if [[ -z "${WINEPREFIX:-}" ]]; then
  # The build tree is the nearest parent of the program with a CMakeCache.txt.
  dir=$(cd "$(dirname "$program")" && pwd)
  while [[ "$dir" != / && ! -f "$dir/CMakeCache.txt" ]]; do dir=$(dirname "$dir"); done
  [[ "$dir" == / ]] && dir=$(cd "$(dirname "$program")" && pwd)
  export WINEPREFIX="$dir/wineprefix"
fi
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY
wine=$(command -v wine || echo /usr/lib/wine/wine64)

if [[ ! -f "$WINEPREFIX/.kobrethun-ready" ]]; then
  mkdir -p "$WINEPREFIX"
  # Several tests start at once under ctest -j; one of them makes the prefix.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [[ ! -f "$WINEPREFIX/.kobrethun-ready" ]]; then
    "$wine" wineboot --init >/dev/null 2>&1
    wineserver -w 2>/dev/null || true
    touch "$WINEPREFIX/.kobrethun-ready"
  fi
  exec 9>&-
fi
exec "$wine" "$program" "$@"
