#!/usr/bin/env bash
# Builds the mail-reading fuzz target with clang (libFuzzer, ASan, UBSan)
# and runs it for a bounded time, seeded with the everyday shapes of the
# reading tests. usage: fuzz-mail.sh SOURCE_DIR BUILD_DIR [SECONDS]
set -euo pipefail
src=$1
out=$2
seconds=${3:-30}
mkdir -p "$out/mail-corpus" "$out/mail-objects"
sources=("$src"/tests/fuzz/mail_fuzz.cpp "$src"/app/mail/*.cpp "$src"/net/mime/*.cpp)
# GLib's headers use "signals" as a name, which Qt's keyword macros take.
flags=(-std=c++20 -O1 -g -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$src"
       -DQT_NO_KEYWORDS $(pkg-config --cflags Qt6Core gmime-3.0))
objects=()
for file in "${sources[@]}"; do
  object="$out/mail-objects/$(echo "${file#$src/}" | tr / _).o"
  objects+=("$object")
  clang++ "${flags[@]}" -c "$file" -o "$object" &
done
for job in $(jobs -p); do wait "$job"; done
clang++ "${flags[@]}" "${objects[@]}" $(pkg-config --libs Qt6Core gmime-3.0) -o "$out/mail_fuzz"
shapes=$(mktemp -d)
trap 'rm -rf "$shapes"' EXIT
/usr/bin/python3 "$src/tests/support/mail_shapes.py" "$shapes"
cp "$shapes"/*.eml "$out/mail-corpus/"
"$out/mail_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$out/mail-corpus" 2>&1 | tail -n 5
echo "mail_fuzz: 1 passed, 0 failed"
