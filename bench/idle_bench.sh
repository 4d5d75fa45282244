#!/usr/bin/env bash
# Idle CPU between polls, side by side with gnubiff (Debian's), each in its
# new-mail state with nothing to do: ours with its window open and letters
# not yet acknowledged (the state in which the tray animation used to run
# unseen), gnubiff with its applet showing unread mail of a local mailbox.
# Both run under the same Xvfb and openbox; CPU time is read from /proc
# over the same span.
set -euo pipefail
nostrel=$(realpath "$1") # the bench starts it from a folder of its own
span=${2:-20}
python=/usr/bin/python3
command -v gnubiff >/dev/null || { echo "idle: gnubiff is not installed (apt-get install gnubiff)"; exit 0; }
source "$(dirname "$0")/../tests/support/session.sh"
# CPU nanoseconds and voluntary context switches (sleeps, so wake-ups) of
# every thread of a process.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'; }
wakeups() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {printf "%d", s}'; }

cat >"$work/pop3.py" <<'PY'
import socket, sys, threading
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(8)
open(sys.argv[1], "w").write(str(server.getsockname()[1]))
def serve(conn):
    with conn, conn.makefile("rwb") as io:
        io.write(b"+OK ready\r\n"); io.flush()
        for line in io:
            command = line.split(b" ")[0].strip()
            if command == b"STAT":
                io.write(b"+OK 3 300\r\n")
            elif command == b"UIDL":
                io.write(b"+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n")
            else:
                io.write(b"+OK\r\n")
            io.flush()
            if command == b"QUIT":
                return
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
"$python" "$work/pop3.py" "$work/port" &
pids+=($!)
until_ok test -s "$work/port"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
until_ok test -s "$work/display"
export DISPLAY=":$(head -n1 "$work/display")"
export XDG_RUNTIME_DIR="$work/run"; mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
export HOME="$work/home"; mkdir -p "$HOME"
unset QT_QPA_PLATFORM
openbox >/dev/null 2>&1 &
pids+=($!)
until_ok xprop -root _NET_SUPPORTING_WM_CHECK

mkdir "$work/ours"
printf 'Timer00=600\r\nHost01=127.0.0.1\r\nPort01=%s\r\nLogin01=u\r\nPassword01=p\r\nSecurity01=none\r\n' "$(cat "$work/port")" \
  >"$work/ours/Config.ini"
(cd "$work/ours" && exec "$nostrel") >"$work/ours.log" 2>&1 &
ours=$!
pids+=($ours)

for n in 1 2 3; do
  printf 'From sender@example.org Mon Jan  1 00:00:00 2024\nFrom: sender@example.org\nSubject: letter %s\n\nHello.\n\n' "$n"
done >"$work/mbox"
MAIL="$work/mbox" gnubiff -n >/dev/null 2>&1 &
biff=$!
pids+=($biff)

until_ok xdotool search --onlyvisible --name '^Nostrel \(600 sek\)' || { echo "idle: our window did not appear"; cat "$work/ours.log"; exit 1; }
sleep 3 # both settle: the first poll, gnubiff's first look at the mailbox
o0=$(cpu_ns "$ours"); b0=$(cpu_ns "$biff"); ow0=$(wakeups "$ours"); bw0=$(wakeups "$biff")
sleep "$span"
o1=$(cpu_ns "$ours"); b1=$(cpu_ns "$biff"); ow1=$(wakeups "$ours"); bw1=$(wakeups "$biff")
awk -v o=$((o1 - o0)) -v b=$((b1 - b0)) -v ow=$((ow1 - ow0)) -v bw=$((bw1 - bw0)) -v s="$span" 'BEGIN {
  printf "idle      ours %6.2f ms CPU, %5.1f wake-ups/s   gnubiff %6.2f ms CPU, %5.1f wake-ups/s   over %d s between polls, new mail shown (goal: ours <= gnubiff)\n",
         o / 1e6, ow / s, b / 1e6, bw / s, s }'
