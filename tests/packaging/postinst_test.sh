#!/usr/bin/env bash
# The package's postinst with a stand-in setcap on PATH: whatever setcap
# does, the install goes on (exit 0) and the user reads what happened.
#   postinst_test.sh POSTINST
set -uo pipefail
postinst="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# case name | what the stand-in setcap does | expected text ("" = silence)
cases=(
  "granted|exit 0|"
  "no file capabilities|echo \"Failed to set capabilities on file '\$2': Operation not supported\" >&2; exit 1|cannot hold file capabilities"
  "other failure|echo \"Failed to set capabilities on file '\$2': Read-only file system\" >&2; exit 1|to capture without root, run: sudo setcap cap_net_raw+ep /usr/lib/orvane-dataclient/orvane-capture"
  "setcap missing||setcap is missing (package libcap2-bin)"
)

status=0
for c in "${cases[@]}"; do
  IFS='|' read -r name body want <<<"$c"
  bin="$tmp/$name"
  mkdir -p "$bin"
  for tool in sh cat; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
  if [ -n "$body" ]; then
    printf '#!/bin/sh\n[ "$1 $2" = "cap_net_raw+ep /usr/lib/orvane-dataclient/orvane-capture" ] || { echo "unexpected arguments: $*" >&2; exit 9; }\n%s\n' \
      "$body" >"$bin/setcap"
    chmod +x "$bin/setcap"
  fi
  out="$(PATH="$bin" "$(command -v sh)" "$postinst" configure 2>&1)"
  rc=$?
  if [ $rc -ne 0 ]; then
    echo "[$name] postinst exited $rc: $out" >&2; status=1
  elif [ -z "$want" ] && [ -n "$out" ]; then
    echo "[$name] expected no output, got: $out" >&2; status=1
  elif [ -n "$want" ] && [[ "$out" != *"$want"* ]]; then
    echo "[$name] expected \"$want\" in: $out" >&2; status=1
  fi
done
# Other maintainer actions grant nothing.
out="$(PATH="$tmp/granted" "$(command -v sh)" "$postinst" abort-upgrade 2>&1)" || { echo "abort-upgrade failed: $out" >&2; status=1; }
exit $status
