#!/usr/bin/env bash
# Runs every benchmark of a build folder; each prints our figure beside the
# baseline's, measured in the same run.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
echo "== socket component"
"$build/bench/socket_bench"
echo "== bulk transfers"
"$build/bench/transfer_bench"
echo "== mail checker"
"$build/bench/checker_bench" "$here" 2>/dev/null
bash "$here/idle_bench.sh" "$build/app/nostrel" 20
echo "== POP3 over TLS"
"$build/bench/tls_bench" "$here" 2>/dev/null
echo "== Base64 coder (256 MB)"
/usr/bin/python3 "$here/coding_bench.py" "$build/app/nostrel-code" 256
echo "== mailbox (nostrel-pop3, poplib, curl)"
"$build/bench/pop3_bench" "$here" "$build/app/nostrel-pop3" 2>/dev/null
echo "== POP3 server (nostrel-pop3d beside Dovecot)"
"$build/bench/pop3d_bench" "$build/app/nostrel-pop3d" 2> >(grep -v 'Warning' >&2)
