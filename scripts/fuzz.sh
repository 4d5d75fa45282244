#!/usr/bin/env bash
# Builds the decoder fuzz target with clang (libFuzzer, ASan, UBSan) and runs
# it for a bounded time. usage: fuzz.sh SOURCE_DIR BUILD_DIR [SECONDS]
set -euo pipefail
src=$1
out=$2
seconds=${3:-30}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$src" \
  "$src/tests/fuzz/coding_fuzz.cpp" "$src/net/coding/UUProcessor.cpp" "$src/net/coding/StrictDecode.cpp" "$src/platform/Stream.cpp" \
  "$src/platform/Component.cpp" -o "$out/coding_fuzz"
# Seeds: the documented shapes of both codings.
printf '\000YWJj\r\nYQ==\r\n' >"$out/corpus/base64"
printf '\001begin 644 f\n#86)C\n`\nend\n' >"$out/corpus/uu"
"$out/coding_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 5
echo "coding_fuzz: 1 passed, 0 failed"
