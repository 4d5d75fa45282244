#!/usr/bin/env bash
# A first start from the menu, in a real X session with a keyring: no
# configuration anywhere, so the account editor opens; an account is added
# from the keyboard alone, tested, saved, and the window checks it. The
# password ends in the keyring (gnome-keyring-daemon on a private bus) and
# in no file.
set -euo pipefail
nostrel=$1
tools=$(dirname "$nostrel")
python=/usr/bin/python3
source "$(dirname "$0")/support/session.sh"

"$python" "$(dirname "$0")/support/pop3_peer.py" "$work/port" "$work/commands" &
pids+=($!)
until_ok test -s "$work/port" || fail "the POP3 peer did not start"
port=$(cat "$work/port")

# A session bus of the test's own with an unlocked keyring, never the user's.
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$work</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 >"$work/bus" 2>"$work/bus.log" &
pids+=($!)
until_ok test -s "$work/bus" || fail "the private bus did not start"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
export HOME="$work/home" XDG_DATA_HOME="$work/home" XDG_CONFIG_HOME="$work/config"
export XDG_RUNTIME_DIR="$work/run"; mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$HOME"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_SESSION_VERSION KDE_FULL_SESSION GNOME_KEYRING_CONTROL
# An empty line: the login keyring is made with an empty password, unlocked.
echo | gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.log" 2>&1 &
pids+=($!)
until_ok sh -c "dbus-send --session --dest=org.freedesktop.DBus --print-reply / \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'" ||
  fail "the keyring is not on the bus"

start_xvfb
unset QT_QPA_PLATFORM

mkdir "$work/started-in"
(cd "$work/started-in" && exec "$nostrel") >"$work/nostrel.log" 2>&1 &
pids+=($!)
# Typed into the window that has the focus; the window is given it first.
keys() { xdotool windowfocus --sync "$1" && shift && xdotool "$@"; }

until_ok xdotool search --onlyvisible --name '^Accounts$' || { cat "$work/nostrel.log"; fail "no account editor"; }
editor=$(xdotool search --onlyvisible --name '^Accounts$' | head -n1)
keys "$editor" key alt+a
until_ok xdotool search --onlyvisible --name '^Account 01$' || fail "Add opened no form"
form=$(xdotool search --onlyvisible --name '^Account 01$' | head -n1)
# Host, Security (the last choice: none), Port, Login, the sign-in choice
# (left at its password), Password, then Test.
keys "$form" type --delay 20 127.0.0.1
keys "$form" key Tab End Tab ctrl+a
keys "$form" type --delay 20 "$port"
keys "$form" key Tab
keys "$form" type --delay 20 e2e
keys "$form" key Tab Tab
keys "$form" type --delay 20 secret-e2e
keys "$form" key alt+t
until_ok grep -qx STAT "$work/commands" || { cat "$work/nostrel.log"; fail "Test did not check the account"; }
keys "$form" key Return
until_ok sh -c "! xdotool search --onlyvisible --name '^Account 01$'" || fail "Enter did not close the form"
: >"$work/commands"
keys "$editor" key alt+s
until_ok grep -qx STAT "$work/commands" || { cat "$work/nostrel.log"; fail "the window did not check the saved account"; }

ini="$XDG_CONFIG_HOME/nostrel/Config.ini"
[ -f "$ini" ] || fail "nothing saved in $XDG_CONFIG_HOME/nostrel"
grep -q "^Host01=127.0.0.1$" "$ini" || { cat "$ini"; fail "the host is not in the file"; }
grep -q "^Keyring01=1$" "$ini" || { cat "$ini"; fail "the password is not in the keyring"; }
if grep -rq secret-e2e "$XDG_CONFIG_HOME" "$work/started-in"; then fail "the password is in a file"; fi
out=$("$tools/nostrel-accounts" test 01) || fail "nostrel-accounts test: $out"
[ "$out" = "01  7 letters, unencrypted" ] || fail "nostrel-accounts test said: $out"

echo "accounts end-to-end: 1 passed, 0 failed"
