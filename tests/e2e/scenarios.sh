#!/usr/bin/env bash
# One end-to-end scenario: the installer program of the sim build in its own Xvfb display,
# against the loopback mirror and the simulated Windows host, driven from the keyboard. Outcomes
# are read from the window's text, the disk, the host's call log and the mirror's log; the
# screenshots stay in build/sim/e2e/<scenario>/screens.
#   SIM_BUILD=build/sim scenarios.sh SCENARIO
set -euo pipefail
scenario=$1
here=$(cd "$(dirname "$0")" && pwd)
: "${SIM_BUILD:?the sim build tree}"
SIM_RUN="$SIM_BUILD/e2e/$scenario"
SIM_SHOTS="$SIM_RUN/screens"
data="$SIM_BUILD/e2e/data"
rm -rf "$SIM_RUN"
mkdir -p "$SIM_RUN" "$data"
# shellcheck source=../../simhost/session.sh
source "$here/../../simhost/session.sh"
# A download from the endless mirror leaves gigabytes behind: never keep those.
trap 'sim_screenshot last || true; sim_stop_all; find "$SIM_RUN" -name "*.tar.gz" -size +1G -delete 2>/dev/null || true' EXIT

COMMIT_SEEDED=1111111111111111111111111111111111111111
COMMIT_MIRROR=2222222222222222222222222222222222222222
INSTALLED_TEXT="A runtime is already installed (bundle 1.3.5, distro kobrethun-ubuntu)."
IMAGE_BYTES=$((100 * 1024 * 1024 + 65536))  # just over the smallest image the installer accepts

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The start screen's focusable controls: the "Advanced settings" summary, then "Install runtime".
press_install() { sim_press_control 2; }

# From no focus, twice round the screen's N controls with Tab and twice back with Shift+Tab, then
# on with Tab to the K-th and Return: the focus must never leave the page on the way.
press_after_rounds() {
  local n=$1 k=$2 keys=() i
  sim_click_page
  for ((i = 0; i < 2 * n; i++)); do keys+=(Tab); done
  for ((i = 0; i < 2 * n; i++)); do keys+=(shift+Tab); done
  for ((i = 0; i < k; i++)); do keys+=(Tab); done
  sim_keys "${keys[@]}" Return
}

record_commit() { jq -r .repoCommit "$PROGRAMDATA/kobrethun/setup.json"; }

# Waits until the window shows a pixel of COLOUR (with a leading "!": until it shows none) for at
# most SECONDS. It reads pixels only: the click of reading the text would move the focus.
wait_colour() {
  local colour=${1#!} want=shown deadline=$((SECONDS + $2)) seen
  [[ $1 == !* ]] && want=gone
  for (( ; ; )); do
    seen=gone
    sim_shows_colour "$colour" && seen=shown
    [[ $seen == "$want" ]] && return 0
    ((SECONDS < deadline)) || fail "colour $colour not $want within $2 s"
    sleep 0.1
  done
}

# A host whose `wsl.exe --list --verbose` hangs until the listing's time limit (10 s): the window
# never waits on it. The page is drawn within 2 s of the window's appearance and says "Loading…"
# in text that can be copied, and a larger window is repainted to its new edges at once.
slow_host_listing() {
  sim_host 'host=ready\nlist-verbose=hang\nhang.seconds=15\n'
  sim_start_xvfb
  sim_start_program
  local appeared resized
  appeared=$(date +%s%N)
  wait_within 2000 "$appeared" 0.05 "the page is not drawn 2 s after the window appeared" \
    sim_shows_colour '#0f1115'
  sim_log "page drawn $(ms_since "$appeared") ms after the window appeared"
  [[ "$(sim_page_text)" == *"Loading…"* ]] || fail "no \"Loading…\": $(sim_page_text)"
  sim_screenshot 1-loading
  # Without a window manager the X server resizes at once. Laid out anew, the page's empty right
  # side reaches the new edge: a column there looks like one left of the old edge.
  xdotool windowsize --sync "$SIM_WINDOW" 900 640
  resized=$(date +%s%N)
  wait_within 3000 "$resized" 0.1 "not repainted 3 s after the resize" columns_alike 700 890
  sim_screenshot 2-resized
  # All of this happened while the listing still hung.
  [[ "$(sim_page_text)" == *"Loading…"* ]] || fail "the listing answered too soon: $(sim_page_text)"
  calls_to wsl.exe | grep -qP '\t--list\t--verbose(\t|$)' || fail "no listing: $(calls_to wsl.exe)"
  sim_wait_text "Install runtime" 30
  sim_screenshot 3-start
}

# Whether the window's pixel columns X1 and X2 are alike from top to bottom.
columns_alike() {
  local sums
  sums=$(import -window "$SIM_WINDOW" png:- |
    convert png:- \( -clone 0 -crop "1x10000+$1+0" +repage \) \( -clone 0 -crop "1x10000+$2+0" +repage \) \
      -delete 0 -format '%#\n' info:)
  (($(uniq <<<"$sums" | wc -l) == 1))
}

ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# wait_within MS START PAUSE WHY COMMAND…: runs COMMAND every PAUSE seconds until it succeeds;
# fails with WHY once MS ms have passed since START (a `date +%s%N`).
wait_within() {
  local limit=$1 start=$2 pause=$3 why=$4
  shift 4
  until "$@"; do
    (($(ms_since "$start") < limit)) || fail "$why"
    sleep "$pause"
  done
}

calls_to() { grep -P "^$1\t" "$KOBRETHUN_SIMHOST_DIR/calls.log" || true; }

# Waits until the bundle download shows its bytes on the bundle row, and none on the image row.
wait_bundle_bytes() {
  local seen deadline=$((SECONDS + 30))
  for (( ; ; )); do
    seen=$(sim_page_text)
    [[ "$seen" =~ Runtime\ bundle\ download[[:space:]]*[0-9]+(\ /\ [0-9]+)?\ bytes ]] && break
    ((SECONDS < deadline)) || fail "the download is not on the bundle row: $seen"
    sleep 0.2
  done
  [[ ! "$seen" =~ Ubuntu\ image\ download[[:space:]]*[0-9] ]] || fail "bytes on the image row: $seen"
}

# A re-run over an installed runtime whose bundle comes from a mirror that sends 64 KiB every
# 8 ms: a progress event about every 30 ms for some 8 s. Waits until the download shows on the
# bundle row.
start_flood() {
  sim_host 'host=ready\n'
  sim_seed_installed "$COMMIT_SEEDED"
  sim_make_bundle "$data/bundle-large" $((64 * 1024 * 1024)) --commit "$COMMIT_MIRROR"
  sim_start_mirror "$data/bundle-large" "$data/feed" --slow-ms 8
  start
  press_install
  wait_bundle_bytes
}

# A re-run over an installed runtime whose tarball never ends and comes as fast as the loopback
# carries it, without a pause: thousands of progress events a second until a cancel stops it.
start_endless() {
  sim_host 'host=ready\n'
  sim_seed_installed "$COMMIT_SEEDED"
  sim_start_mirror "$data/bundle" "$data/feed" --endless kobrethun-1.3.5.tar.gz
  start
}

# Three installs against the endless mirror, each cancelled by the command given (its arguments
# follow the try's number) and taken back to the start screen with Retry.
cancel_endless_three_times() {
  local try
  for try in 1 2 3; do
    press_install
    wait_bundle_bytes
    ((try > 1)) || sim_screenshot 1-downloading
    cancel_takes_effect "$@" "$try"
    cp "$SIM_RUN/cancel-ms" "$SIM_RUN/cancel-ms.$try"
    ((try > 1)) || sim_screenshot 2-cancelled
    [[ "$(record_commit)" == "$COMMIT_SEEDED" ]] || fail "a cancelled install changed setup.json"
    # The failure panel's one control is "Retry".
    sim_press_control 1
    sim_wait_text "Install runtime" 10
  done
}

# Runs the command that cancels, then fails unless the failure screen shows: one press must be
# enough. The time from the press to the screen is logged against the 1 s target; it is a figure
# of the machine's load as much as of the program, so it is reported, not asserted. The window is
# watched by its colours (the failure panel's red): reading its text takes longer, and cannot
# select text that a redraw replaces.
cancel_takes_effect() {
  local started ms seen
  # The press ends the command: Return is its last key, the button's release its last event.
  "$@" || fail "the press failed: $*"
  started=$(date +%s%N)
  for (( ; ; )); do
    ms=$(ms_since "$started")
    sim_shows_colour '#f85149' && break
    ((ms < 5000)) || fail "no failure screen within 5 s of one press"
  done
  sim_log "failure screen $ms ms after the press (target: 1000 ms)"
  echo "$ms" >"$SIM_RUN/cancel-ms"
  seen=$(sim_page_text)
  [[ "$seen" == *"The install was cancelled."* && "$seen" == *"install cancelled by the operator"* ]] ||
    fail "not the cancel failure: $seen"
  [[ "$seen" =~ Runtime\ bundle\ download[[:space:]]*install\ cancelled ]] ||
    fail "the cancel is not on the bundle row: $seen"
}

# The cancel gestures; each takes the try's number. A mouse click on Cancel, found by the
# secondary button's fill (the install screen's only one), the button held down for 150 ms.
click_cancel() {
  local at
  at=$(sim_find_colour '#1d212b')
  [[ -n "$at" ]] || fail "no Cancel button in sight"
  # shellcheck disable=SC2086
  xdotool mousemove --window "$SIM_WINDOW" $at mousedown 1 sleep 0.15 mouseup 1
}

# The keyboard alone: Tab onto Cancel and Return; on the last try twice round the page's one
# control first, forwards and backwards, so the focus must never leave the page.
tab_to_cancel() {
  if (($1 < 3)); then
    sim_keys Tab Return
  else
    sim_keys Tab Tab shift+Tab shift+Tab Return
  fi
}

# A person clicks into the step list (on the bundle row), tabs onto Cancel and looks for a moment
# before pressing Return: the focus must stay on Cancel through two seconds of redraws.
look_then_cancel() {
  xdotool mousemove --window "$SIM_WINDOW" 360 242 click 1
  sim_keys Tab
  sleep 2
  sim_keys Return
}

start() {
  sim_start_xvfb
  sim_start_program
  sim_wait_text "Install runtime" 30
}

sim_make_feed "$data/feed" "$IMAGE_BYTES"
sim_make_bundle "$data/bundle" 0 --commit "$COMMIT_MIRROR"

case "$scenario" in
slow_host_listing) slow_host_listing ;;

fresh_install)
  sim_host 'host=ready\n'
  sim_start_mirror "$data/bundle" "$data/feed"
  sim_start_xvfb
  sim_start_program
  # The start screen opens with the focus on "Install runtime" (its button in the accent colour):
  # Return alone starts the install.
  wait_colour '#4c9aff' 30
  sim_screenshot 1-start
  sim_keys Return
  sim_wait_text "Runtime installed" 120 Retry "Restart now"
  # The post-install probes find no runtime services on this machine.
  sim_wait_text "fail" 20
  sim_screenshot 2-done
  # "Open KobreThun Desktop", then "Finish": the desktop program is not installed here, and
  # however often it is pressed the hint shows once.
  press_after_rounds 2 1
  sim_keys Return Return
  sleep 0.5
  hints=$(sim_page_text | grep -o "The desktop is not installed yet" | wc -l)
  ((hints == 1)) || fail "$hints desktop hints"
  sim_screenshot 3-desktop-hint
  [[ "$(record_commit)" == "$COMMIT_MIRROR" ]] || fail "setup.json: $(cat "$PROGRAMDATA/kobrethun/setup.json")"
  calls_to wsl.exe | grep -qP '\t--import\tkobrethun-ubuntu\t' || fail "no import call"
  grep -qP '^distro\tkobrethun-ubuntu\t' "$KOBRETHUN_SIMHOST_DIR/state" || fail "distribution not registered"
  [[ -x "$PROGRAMDATA/kobrethun/bundle/1.3.5/kobrethun-1.3.5/install/wsl/provision-wsl.sh" ]] ||
    fail "bundle not extracted"
  grep -qP "^https\tGET\t.*/resolute-wsl-amd64.wsl\t" "$SIM_RUN/mirror.log" || fail "no image download"
  for name in kobrethun-1.3.5.tar.gz SHA256SUMS SHA256SUMS.asc manifest.json manifest.json.asc; do
    grep -qP "^http\tGET\t/install/windows/runtime/1.3.5/$name\t" "$SIM_RUN/mirror.log" ||
      fail "$name not downloaded"
  done
  ;;

installed_rerun)
  sim_host 'host=ready\n'
  sim_seed_installed "$COMMIT_SEEDED"
  sim_start_mirror "$data/bundle" "$data/feed"
  start
  sim_wait_text "$INSTALLED_TEXT" 5
  sim_screenshot 1-installed
  # The summary and "Install runtime".
  press_after_rounds 2 2
  sim_wait_text "Runtime installed" 120 Retry "Restart now"
  sim_screenshot 2-done
  [[ "$(record_commit)" == "$COMMIT_MIRROR" ]] || fail "the re-run did not rewrite setup.json"
  [[ -z "$(calls_to wsl.exe | grep -P '\t--import\t' || true)" ]] || fail "the re-run imported again"
  ! grep -q "resolute-wsl-amd64.wsl" "$SIM_RUN/mirror.log" || fail "the re-run fetched the image"
  ;;

restart_pending)
  sim_host 'host=restart-pending\n'
  sim_start_mirror "$data/bundle" "$data/feed"
  start
  press_install
  sim_wait_text "Restart now" 60 Retry
  sim_wait_text "WSL is installed — a restart is required to finish the setup." 5
  sim_screenshot 1-restart-panel
  # The panel's controls: "Restart now", then "I'll restart later".
  press_after_rounds 2 1
  deadline=$((SECONDS + 20))
  while (($(calls_to schtasks.exe | wc -l) < 3 && SECONDS < deadline)); do sleep 0.2; done
  sleep 1
  sim_screenshot 2-restart-requested
  verbs=$(calls_to schtasks.exe | cut -f2 | tr '\n' ' ')
  [[ "$verbs" == "/create /run /delete " ]] || fail "schtasks calls: $verbs"
  calls_to schtasks.exe | head -n1 | grep -qP '\t/tn\tKobreThunSetupReboot\t/tr\tshutdown /r /t 0 /f\t' ||
    fail "task: $(calls_to schtasks.exe | head -n1)"
  sim_program_running || fail "the program ended"
  [[ ! -e "$PROGRAMDATA/kobrethun/setup.json" ]] || fail "setup.json written"
  ;;

bad_signature_retry)
  sim_host 'host=ready\n'
  sim_seed_installed "$COMMIT_SEEDED"
  sim_make_bundle "$data/bundle-bad" 0 --commit "$COMMIT_MIRROR" --break tampered-sums
  sim_start_mirror "$data/bundle-bad" "$data/feed"
  start
  press_install
  sim_wait_text "The runtime bundle failed verification." 60 "Runtime installed"
  sim_screenshot 1-failed
  [[ "$(record_commit)" == "$COMMIT_SEEDED" ]] || fail "a refused bundle changed setup.json"
  [[ ! -e "$PROGRAMDATA/kobrethun/bundle/1.3.5" ]] || fail "a refused bundle was extracted"
  [[ -z "$(calls_to wsl.exe | grep -P '\t-u\troot\t' || true)" ]] || fail "a refused bundle was provisioned"
  # The refused files are gone already, so Retry fetches them afresh instead of resuming them.
  work_dirs=("$TMPDIR"/kobrethun-setup-bundle-*)
  [[ -d "${work_dirs[0]}" ]] || fail "no download directory in $TMPDIR"
  [[ -z "$(find "${work_dirs[@]}" -type f)" ]] || fail "refused files kept: $(find "${work_dirs[@]}" -type f)"
  # The mirror is mended; the failure panel's one control is "Retry". The start screen it brings
  # back (the panel's red gone) has the focus on "Install runtime": Return alone installs.
  sim_stop_mirror
  sim_start_mirror "$data/bundle" "$data/feed"
  press_after_rounds 1 1
  wait_colour '!#f85149' 10
  sim_screenshot 2-retry-start
  sim_keys Return
  sim_wait_text "Runtime installed" 120 Retry "Restart now"
  sim_screenshot 3-done
  [[ "$(record_commit)" == "$COMMIT_MIRROR" ]] || fail "setup.json after the retry"
  ;;

cancel_and_resume)
  start_flood
  cancel_takes_effect look_then_cancel 1
  sim_screenshot 1-cancelled
  [[ "$(record_commit)" == "$COMMIT_SEEDED" ]] || fail "a cancelled install changed setup.json"
  partial=$(find "$TMPDIR" -name kobrethun-1.3.5.tar.gz -printf '%s\n' | head -n1)
  tarball_size=$(stat -c %s "$data/bundle-large/kobrethun-1.3.5.tar.gz")
  [[ -n "$partial" ]] && ((partial > 0 && partial < tarball_size)) ||
    fail "partial download: ${partial:-none} of $tarball_size bytes"
  sim_stop_mirror
  sim_start_mirror "$data/bundle-large" "$data/feed"
  sim_press_control 1
  sim_wait_text "Install runtime" 10
  press_install
  sim_wait_text "Runtime installed" 120 Retry "Restart now"
  sim_screenshot 2-done
  grep -qP "^http\tGET\t/install/windows/runtime/1.3.5/kobrethun-1.3.5.tar.gz\tbytes=[1-9][0-9]*-$" \
    "$SIM_RUN/mirror.log" || fail "the retry did not resume: $(cat "$SIM_RUN/mirror.log")"
  [[ "$(record_commit)" == "$COMMIT_MIRROR" ]] || fail "setup.json after the resumed install"
  ;;

cancel_by_click)
  start_endless
  cancel_endless_three_times click_cancel
  ;;

cancel_by_keys)
  start_endless
  cancel_endless_three_times tab_to_cancel
  ;;

cancel_after_look)
  start_endless
  cancel_endless_three_times look_then_cancel
  ;;

interrupted_fresh_install)
  # A fresh install cancelled during its bundle download, after the import; the window is closed
  # and the program opened again: the new install continues the distribution it imported.
  sim_host 'host=ready\n'
  sim_make_bundle "$data/bundle-large" $((64 * 1024 * 1024)) --commit "$COMMIT_MIRROR"
  sim_start_mirror "$data/bundle-large" "$data/feed" --slow-ms 8
  start
  press_install
  deadline=$((SECONDS + 120))
  until [[ "$(sim_page_text)" =~ Runtime\ bundle\ download[[:space:]]*[0-9]+ ]]; do
    ((SECONDS < deadline)) || fail "the bundle download did not start: $(sim_page_text)"
    sleep 0.3
  done
  sim_press_control 1
  sim_wait_text "The install was cancelled." 10 "Runtime installed"
  sim_screenshot 1-cancelled
  [[ -e "$PROGRAMDATA/kobrethun/install-in-progress.json" ]] || fail "no in-progress record"
  # Retry asks what is there now, as a new launch does.
  sim_press_control 1
  sim_wait_text "Installing continues where it stopped" 10
  # Closing the window ends the program.
  kill "$SIM_PROGRAM_PID"
  wait "$SIM_PROGRAM_PID" 2>/dev/null || true
  sim_start_program
  sim_wait_text "Installing continues where it stopped" 30
  sim_screenshot 2-resumable
  press_install
  sim_wait_text "Runtime installed" 180 Retry "Restart now"
  sim_screenshot 3-done
  imports=$(calls_to wsl.exe | grep -cP '\t--import\t' || true)
  ((imports == 1)) || fail "$imports imports"
  images=$(grep -cP "^https\tGET\t.*/resolute-wsl-amd64.wsl\t" "$SIM_RUN/mirror.log" || true)
  ((images == 1)) || fail "$images image downloads"
  [[ -e "$PROGRAMDATA/kobrethun/wsl/ubuntu/ext4.vhdx" ]] || fail "the distribution's disk was deleted"
  [[ "$(record_commit)" == "$COMMIT_MIRROR" ]] || fail "setup.json after the continued install"
  [[ ! -e "$PROGRAMDATA/kobrethun/install-in-progress.json" ]] || fail "in-progress record kept"
  ;;

hung_engine_check)
  # A ready host whose `wsl.exe --status` hangs: the engine check gives up at its time limit and
  # the install fails. Its answer comes well over ten seconds after the call, later than WebKit
  # keeps the call's JavaScript context; the program once crashed 10-23 s after such an answer.
  sim_host 'host=ready\nstatus=hang\nhang.seconds=20\n'
  start
  press_install
  pressed=$SECONDS
  sim_wait_text "The WSL2 engine is not installed on this host." 60 "Runtime installed" "Restart now"
  failed_after=$((SECONDS - pressed))
  sim_screenshot 1-failed
  ((failed_after >= 10)) || fail "the failure came $failed_after s after the press: the check did not hang"
  calls_to wsl.exe | grep -qP '\t--status(\t|$)' || fail "no status query: $(calls_to wsl.exe)"
  shown=$SECONDS
  while ((SECONDS - shown < 30)); do
    sim_program_running || fail "the program ended $((SECONDS - shown)) s after the failure: $(tail -n 5 "$SIM_RUN/program.err")"
    sleep 0.5
  done
  [[ -n "$(sim_find_window "$SIM_PROGRAM_PID" "KobreThun Setup")" ]] || fail "the window is gone"
  sim_screenshot 2-still-there
  # The page still reaches the program: the failure panel's one control, Retry, brings the start
  # screen back.
  sim_press_control 1
  sim_wait_text "Install runtime" 20
  sim_program_running || fail "the program ended after Retry"
  ;;

focus_ring_after_click)
  # A click into the step list, then Tab onto Cancel: the ring must show around Cancel although
  # the focus came after a click. Only the area around the button is compared, so the redraws of
  # the download in the list above it do not count.
  start_endless
  press_install
  wait_bundle_bytes
  xdotool mousemove --window "$SIM_WINDOW" 360 242 click 1
  box=$(sim_colour_mask '#1d212b' '%@')
  [[ "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || fail "no Cancel button in sight"
  around="$((BASH_REMATCH[1] + 12))x$((BASH_REMATCH[2] + 12))+$((BASH_REMATCH[3] - 6))+$((BASH_REMATCH[4] - 6))"
  crop() { import -window "$SIM_WINDOW" png:- | convert png:- -crop "$around" +repage "$SIM_SHOTS/$1.png"; }
  mkdir -p "$SIM_SHOTS"
  crop cancel-after-click
  sim_keys Tab
  # A ring of 2 px around the button changes some hundreds of pixels.
  deadline=$((SECONDS + 5))
  for (( ; ; )); do
    crop cancel-after-tab
    changed=$(compare -metric AE "$SIM_SHOTS/cancel-after-click.png" "$SIM_SHOTS/cancel-after-tab.png" null: 2>&1 || true)
    [[ "$changed" =~ ^[0-9]+$ ]] || fail "compare: $changed"
    ((changed >= 100)) && break
    ((SECONDS < deadline)) || fail "Tab after the click changed $changed pixels around Cancel"
    sleep 0.2
  done
  sim_log "Tab changed $changed pixels around Cancel"
  # Return presses the control the ring shows.
  sim_keys Return
  wait_colour '#f85149' 10
  ;;

*)
  fail "unknown scenario $scenario"
  ;;
esac
echo "scenario $scenario passed; screenshots in $SIM_SHOTS"
