# Shell functions for a session against the simulated Windows host: the loopback mirror, the
# stand-ins, a display, the installer program, and a person's keyboard and eyes on its window.
# Sourced by run.sh and the end-to-end tests. Every process started here is stopped by
# sim_stop_all, by the id it was started with.
#
# Needs: SIM_BUILD (the sim build tree) and SIM_RUN (a directory of this session's own).

SIM_PIDS=()
SIM_WINDOW=""
SIM_IMAGE_NAME=resolute-wsl-amd64.wsl

sim_log() { echo "[sim] $*" >&2; }

# The program target's file, written by the build.
sim_program() {
  local file="$SIM_BUILD/installer-program-path"
  if [[ ! -s "$file" ]]; then
    sim_log "this build has no installer program yet ($file missing)"
    return 1
  fi
  cat "$file"
}

# A signed bundle made by the test-bundle maker, cached by its arguments. PAD bytes of random data
# in the tarball make a bundle as large as a test needs.
#   sim_make_bundle DIR PAD [bundle-maker arguments...]
sim_make_bundle() {
  local dir=$1 pad=$2; shift 2
  local stamp="$pad $*" maker="$SIM_BUILD/simhost/bundle-maker/kobrethun-bundle-maker"
  if [[ -f "$dir/.made" && "$(cat "$dir/.made")" == "$stamp" ]]; then
    return 0
  fi
  rm -rf "$dir" "$dir.tree"
  local tree=()
  if ((pad > 0)); then
    # The generated tree, unpacked from a first bundle, with the padding beside it.
    "$maker" --out "$dir.tree/plain" >/dev/null
    mkdir -p "$dir.tree/root"
    tar -xzf "$dir.tree/plain/kobrethun-1.3.5.tar.gz" -C "$dir.tree/root"
    mkdir -p "$dir.tree/root/kobrethun-1.3.5/share"
    head -c "$pad" /dev/urandom >"$dir.tree/root/kobrethun-1.3.5/share/padding.bin"
    tree=(--tree "$dir.tree/root")
  fi
  "$maker" --out "$dir" "${tree[@]}" "$@" >/dev/null
  rm -rf "$dir.tree"
  printf '%s' "$stamp" >"$dir/.made"
}

# The image feed: an image of SIZE bytes and the feed's SHA256SUMS, cached by size.
sim_make_feed() {
  local dir=$1 size=$2
  if [[ -f "$dir/.made" && "$(cat "$dir/.made")" == "$size" ]]; then
    return 0
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  # Not a real root file system: the simulated wsl.exe only needs the file to exist.
  head -c "$size" /dev/urandom >"$dir/$SIM_IMAGE_NAME"
  local sum
  sum=$(sha256sum "$dir/$SIM_IMAGE_NAME" | cut -d' ' -f1)
  printf '%s *%s\n' "$sum" "$SIM_IMAGE_NAME" >"$dir/SHA256SUMS"
  printf '%s' "$size" >"$dir/.made"
}

# sim_start_mirror BUNDLE_DIR FEED_DIR [mirror arguments...]; the log is $SIM_RUN/mirror.log.
sim_start_mirror() {
  local bundle=$1 feed=$2; shift 2
  local out="$SIM_RUN/mirror.out"
  "$SIM_BUILD/simhost/mirror/kobrethun-mirror" --bundle "$bundle" --feed "$feed" \
    --log "$SIM_RUN/mirror.log" "$@" >"$out" 2>&1 &
  local pid=$!
  SIM_PIDS+=("$pid")
  SIM_MIRROR_PID=$pid
  local i
  for ((i = 0; i < 100; i++)); do
    if grep -qs '^mirror: ' "$out"; then
      sim_log "$(head -n1 "$out")"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      sim_log "the mirror did not start: $(cat "$out")"
      return 1
    fi
    sleep 0.05
  done
  sim_log "the mirror did not start within 5 s"
  return 1
}

sim_stop_mirror() {
  if [[ -n "${SIM_MIRROR_PID:-}" ]]; then
    kill "$SIM_MIRROR_PID" 2>/dev/null || true
    wait "$SIM_MIRROR_PID" 2>/dev/null || true
    SIM_MIRROR_PID=""
  fi
}

# The simulated host's state directory with a scenario, and the directories the program is given
# in place of the Windows ones.
sim_host() {
  local scenario=$1
  export KOBRETHUN_SIMHOST_DIR="$SIM_RUN/host"
  mkdir -p "$KOBRETHUN_SIMHOST_DIR" "$SIM_RUN/ProgramData" "$SIM_RUN/LocalAppData" "$SIM_RUN/tmp"
  printf '%b' "$scenario" >"$KOBRETHUN_SIMHOST_DIR/scenario"
  export PROGRAMDATA="$SIM_RUN/ProgramData"
  export LOCALAPPDATA="$SIM_RUN/LocalAppData"
  export TMPDIR="$SIM_RUN/tmp"
  export PATH="$SIM_BUILD/simhost/bin:$PATH"
}

# Seeds an installed runtime: the registered distribution and its setup record.
sim_seed_installed() {
  local commit=$1
  printf 'distro\tkobrethun-ubuntu\tStopped\t2\t%s\n' "$PROGRAMDATA/kobrethun/wsl/ubuntu" \
    >>"$KOBRETHUN_SIMHOST_DIR/state"
  mkdir -p "$PROGRAMDATA/kobrethun/wsl/ubuntu"
  printf '{"bundleVersion":"1.3.5","distro":"kobrethun-ubuntu","repoCommit":"%s","provisionedAt":"2026-01-01T00:00:00Z"}' \
    "$commit" >"$PROGRAMDATA/kobrethun/setup.json"
}

# A private X server when there is no display (or when asked for one).
sim_start_xvfb() {
  local fd_file="$SIM_RUN/xvfb.display"
  : >"$fd_file"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fd_file" 2>"$SIM_RUN/xvfb.log" &
  SIM_PIDS+=("$!")
  local i
  for ((i = 0; i < 100; i++)); do
    if [[ -s "$fd_file" ]]; then
      export DISPLAY=":$(tr -d '\n' <"$fd_file")" GDK_BACKEND=x11
      unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
      # No session or accessibility bus, and no GPU: GTK's GL renderer would spend seconds
      # finding that out.
      export GTK_A11Y=none NO_AT_BRIDGE=1 GSK_RENDERER=cairo
      # The web view keeps its data below these; keep it out of the user's home.
      export XDG_DATA_HOME="$SIM_RUN/xdg/data" XDG_CACHE_HOME="$SIM_RUN/xdg/cache"
      export XDG_CONFIG_HOME="$SIM_RUN/xdg/config"
      mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME"
      return 0
    fi
    sleep 0.05
  done
  sim_log "Xvfb did not start: $(cat "$SIM_RUN/xvfb.log")"
  return 1
}

# The mapped window of process PID whose title contains TITLE. GTK also makes a hidden client
# leader window, which has the program's name but is never mapped.
sim_find_window() {
  local pid=$1 title=$2 id
  for id in $(xdotool search --pid "$pid" 2>/dev/null || true); do
    if [[ "$(xdotool getwindowname "$id" 2>/dev/null)" == *"$title"* ]] &&
      xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      echo "$id"
      return 0
    fi
  done
}

# Starts the program and waits for its window; SIM_LAUNCHED_NS is when it was started.
sim_start_program() {
  local program
  program=$(sim_program) || return 1
  SIM_LAUNCHED_NS=$(date +%s%N)
  "$program" >"$SIM_RUN/program.out" 2>"$SIM_RUN/program.err" &
  SIM_PROGRAM_PID=$!
  SIM_PIDS+=("$SIM_PROGRAM_PID")
  local i
  for ((i = 0; i < 300; i++)); do
    SIM_WINDOW=$(sim_find_window "$SIM_PROGRAM_PID" "${SIM_WINDOW_TITLE:-KobreThun Setup}")
    [[ -n "$SIM_WINDOW" ]] && return 0
    if ! kill -0 "$SIM_PROGRAM_PID" 2>/dev/null; then
      sim_log "the program ended before its window opened: $(cat "$SIM_RUN/program.err")"
      return 1
    fi
    sleep 0.1
  done
  sim_log "no window after 30 s"
  return 1
}

sim_program_running() { kill -0 "$SIM_PROGRAM_PID" 2>/dev/null; }

# Saves the program's window (the whole screen before it has one) to $SIM_SHOTS/NAME.png.
sim_screenshot() {
  mkdir -p "$SIM_SHOTS"
  import -window "${SIM_WINDOW:-root}" "$SIM_SHOTS/$1.png"
}

# The window's pixels of colour COLOUR (#rrggbb) in white, all others black, measured by an
# ImageMagick FORMAT.
sim_colour_mask() {
  import -window "$SIM_WINDOW" png:- |
    convert png:- -fill white -opaque "$1" -fill black +opaque white -format "$2" info:
}

# Whether the window shows any pixel of COLOUR; quick enough to watch for a change. Reads the
# raw window dump of the 24-bit display, whose pixels are blue, green, red and a pad byte.
sim_shows_colour() {
  local c=${1#\#}
  local found
  found=$(xwd -id "$SIM_WINDOW" -silent | LC_ALL=C grep -caP "\\x${c:4:2}\\x${c:2:2}\\x${c:0:2}" || true)
  ((found > 0))
}

# The centre of the area of the window in COLOUR, as "X Y" in window coordinates; nothing when
# the window has no such pixel.
sim_find_colour() {
  sim_shows_colour "$1" || return 0
  local box
  box=$(sim_colour_mask "$1" '%@')
  [[ "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || return 0
  echo "$((BASH_REMATCH[3] + BASH_REMATCH[1] / 2)) $((BASH_REMATCH[4] + BASH_REMATCH[2] / 2))"
}

# A click on the page's top left corner, where there is nothing but the page's margin: the
# focus leaves any field or button.
sim_click_page() {
  # shellcheck disable=SC2086
  xdotool mousemove --window "$SIM_WINDOW" ${SIM_CLICK_AT:-8 8} click 1
}

# What a person reads in the window: click into the page, select all, copy, paste elsewhere.
sim_page_text() {
  # An empty clipboard first, so a copy that did not happen cannot pass for an old screen's text.
  # This xclip ends by itself when the page takes the clipboard or after one paste.
  timeout 5 xclip -quiet -selection clipboard -loops 1 -i </dev/null >/dev/null 2>&1 &
  local holder=$!
  sleep 0.05
  sim_click_page
  sim_keys ctrl+a ctrl+c
  local text="" i
  for ((i = 0; i < 20; i++)); do
    sleep 0.05
    text=$(timeout 2 xclip -selection clipboard -o 2>/dev/null || true)
    [[ -n "$text" ]] && break
  done
  wait "$holder" 2>/dev/null || true
  printf '%s' "$text"
  # Clears the selection again for the screenshots.
  sim_click_page
}

# Waits until the window shows TEXT (a fixed string); fails after SECONDS, or at once when the
# window shows one of the further texts instead (a screen that ends the wait).
#   sim_wait_text TEXT [SECONDS [OTHER-TEXT...]]
sim_wait_text() {
  local text=$1 seconds=${2:-30}
  shift $(($# < 2 ? $# : 2))
  local deadline=$((SECONDS + seconds)) seen="" other
  while ((SECONDS < deadline)); do
    seen=$(sim_page_text)
    if [[ "$seen" == *"$text"* ]]; then
      return 0
    fi
    for other in "$@"; do
      [[ "$seen" == *"$other"* ]] && deadline=0
    done
    sim_program_running || break
    sleep 0.3
  done
  sim_log "the window does not show \"$text\"; it shows:"
  printf '%s\n' "$seen" | sed 's/^/    | /' >&2
  return 1
}

# Presses keys in the window, as a person at the keyboard: sim_keys Tab Tab Return
sim_keys() {
  # Keys sent to a window directly are synthetic events, which GTK ignores: focus the window and
  # type into the focus as the keyboard does.
  xdotool windowfocus --sync "$SIM_WINDOW" 2>/dev/null || true
  xdotool key --clearmodifiers --delay 60 "$@"
}

# Focuses the document (not a field), then moves through the page's controls with Tab: the
# N-th focusable control is pressed with Return.
sim_press_control() {
  local n=$1 keys=()
  sim_click_page
  for ((; n > 0; n--)); do keys+=(Tab); done
  sim_keys "${keys[@]}" Return
}

# Waits for the program to end by itself; fails after SECONDS.
sim_wait_program_end() {
  local seconds=${1:-10} deadline
  deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    sim_program_running || return 0
    sleep 0.1
  done
  return 1
}

# The program's peak resident set so far, in KiB (the kernel's high-water mark).
sim_program_peak_rss_kib() {
  awk '/^VmHWM:/ { print $2 }' "/proc/$SIM_PROGRAM_PID/status" 2>/dev/null
}

# Stops everything this session started, newest first, each by its own id.
sim_stop_all() {
  local i pid
  for ((i = ${#SIM_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${SIM_PIDS[i]}
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  SIM_PIDS=()
}
