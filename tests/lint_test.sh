#!/usr/bin/env bash
# make lint's two checks fail where they must. The include check runs on a
# small tree of its own, with its own rooms table: it passes as made, and
# fails for each wrong include or table added to it. The format check fails
# on a file in another style than the tree's and passes it once formatted.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
check_includes() { /usr/bin/python3 "$src/scripts/check-includes.py" "$work/tree" >"$work/out" 2>&1; }

tree=$work/tree
mkdir -p "$tree/docs" "$tree/platform/widgets" "$tree/net/socket"
cat >"$tree/docs/ARCHITECTURE.md" <<'DOC'
## Rooms

| folder | library | owns | may use |
|---|---|---|---|
| `platform/` | `platform` | the base | POSIX |
| `platform/widgets/` | `platform_widgets` | the widgets | `platform/`, Qt Widgets |
| `net/socket/` | `net_socket` | the socket | `platform/` and what it uses |

| name | what it is |
|---|---|
| `Base` | a table after the rooms' |
DOC
printf '#include <vector>\n' >"$tree/platform/Base.h"
printf '#include "../Base.h"\n#include "platform/widgets/Form.h"\n#include <QWidget>\n' >"$tree/platform/widgets/Form.cpp"
printf '#include "net/socket/Socket.h"\n#include "platform/Base.h"\n#include "Socket.moc"\n' >"$tree/net/socket/Socket.cpp"
check_includes || { cat "$work/out"; fail "the include check refused includes that the table allows"; }

# file | its one line | why the check must refuse it
cases=(
  'platform/Up.cpp|#include "net/socket/Socket.h"|an include of a room above'
  'platform/Sub.cpp|#include "platform/widgets/Form.h"|a subfolder with a row of its own is not its parent'"'"'s'
  'platform/Relative.cpp|#include "../net/socket/Socket.h"|the same, named from the folder'
  'net/socket/Prose.cpp|#include "platform/widgets/Form.h"|prose in "may use" lists nothing'
  'net/socket/Tests.cpp|#include "tests/support/Peer.h"|a folder outside the table'
  'net/other/Lost.h|#include "platform/Base.h"|a folder without a row'
)
for case in "${cases[@]}"; do
  IFS='|' read -r file line why <<<"$case"
  mkdir -p "$(dirname "$tree/$file")"
  printf '%s\n' "$line" >"$tree/$file"
  check_includes && fail "$why: $file passed"
  grep -q "^$file" "$work/out" || { cat "$work/out"; fail "$why: $file is not named"; }
  rm "$tree/$file"
done
check_includes || { cat "$work/out"; fail "the tree without the cases"; }

# A row that lists a room below it.
sed -i 's#the base | POSIX#the base | `net/socket/`#' "$tree/docs/ARCHITECTURE.md"
check_includes && fail "a row that uses a room below it passed"
grep -q 'platform/ may use net/socket/' "$work/out" || { cat "$work/out"; fail "the row below is not named"; }

printf 'int main() { return 0; }\n' >"$work/style.cpp"
bash "$src/scripts/check-format.sh" "$work/style.cpp" >"$work/out" 2>&1 && fail "a file out of the tree's format passed"
grep -q 'style.cpp:1:' "$work/out" || { cat "$work/out"; fail "the format check did not name the place"; }
printf 'int main()\n{\n    return 0;\n}\n' >"$work/style.cpp"
bash "$src/scripts/check-format.sh" "$work/style.cpp" || fail "a file in the tree's format was refused"
echo "lint checks: ok"
