#!/usr/bin/env bash
# Builds the message-parser fuzz target with clang (libFuzzer, ASan, UBSan)
# and runs it for a bounded time, seeded with message shapes the retrieval
# tests use. usage: fuzz-mime.sh SOURCE_DIR BUILD_DIR [SECONDS]
set -euo pipefail
src=$1
out=$2
seconds=${3:-30}
mkdir -p "$out/mime-corpus"
sources=("$src"/tests/fuzz/mime_fuzz.cpp "$src"/net/pop3/*.cpp "$src"/net/mime/*.cpp "$src"/net/coding/*.cpp
         "$src"/net/socket/*.cpp "$src"/net/tls/*.cpp "$src"/platform/*.cpp)
flags=(-std=c++20 -O1 -g -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$src"
       -DNOSTREL_VERSION='"fuzz"' $(pkg-config --cflags Qt6Core))
mkdir -p "$out/mime-objects"
objects=()
for file in "${sources[@]}"; do
  object="$out/mime-objects/$(echo "${file#$src/}" | tr / _).o"
  objects+=("$object")
  clang++ "${flags[@]}" -c "$file" -o "$object" &
done
for job in $(jobs -p); do wait "$job"; done
clang++ "${flags[@]}" "${objects[@]}" $(pkg-config --libs Qt6Core openssl) -o "$out/mime_fuzz"
# Seeds: a multipart message with coded parts, odd names and a part header
# that runs to the end; a single-part Base64 body.
printf '\001Subject: s\nContent-Type: multipart/mixed; boundary="b"\n\npre\n--b\nContent-Type: text/plain\n\nhi\n--b\nContent-Transfer-Encoding: base64\nContent-Type: x; name="../a.bin"\n\nYWJj\n--b\nContent-Transfer-Encoding: x-uuencode\nContent-Disposition: attachment; filename=u\n\nbegin 644 u\n#86)C\n`\nend\n--b\nname=..\n\n.x\n--b--\nepilogue\n' >"$out/mime-corpus/multipart"
printf '\003Content-Transfer-Encoding: base64\nContent-Type: text/plain; name=t.txt\n\nbGluZQ0K\n' >"$out/mime-corpus/single"
"$out/mime_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$out/mime-corpus" 2>&1 | tail -n 5
echo "mime_fuzz: 1 passed, 0 failed"
