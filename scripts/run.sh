#!/usr/bin/env bash
# What `make run` starts: the desktop program. On a desktop it opens its
# window and a tray icon; on a machine without a display it serves the same
# page on loopback and prints one line
#   Web UI: http://127.0.0.1:<port>/#<code>
# to open in a browser (the code opens the page once; starting the program
# again prints a fresh line). It runs until you quit it (or Ctrl+C).
#
# Capturing the game's traffic needs the right to read network traffic:
# run as root, or grant it to the capture helper once (again after each
# rebuild):
#   sudo setcap cap_net_raw+ep build/src/main/orvane-capture
# Without it the page shows the command to run.
#   scripts/run.sh [BUILD_DIR]
set -euo pipefail
build="${1:-build}"
cd "$(dirname "$0")/.."

program="$build/src/main/orvane-dataclient"
[ -x "$program" ] || { echo "run: $program is missing; build it first (make run builds it)" >&2; exit 1; }
exec "$program"
