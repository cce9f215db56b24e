#!/usr/bin/env bash
# Runs a Windows program of the Windows build under Wine, in the build
# folder's own Wine prefix (made on first use), with Wine's own messages off.
#   scripts/wine-run.sh PREFIX PROGRAM.exe [ARGS...]
set -euo pipefail
prefix="$1"
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all
# No Mono or Gecko installers: nothing here needs .NET or Wine's browser.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
command -v wine >/dev/null 2>&1 || { echo "wine-run: wine is missing (scripts/install-deps.sh --windows installs it)" >&2; exit 1; }
# Windows without a display: Wine's null graphics driver, so that programs
# can make (never shown) windows, as the shell's tray and its tests do.
if [ ! -f "$prefix/.made" ] || [ ! -f "$prefix/.graphics-null" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.made" ]; then
      rm -rf "$prefix"
      wineboot -i >/dev/null 2>&1
      wineserver -w
      touch "$prefix/.made"
    fi
    if [ ! -f "$prefix/.graphics-null" ]; then
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
      # The registry written and the server gone before any program starts.
      wineserver -w
      touch "$prefix/.graphics-null"
    fi
  ) 9>"$prefix.lock"
fi
exec wine "$@"
