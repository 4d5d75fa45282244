#!/usr/bin/env bash
# make lint's format check: clang-format 14 with the tree's .clang-format, in
# dry-run, over the files given, or else over every C/C++ file of the tree
# (the tracked ones in a git checkout). Prints each place out of format and
# fails if there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clang_format=${CLANG_FORMAT:-clang-format-14}

if [ $# -eq 0 ]; then
  cd "$root"
  files=()
  # A file deleted but not yet committed is still tracked; skip it.
  while IFS= read -r f; do
    [ -f "$f" ] && files+=("$f")
  done < <(git ls-files -- '*.c' '*.cpp' '*.h' 2>/dev/null || true)
  if [ ${#files[@]} -eq 0 ]; then
    mapfile -t files < <(find app net platform tests bench -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) | sort)
  fi
  set -- "${files[@]}"
fi

"$clang_format" --style="file:$root/.clang-format" --dry-run --Werror "$@" ||
  { echo "check-format: out of the tree's format; $clang_format -i FILE puts a file right" >&2; exit 1; }
