#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Nostrel.
# Only packages that are missing are installed, so a second run costs a few
# dpkg queries and nothing else.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev libgtest-dev googletest
  clang libclang-rt-14-dev clang-format-14
  dovecot-pop3d
  libssl-dev openssl
  xvfb openbox trayer xdotool x11-utils
  sharutils python3 coreutils time
  libcurl4-openssl-dev desktop-file-utils dbus
  curl gnubiff
  libgmime-3.0-dev
  qtkeychain-qt6-dev libsecret-1-0 gnome-keyring
  lintian tint2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Dovecot's package starts a system-wide instance; the tests run their own.
$sudo systemctl disable --now dovecot >/dev/null 2>&1 || true
