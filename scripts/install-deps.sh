#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
#   scripts/install-deps.sh          build and test dependencies
#   scripts/install-deps.sh --fuzz   also clang, its fuzzing runtime and clang-format
#   scripts/install-deps.sh --windows  also Wine and NSIS (the Windows build's
#                                    tests and installer; tclsh and dpkg-dev
#                                    make SQLite's amalgamation from source)
set -euo pipefail

pkgs=(
  build-essential cmake pkg-config git ninja-build ccache lld python3
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libpcap-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev libexpat1-dev
  libcpp-httplib-dev
  libgtk-3-dev libx11-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  librsvg2-common x11-utils
  xvfb xauth imagemagick dbus gnome-keyring
  chromium
  librsvg2-bin desktop-file-utils appstream libcap2-bin
  g++-mingw-w64-x86-64-posix
)
# Node.js with npm runs the browser tests; a machine that already has npm
# (from any source) keeps it, since Debian's npm conflicts with other builds
# of nodejs.
if ! command -v npm >/dev/null 2>&1; then pkgs+=(nodejs npm); fi
for arg in "$@"; do
  case "$arg" in
    --fuzz) pkgs+=(clang-16 libclang-rt-16-dev clang-format-16) ;;
    --windows) pkgs+=(wine wine64 nsis tcl dpkg-dev xz-utils debian-archive-keyring) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
