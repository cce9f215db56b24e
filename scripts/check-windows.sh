#!/usr/bin/env bash
# Keeps the platform boundary true: compiles (without linking) every source
# outside the platform layers (net, keystore, shell) with the Windows cross-compiler (mingw-w64, C++23).
# The system calls that differ between Linux and Windows live in src/net, src/keystore and src/shell
# and in the *_posix.cpp and *_linux.cpp files; a source elsewhere that reaches
# for one fails here.
#   scripts/check-windows.sh [BUILD_DIR]
#   scripts/check-windows.sh [BUILD_DIR [WINDOWS_BUILD_DIR]]
# With the folder of a finished Windows build, the sources that build compiled
# (its compile_commands.json) are not compiled again: only the rest are.
# The libraries' own headers (OpenSSL, SQLite, libpcap, libcurl, expat,
# nlohmann-json) exist for Windows too; the Debian ones stand in for them.
set -euo pipefail
build="${1:-build}"
win_build="${2:-}"
cd "$(dirname "$0")/.."

cxx="$(command -v x86_64-w64-mingw32-g++-posix || true)"
if [ -z "$cxx" ]; then
  echo "check-windows: x86_64-w64-mingw32-g++-posix is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# Only the libraries' headers, never the system's own: a folder of links.
rm -rf "$build/check-windows"
shim="$build/check-windows/include"
mkdir -p "$shim/openssl" "$shim/curl"
for h in pcap pcap.h pcap-bpf.h pcap-namedb.h sqlite3.h sqlite3ext.h expat.h expat_external.h nlohmann; do
  ln -s "/usr/include/$h" "$shim/$h"
done
ln -s /usr/include/x86_64-linux-gnu/expat_config.h "$shim/expat_config.h"
for h in /usr/include/openssl/* /usr/include/x86_64-linux-gnu/openssl/*; do ln -sf "$h" "$shim/openssl/"; done
for h in /usr/include/x86_64-linux-gnu/curl/*; do ln -sf "$h" "$shim/curl/"; done

mapfile -t all < <(find src -name '*.cpp' ! -path 'src/net/*' ! -path 'src/keystore/*' ! -path 'src/shell/*' ! -name '*_posix.cpp' ! -name '*_linux.cpp' | sort)
sources=("${all[@]}")
if [ -n "$win_build" ]; then
  if [ ! -f "$win_build/compile_commands.json" ]; then
    echo "check-windows: $win_build/compile_commands.json is missing (build the Windows programs first)" >&2
    exit 1
  fi
  mapfile -t sources < <(python3 - "$win_build/compile_commands.json" "${all[@]}" <<'PY'
import json, os, sys
built = {os.path.realpath(e["file"]) for e in json.load(open(sys.argv[1]))}
for src in sys.argv[2:]:
    if os.path.realpath(src) not in built:
        print(src)
PY
)
fi
# The code tables the build generates (the orv_photon_codes target).
gen="$build/src/photon/gen"
if [ ! -f "$gen/photon/evcodes_gen.h" ]; then
  echo "check-windows: $gen holds no generated code tables (build orv_photon_codes in $build first)" >&2
  exit 1
fi
failed=()
pids=()
logs="$build/check-windows/logs"
mkdir -p "$logs"
jobs="$(nproc)"
for src in "${sources[@]}"; do
  log="$logs/$(echo "$src" | tr '/' '_').log"
  ( "$cxx" -std=gnu++2b -fsyntax-only -Isrc -I"$gen" -I"$shim" -DORV_API_BASE_URL='"https://example.invalid"' \
      "$src" >"$log" 2>&1 || echo "$src" >"$log.failed" ) &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$jobs" ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
wait
for src in "${sources[@]}"; do
  log="$logs/$(echo "$src" | tr '/' '_').log"
  if [ -e "$log.failed" ]; then
    failed+=("$src")
    echo "--- $src" >&2
    grep -m 5 'error' "$log" >&2 || true
  fi
done
if [ "${#failed[@]}" -ne 0 ]; then
  echo "check-windows: ${#failed[@]} of ${#sources[@]} sources do not compile for Windows" >&2
  exit 1
fi
if [ "${#sources[@]}" -ne "${#all[@]}" ]; then
  echo "check-windows: all ${#all[@]} sources outside the platform layers (net, keystore, shell) compile for Windows" \
    "($(( ${#all[@]} - ${#sources[@]} )) built by $win_build, ${#sources[@]} checked here)"
else
  echo "check-windows: all ${#sources[@]} sources outside the platform layers (net, keystore, shell) compile for Windows"
fi
