#!/usr/bin/env bash
# What `make run` starts. Until the desktop program exists, it replays a small
# sample through the decoder so that a newcomer sees it work.
set -euo pipefail
build="${1:-build}"
cd "$(dirname "$0")/.."
echo "Decoding samples/hello.hex with orvane-replay --dump --hex:"
"$build/tools/replay/orvane-replay" --dump --hex samples/hello.hex
