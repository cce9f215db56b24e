#!/usr/bin/env bash
# Runs every libFuzzer target of a build for a while, starting from its seed
# corpus. New inputs go to a scratch copy, never into the repository; crash
# inputs are written to BUILD/fuzz-artifacts/.
#   scripts/fuzz.sh BUILD SECONDS
set -euo pipefail

build=${1:?usage: fuzz.sh BUILD SECONDS}
seconds=${2:?usage: fuzz.sh BUILD SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

status=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  case "$name" in
    fuzz_corpus_regression | fuzz_make_corpus) continue ;;
  esac
  seed="$root/fuzz/corpus/${name#fuzz_}"
  work="$scratch/$name"
  mkdir -p "$work"
  [ -d "$seed" ] && cp -r "$seed"/. "$work"/
  echo "== $name for ${seconds}s (corpus: $(ls "$work" | wc -l) files)"
  if ! "$target" "$work" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-"; then
    echo "== $name FAILED; see $artifacts"
    status=1
  fi
done
exit $status
