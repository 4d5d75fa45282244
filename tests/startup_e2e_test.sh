#!/usr/bin/env bash
# The real program in a real X session that never activates its window:
# Xvfb without a window manager, then openbox told not to focus new
# windows (as focus-stealing prevention does). Either way the caption must
# show the Timer period and the first poll must reach the server.
set -euo pipefail
nostrel=$1
python=/usr/bin/python3
source "$(dirname "$0")/support/session.sh"

# The POP3 peer of the X-session tests: 7 messages, each command logged.
"$python" "$(dirname "$0")/support/pop3_peer.py" "$work/port" "$work/commands" &
pids+=($!)
until_ok test -s "$work/port" || fail "the POP3 peer did not start"

start_xvfb
export XDG_RUNTIME_DIR="$work/run"; mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM
# Never the user's session bus: notifications and tray hosts have none here.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"

# Starts the checker in a folder of its own (with its Config.ini there, or,
# as a start from the desktop's menu finds it, in the user's configuration
# folder); checks the caption and that the first poll logged in and read the
# count.
check_startup() {
  local name=$1 folder="$work/$1" config="$work/$1"
  mkdir -p "$folder"
  if [ "${2:-}" = menu ]; then
    config="$work/$1-config/nostrel"
    mkdir -p "$config"
  fi
  # The peer speaks plaintext only (it knows no CAPA).
  printf 'Timer00=45\r\nHost01=127.0.0.1\r\nPort01=%s\r\nLogin01=%s\r\nPassword01=p\r\nSecurity01=none\r\n' \
    "$(cat "$work/port")" "$name" >"$config/Config.ini"
  (cd "$folder" && XDG_CONFIG_HOME="$work/$1-config" exec "$nostrel") >"$folder/nostrel.log" 2>&1 &
  local pid=$!
  pids+=($pid)
  until_ok xdotool search --onlyvisible --name '^Nostrel \(45 sek\)' ||
    { cat "$folder/nostrel.log"; fail "$name: no window with the Timer caption"; }
  until_ok grep -qx QUIT "$work/commands" ||
    { cat "$folder/nostrel.log"; fail "$name: the first poll did not run"; }
  grep -qx STAT "$work/commands" || fail "$name: no STAT"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  : >"$work/commands"
}

check_startup no-window-manager

cat >"$work/rc.xml" <<'EOF'
<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>no</focusNew><followMouse>no</followMouse></focus>
</openbox_config>
EOF
openbox --config-file "$work/rc.xml" >"$work/openbox.log" 2>&1 &
pids+=($!)
until_ok xprop -root _NET_SUPPORTING_WM_CHECK || fail "openbox did not start"
check_startup no-focus-for-new-windows
check_startup from-the-menu menu

echo "start-up end-to-end: 3 passed, 0 failed"
