#!/usr/bin/env bash
# The installer under Wine, as a user or an administrator's script runs it:
# a silent install into a folder given with /D=, the program, its Start-menu
# shortcut and its entry among the installed programs, and the folder's
# access list; an existing folder of someone else's refused, an install over
# the installed one accepted; then a silent uninstall, which removes them and
# keeps the user's configuration and data.
# Wine keeps no access lists: it turns the one set on a folder into Unix
# permissions (only Everyone's entries reach "others"), and shows one made
# from those. So the folder's list is checked through its trace there: the
# installer's gives Everyone nothing, where an inherited one lets every
# user read it (and on Windows, from C:\, change it).
#   installer_test.sh WINE_RUN PREFIX SETUP.exe
set -euo pipefail
run="$1" prefix="$2" setup="$3"
export WINEPREFIX="$prefix" WINEDEBUG=-all
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvaneMarketDataClient'
dir='C:\OrvaneInstallTest'
installed="$prefix/drive_c/OrvaneInstallTest"
fail() { echo "installer_test: $*" >&2; exit 1; }
# Each Wine program costs seconds to start: the Unix side looks at the files.
rm -rf "$installed"
# /D= must come last and unquoted, as NSIS reads it: a folder without spaces.
"$run" "$prefix" "$setup" /S "/D=$dir"
# The server stays for the programs that follow.
wineserver -p 30 2>/dev/null || true
[ -f "$installed/orvane-dataclient.exe" ] || fail "no program in $dir"
[ -f "$installed/uninstall.exe" ] || fail "no uninstaller in $dir"
entry="$("$run" "$prefix" reg query "$key" 2>/dev/null | tr -d '\r')"
grep -q 'DisplayName *REG_SZ *Orvane Market Data Client' <<<"$entry" || fail "no entry among the installed programs: $entry"
grep -qF "UninstallString    REG_SZ    \"$dir\\uninstall.exe\"" <<<"$entry" || fail "the entry names no uninstaller: $entry"
shortcut="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Orvane Market Data Client.lnk"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
mode="$(stat -c %a "$installed")"
[ "${mode: -1}" = 0 ] || fail "the install folder's access list lets every user in (mode $mode)"

# A folder that exists already, outside Program Files and not this
# program's, is refused: its maker could keep files in it, or the right
# to change it.
foreign="$prefix/drive_c/OrvaneInstallForeign"
rm -rf "$foreign"
mkdir -p "$foreign"
status=0
"$run" "$prefix" "$setup" /S '/D=C:\OrvaneInstallForeign' || status=$?
[ "$status" -ne 0 ] || fail "the installer accepted an existing folder outside Program Files"
[ ! -e "$foreign/orvane-dataclient.exe" ] || fail "the installer wrote into an existing folder outside Program Files"
rm -rf "$foreign"
# The installed folder is this program's: installing again over it works.
"$run" "$prefix" "$setup" /S "/D=$dir" || fail "installing again over the installed program failed"
[ -f "$installed/orvane-dataclient.exe" ] || fail "installing again left no program in $dir"

# The user's configuration and data, as the program leaves them.
appdata="$prefix/drive_c/users/$(id -un)/AppData/Roaming"
mkdir -p "$appdata/OrvaneMarketVoruViruva/data"
echo '{}' >"$appdata/OrvaneMarketVoruViruva/installer-test.json"

"$run" "$prefix" "$installed/uninstall.exe" /S
# The uninstaller runs on from a copy of itself: wait for it.
for _ in $(seq 1 60); do [ -e "$installed/orvane-dataclient.exe" ] || [ -e "$installed/uninstall.exe" ] || break; sleep 1; done
[ ! -e "$installed" ] || fail "the uninstaller left $dir: $(ls "$installed")"
[ ! -e "$shortcut" ] || fail "the uninstaller left the Start-menu shortcut"
if "$run" "$prefix" reg query "$key" >/dev/null 2>&1; then fail "the uninstaller left the entry among the installed programs"; fi
[ -f "$appdata/OrvaneMarketVoruViruva/installer-test.json" ] || fail "the uninstaller removed the user's configuration"
[ -d "$appdata/OrvaneMarketVoruViruva/data" ] || fail "the uninstaller removed the user's data"
rm -f "$appdata/OrvaneMarketVoruViruva/installer-test.json"
echo "installer_test: installed, registered and uninstalled; the user's files stayed"
