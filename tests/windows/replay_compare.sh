#!/usr/bin/env bash
# The Windows replay (under Wine) prints what the Linux replay prints for the
# sample capture: the dump of every message and the summary of a whole run.
# Windows ends lines with CR LF on standard output; line ends are not compared.
#   replay_compare.sh WINE_RUN PREFIX WINDOWS_REPLAY LINUX_REPLAY SAMPLES_DIR
set -euo pipefail
wine_run="$1" prefix="$2" win="$3" linux="$4" samples="$5"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cp "$samples/session.pcap" "$samples/hello.hex" "$out/"
cd "$out"
status=0
for args in "--dump session.pcap" "session.pcap" "--dump --hex hello.hex"; do
  name="$(echo "$args" | tr ' .-' '___')"
  # shellcheck disable=SC2086
  "$linux" $args >"linux$name.txt" 2>&1 || echo "exit $?" >>"linux$name.txt"
  # shellcheck disable=SC2086
  "$wine_run" "$prefix" "$win" $args 2>&1 | tr -d '\r' >"windows$name.txt" || true
  if ! diff -u "linux$name.txt" "windows$name.txt" >"diff$name.txt"; then
    echo "orvane-replay $args: the Windows output differs from the Linux output:" >&2
    head -40 "diff$name.txt" >&2
    status=1
  else
    echo "orvane-replay $args: same output ($(wc -l <"linux$name.txt") lines)"
  fi
done
exit "$status"
