# Shared by the scripts that run the real programs (the X-session tests and
# the idle benchmark): a work folder and the processes started, both gone
# at exit, and a patient wait for a condition.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }

# Wait up to 30 s for a command to succeed (a loaded machine starts X slowly).
# Polled: the programs it waits on (X, a window manager, ours) signal nothing.
until_ok() {
  for _ in $(seq 1 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# An X server of the test's own on a display it picks; DISPLAY names it.
start_xvfb() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  until_ok test -s "$work/display" || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$work/display")"
}
