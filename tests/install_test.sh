#!/usr/bin/env bash
# make install's rules into a temporary PREFIX, as a user install under
# ~/.local would be, and the Debian package CPack makes from them: the files
# are where the desktop looks for them, the installed nostrel finds its
# window program, the package installs with dpkg -i (into a root of its
# own that knows this system's packages) and lintian finds no error in it.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Qt makes /tmp/runtime-USER, and leaves it, when there is no runtime folder.
export XDG_RUNTIME_DIR="$work/run"; mkdir -m 700 -p "$XDG_RUNTIME_DIR"

programs=(nostrel nostrel-accounts nostrel-cod nostrel-code nostrel-pop3 nostrel-pop3d)
files=(
  libexec/nostrel/nostrel-window
  share/applications/nostrel.desktop
  share/doc/nostrel/copyright share/doc/nostrel/changelog.gz
)
for p in "${programs[@]}"; do files+=("bin/$p" "share/man/man1/$p.1.gz"); done
for size in 16 32 48 64 128; do files+=("share/icons/hicolor/${size}x${size}/apps/nostrel.png"); done

prefix="$work/home/.local"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
for f in "${files[@]}"; do
  [ -f "$prefix/$f" ] || fail "installed tree lacks $f"
done
for f in bin/nostrel bin/nostrel-pop3 bin/nostrel-pop3d libexec/nostrel/nostrel-window; do
  [ -x "$prefix/$f" ] || fail "$f is not executable"
done
grep -qx 'Exec=nostrel' "$prefix/share/applications/nostrel.desktop" || fail "the menu entry does not start nostrel"
grep -qx 'Icon=nostrel' "$prefix/share/applications/nostrel.desktop" || fail "the menu entry has not the icon"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/nostrel.desktop" || fail "the desktop file is not valid"
fi
"$prefix/bin/nostrel" --version | grep -q '^nostrel ' || fail "installed nostrel --version"
for p in "${programs[@]}"; do
  man -l "$prefix/share/man/man1/$p.1.gz" 2>&1 | grep -q "$p" || fail "the manual page of $p does not read"
done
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
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-not-root --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg -i"; }
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Status}' nostrel)" = "install ok installed" ] ||
  fail "dpkg does not list the package as installed"
"$root/usr/bin/nostrel" --version | grep -q '^nostrel ' || fail "the packaged nostrel does not run"
"$root/usr/bin/nostrel-pop3d" --version | grep -q 'nostrel-pop3d' || fail "the packaged nostrel-pop3d does not run"
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian finds errors"; }
fi
echo "install and package: 4 passed, 0 failed"
