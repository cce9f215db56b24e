#!/usr/bin/env bash
# Checks the desktop entry and the AppStream metainfo as software centres and
# desktops read them, and that the metainfo announces the program's version.
#   validate_metadata.sh DESKTOP_FILE METAINFO_FILE VERSION
set -uo pipefail
desktop="$1" metainfo="$2" version="$3"

for tool in desktop-file-validate appstreamcli; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing: run scripts/install-deps.sh" >&2
    exit 1
  fi
done

status=0
# desktop-file-validate exits 0 on hints and warnings as well; any output is
# a finding.
out="$(desktop-file-validate "$desktop" 2>&1)"
if [ $? -ne 0 ] || [ -n "$out" ]; then
  echo "desktop-file-validate $desktop:" >&2
  echo "$out" >&2
  status=1
fi
# appstreamcli passes a file with infos; we keep ours free of them too
# (pedantic notes aside).
out="$(appstreamcli validate --no-net --explain "$metainfo" 2>&1)"
if [ $? -ne 0 ] || grep -q '^[EWI]: ' <<<"$out"; then
  echo "appstreamcli validate --no-net $metainfo:" >&2
  echo "$out" >&2
  status=1
fi

# The newest release comes first.
newest="$(grep -o '<release [^>]*version="[^"]*"' "$metainfo" | head -n 1 | sed 's/.*version="\([^"]*\)"/\1/')"
if [ "$newest" != "$version" ]; then
  echo "$metainfo: the newest release is \"$newest\", the program is \"$version\": add a <release> entry" >&2
  status=1
fi

id="$(basename "$desktop" .desktop)"
for want in "<id>$id</id>" "<launchable type=\"desktop-id\">$id.desktop</launchable>"; do
  if ! grep -qF "$want" "$metainfo"; then
    echo "$metainfo: expected $want" >&2
    status=1
  fi
done
if ! grep -qx "Icon=$id" "$desktop"; then
  echo "$desktop: expected Icon=$id (the installed icons carry the id)" >&2
  status=1
fi
exit $status
