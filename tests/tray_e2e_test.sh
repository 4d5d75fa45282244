#!/usr/bin/env bash
# The real program in a real X session: Xvfb, openbox as window manager and
# trayer as the notification area. The window appears with the caption of
# the Timer line, minimising hides it into the tray, the right button opens
# the tray menu on its release (not on its press), and a left click on the
# tray icon brings the window back.
set -euo pipefail
nostrel=$1
source "$(dirname "$0")/support/session.sh"

start_xvfb
export XDG_RUNTIME_DIR="$work/run"; mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM
# Never the user's session bus: notifications and tray hosts have none here.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"

openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
until_ok xprop -root _NET_SUPPORTING_WM_CHECK || fail "openbox did not start"
trayer --edge bottom --align left --widthtype pixel --width 64 --heighttype pixel --height 24 >"$work/trayer.log" 2>&1 &
pids+=($!)
until_ok xdotool search --class trayer || fail "trayer did not start"

printf 'Timer00=45\r\nHost01=127.0.0.1\r\n' >"$work/Config.ini"
(cd "$work" && exec "$nostrel") >"$work/nostrel.log" 2>&1 &
pids+=($!)

until_ok xdotool search --onlyvisible --name '^Nostrel \(45 sek\)$' || fail "no window with the Timer caption"
win=$(xdotool search --onlyvisible --name '^Nostrel \(45 sek\)$' | head -n1)

xdotool windowminimize "$win"
mapped() { xwininfo -id "$win" | grep -q 'IsViewable'; }
until_ok bash -c "! xwininfo -id $win | grep -q IsViewable" || fail "minimising did not hide the window"

# The tray icon is embedded in trayer's panel; click the middle of it.
icon_in_tray() { xwininfo -root -tree | grep -A6 '"panel": ("panel" "trayer")' | grep -q '"nostrel"'; }
until_ok icon_in_tray || { xwininfo -root -tree; cat "$work/nostrel.log"; fail "no icon in the tray"; }
# With the window hidden, the icon is our only viewable window. Aim at the
# icon itself: the panel may still be settling where a loaded X puts it.
icon=$(xdotool search --onlyvisible --classname nostrel | head -n1)
xdotool mousemove --window "$icon" 11 11
# The popup menu is one more viewable window of ours.
ours() { xdotool search --onlyvisible --classname nostrel 2>/dev/null | wc -l; }
before=$(ours)
[ "$before" -eq 1 ] || fail "$before viewable windows of ours with the window in the tray"
# A loaded X may still move the panel after the pointer got there, and a
# click beside the icon opens nothing: aim again and retry a few times.
# A menu that opens on the press fails at once, whichever try it is.
opened=no
# The pauses are for X and the panel, which tell a script nothing it could
# wait on; a menu that opens must have had time to do so.
for _ in 1 2 3 4 5; do
  xdotool mousemove --window "$icon" 11 11
  sleep 0.2
  xdotool mousedown 3
  sleep 0.5
  [ "$(ours)" -eq "$before" ] || fail "the tray menu opened on the right button's press"
  xdotool mouseup 3
  for _ in $(seq 1 50); do
    [ "$(ours)" -gt "$before" ] && { opened=yes; break; }
    sleep 0.1
  done
  [ "$opened" = yes ] && break
done
[ "$opened" = yes ] || fail "the tray menu did not open on the right button's release"
xdotool key Escape
until_ok test "$(ours)" -eq "$before" || fail "the tray menu did not close"

xdotool click 1
until_ok mapped || fail "a left click on the tray icon did not bring the window back"
echo "tray end-to-end: 2 passed, 0 failed"
