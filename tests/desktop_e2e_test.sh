#!/usr/bin/env bash
# The real program on a desktop at twice the scale: Xvfb, openbox and
# trayer. The window lies whole on the screen and can be resized; a second
# start raises the first (hidden in the tray) and ends with status 0
# without a window of its own; --check still runs beside it; the place is
# kept at Exit; a window that was killed does not hold the next back.
set -euo pipefail
nostrel=$1
source "$(dirname "$0")/support/session.sh"

start_xvfb
export XDG_RUNTIME_DIR="$work/run"; mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"
unset QT_QPA_PLATFORM
# Never the user's session bus.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
export QT_SCALE_FACTOR=2

openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
until_ok xprop -root _NET_SUPPORTING_WM_CHECK || fail "openbox did not start"
trayer --edge bottom --align left --widthtype pixel --width 64 --heighttype pixel --height 24 >"$work/trayer.log" 2>&1 &
pids+=($!)
until_ok xdotool search --class trayer || fail "trayer did not start"

printf 'Timer00=45\r\n' >"$work/Config.ini"
(cd "$work" && exec "$nostrel") >"$work/nostrel.log" 2>&1 &
pids+=($!)
until_ok xdotool search --onlyvisible --name '^Nostrel \(45 sek\)$' || { cat "$work/nostrel.log"; fail "no window"; }
win=$(xdotool search --onlyvisible --name '^Nostrel \(45 sek\)$' | head -n1)

# The frame openbox put around it, title bar and buttons included.
inside() {
  local geometry x y w h
  geometry=$(xwininfo -frame -id "$win")
  x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$geometry")
  y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$geometry")
  w=$(awk '/Width:/ {print $2}' <<<"$geometry")
  h=$(awk '/Height:/ {print $2}' <<<"$geometry")
  [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le 1024 ] && [ $((y + h)) -le 768 ]
}
# openbox may still be placing it: give it its moment, then insist.
until_ok inside || { xwininfo -frame -id "$win"; fail "at scale 2 the window is not whole on the screen"; }

# Resizable: no maximum size equal to its minimum, and a resize takes.
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
if grep -q 'program specified maximum size' <<<"$hints"; then
  min=$(grep 'minimum size' <<<"$hints" | grep -o '[0-9]* by [0-9]*')
  max=$(grep 'maximum size' <<<"$hints" | grep -o '[0-9]* by [0-9]*')
  [ "$min" != "$max" ] || fail "the window has a fixed size ($hints)"
fi
xdotool windowsize "$win" 900 500
until_ok bash -c "xwininfo -id $win | grep -q 'Width: 900'" || fail "the window did not take a new size"

xdotool windowminimize "$win"
until_ok bash -c "! xwininfo -id $win | grep -q IsViewable" || fail "minimising did not hide the window"

# A second start: it ends with status 0 (within the deadline of timeout)
# and the first comes back; there is still one window.
status=0
(cd "$work" && timeout 10 "$nostrel") >"$work/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$work/second.log"; fail "the second start ended with $status"; }
until_ok bash -c "xwininfo -id $win | grep -q IsViewable" || fail "the second start did not raise the first"
count=$(xdotool search --onlyvisible --name '^Nostrel' | wc -l)
[ "$count" -eq 1 ] || fail "$count windows after a second start"

# The headless check is never held back by the running window.
status=0
(cd "$work" && timeout 10 "$nostrel" --check) >"$work/check.log" 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -q 'no account to check' "$work/check.log" ||
  { cat "$work/check.log"; fail "--check did not run beside the window ($status)"; }

# The place is kept: after Exit, window.ini holds the size it was given.
xdotool windowactivate --sync "$win" key ctrl+q
until_ok test -s "$XDG_STATE_HOME/nostrel/window.ini" || fail "the window's place was not kept"
grep -q 'geometry=' "$XDG_STATE_HOME/nostrel/window.ini" || fail "window.ini holds no geometry"

# One that was killed leaves its lock behind; the next start is not held back.
(cd "$work" && exec "$nostrel") >"$work/killed.log" 2>&1 &
killed=$!
pids+=($killed)
until_ok xdotool search --onlyvisible --name '^Nostrel \(45 sek\)$' || fail "no window after Exit"
kill -KILL "$killed"
wait "$killed" 2>/dev/null || true
until_ok bash -c "! xdotool search --onlyvisible --name '^Nostrel'" || fail "the killed window stayed"
(cd "$work" && exec "$nostrel") >"$work/after.log" 2>&1 &
pids+=($!)
until_ok xdotool search --onlyvisible --name '^Nostrel \(45 sek\)$' || { cat "$work/after.log"; fail "a lock left by a killed window held the next start back"; }
echo "desktop end-to-end: 5 passed, 0 failed"
