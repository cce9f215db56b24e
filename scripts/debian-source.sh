#!/usr/bin/env bash
# Unpacks one Debian source package (Debian's patches applied) into a folder,
# for a library that Debian ships for Linux but not for mingw-w64. The package
# is pinned by version and by the SHA-256 of its .dsc, which in turn holds the
# checksums of its tarballs (dpkg-source checks them). The system's apt setup
# is left alone: a private sources list and private index folders.
#   scripts/debian-source.sh PACKAGE VERSION DSC_SHA256 DEST
# Leaves DEST/src (the unpacked tree); does nothing when it is already there.
# The downloaded files are kept in the user's cache folder
# (~/.cache/orvane-dataclient/debian-sources), so that another clone or a new
# build folder unpacks them without the network; they are checked the same
# way each time (the .dsc's SHA-256, then dpkg-source's checksums).
set -euo pipefail
pkg="$1" version="$2" want="$3" dest="$4"

if [ -f "$dest/src/.unpacked" ]; then exit 0; fi
dsc_name="${pkg}_${version#*:}.dsc"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/orvane-dataclient/debian-sources/${pkg}_${version#*:}"
rm -rf "$dest/src" "$dest/download"
mkdir -p "$dest/download"

# Whether the cache holds the pinned .dsc and every file it names.
cached() {
  [ -f "$cache/$dsc_name" ] || return 1
  [ "$(sha256sum "$cache/$dsc_name" | cut -d' ' -f1)" = "$want" ] || return 1
  local f
  for f in $(awk '/^Files:/ {on = 1; next} /^[^ ]/ {on = 0} on {print $3}' "$cache/$dsc_name"); do
    case "$f" in */* | .*) return 1 ;; esac
    [ -f "$cache/$f" ] || return 1
  done
}

# The package's files from Debian's archive, through a private apt index.
download() {
  local apt_dir="$dest/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources"
  cat >"$apt_dir/sources/debian-src.sources" <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  local apt_opts=(-qq -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)
  if ! ls "$apt_dir/lists/"*Sources* >/dev/null 2>&1; then
    apt-get "${apt_opts[@]}" update
  fi
  (cd "$dest/download" && apt-get "${apt_opts[@]}" source --download-only "$pkg=$version" >/dev/null)
}

# Kept for the next build folder; a failed copy only costs a download then.
keep() {
  mkdir -p "$(dirname "$cache")" 2>/dev/null || return 0
  local tmp
  tmp="$(mktemp -d "$(dirname "$cache")/.tmp.XXXXXX" 2>/dev/null)" || return 0
  if cp "$dest/download"/* "$tmp/" && rm -rf "$cache" && mv "$tmp" "$cache"; then return 0; fi
  rm -rf "$tmp"
}

from_cache=0
if cached; then
  cp "$cache"/* "$dest/download/"
  from_cache=1
else
  download
fi

dsc="$dest/download/$dsc_name"
got="$(sha256sum "$dsc" | cut -d' ' -f1)"
if [ "$got" != "$want" ]; then
  echo "debian-source: $dsc has SHA-256 $got, expected $want" >&2
  exit 1
fi
# The .dsc's signature is not checked (no Debian keyring for gpgv); the
# pinned checksum above stands in for it.
if ! dpkg-source --require-strong-checksums -x "$dsc" "$dest/src" >"$dest/dpkg-source.log" 2>&1; then
  if [ "$from_cache" = 1 ]; then
    # A cached file that fails its checksum: dropped, and the package downloaded.
    echo "debian-source: the cached $pkg $version does not check out; downloading it again" >&2
    rm -rf "$cache"
    exec bash "$0" "$@"
  fi
  cat "$dest/dpkg-source.log" >&2
  exit 1
fi
touch "$dest/src/.unpacked"
if [ "$from_cache" = 0 ]; then keep; fi
