#!/usr/bin/env bash
# make install's rules into a temporary PREFIX, as a user install under
# ~/.local would be, and the Debian package CPack makes from them: the files
# are where the desktop looks for them, and the installed nostrel finds its
# window program.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Qt makes /tmp/runtime-USER, and leaves it, when there is no runtime folder.
export XDG_RUNTIME_DIR="$work/run"; mkdir -m 700 -p "$XDG_RUNTIME_DIR"

files=(
  bin/nostrel bin/nostrel-accounts bin/nostrel-cod bin/nostrel-code bin/nostrel-pop3
  libexec/nostrel/nostrel-window
  share/applications/nostrel.desktop
)
for size in 16 32 48 64 128; do files+=("share/icons/hicolor/${size}x${size}/apps/nostrel.png"); done

prefix="$work/home/.local"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
for f in "${files[@]}"; do
  [ -f "$prefix/$f" ] || fail "installed tree lacks $f"
done
for f in bin/nostrel bin/nostrel-pop3 libexec/nostrel/nostrel-window; do
  [ -x "$prefix/$f" ] || fail "$f is not executable"
done
grep -qx 'Exec=nostrel' "$prefix/share/applications/nostrel.desktop" || fail "the menu entry does not start nostrel"
grep -qx 'Icon=nostrel' "$prefix/share/applications/nostrel.desktop" || fail "the menu entry has not the icon"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/nostrel.desktop" || fail "the desktop file is not valid"
fi
"$prefix/bin/nostrel" --version | grep -q '^nostrel ' || fail "installed nostrel --version"
# The window program is found from the installed entry (Qt refuses the
# unknown option only once the window program has taken over).
out=$(cd "$work" && "$prefix/bin/nostrel" -platform offscreen --not-an-option 2>&1) && fail "an unknown option was taken"
grep -q 'unknown option --not-an-option' <<<"$out" || { echo "$out"; fail "the installed window program did not start"; }

# The package: the same files under /usr, with dependencies found for them.
(cd "$work" && cpack -G DEB -B "$work/pkg" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$work/contents"
for f in "${files[@]}"; do
  grep -qx "usr/$f" "$work/contents" || fail "the package lacks /usr/$f"
done
[ "$(dpkg-deb -f "$deb" Package)" = nostrel ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' || fail "the package does not depend on Qt Widgets"
# qtkeychain loads libsecret at run time, so dpkg-shlibdeps cannot see it.
dpkg-deb -f "$deb" Depends | grep -q 'libsecret-1-0' || fail "the package does not depend on libsecret"
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/nostrel" --version | grep -q '^nostrel ' || fail "the packaged nostrel does not run"
echo "install and package: 2 passed, 0 failed"
