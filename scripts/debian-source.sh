#!/usr/bin/env bash
# Unpacks one Debian source package (Debian's patches applied) into a folder,
# for a library that Debian ships for Linux but not for mingw-w64. The package
# is pinned by version and by the SHA-256 of its .dsc, which in turn holds the
# checksums of its tarballs (dpkg-source checks them). The system's apt setup
# is left alone: a private sources list and private index folders.
#   scripts/debian-source.sh PACKAGE VERSION DSC_SHA256 DEST
# Leaves DEST/src (the unpacked tree); does nothing when it is already there.
set -euo pipefail
pkg="$1" version="$2" want="$3" dest="$4"

if [ -f "$dest/src/.unpacked" ]; then exit 0; fi
apt_dir="$dest/apt"
rm -rf "$dest/src" "$dest/download"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources" "$dest/download"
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
apt_opts=(-qq -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)
if ! ls "$apt_dir/lists/"*Sources* >/dev/null 2>&1; then
  apt-get "${apt_opts[@]}" update
fi
(cd "$dest/download" && apt-get "${apt_opts[@]}" source --download-only "$pkg=$version" >/dev/null)

dsc="$dest/download/${pkg}_${version#*:}.dsc"
got="$(sha256sum "$dsc" | cut -d' ' -f1)"
if [ "$got" != "$want" ]; then
  echo "debian-source: $dsc has SHA-256 $got, expected $want" >&2
  exit 1
fi
# The .dsc's signature is not checked (no Debian keyring for gpgv); the
# pinned checksum above stands in for it.
if ! dpkg-source --require-strong-checksums -x "$dsc" "$dest/src" >"$dest/dpkg-source.log" 2>&1; then
  cat "$dest/dpkg-source.log" >&2
  exit 1
fi
touch "$dest/src/.unpacked"
