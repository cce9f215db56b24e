#!/usr/bin/env bash
# What the open window costs while nothing happens: the program with a fresh
# configuration under Xvfb, the dashboard shown, no game traffic. After a
# settling time it adds up, over a measuring time, the CPU of the program and
# every process below it (the web engine's), and their proportional memory
# (PSS) at the end. Repeats the whole run and prints each run and the medians.
#   bench/idle_window.sh PROGRAM [RUNS] [SECONDS] [SETTLE]
# defaults: 3 runs of 20 s after 10 s. The goal is at most 1 % of one core and
# 180 MB PSS. Extra environment for the program (to try a lever) passes
# through, e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1 bench/idle_window.sh ...
# Each run uses its own temporary configuration and X display; nothing else
# is touched, and everything started is ended.
set -euo pipefail
program="$(realpath "${1:?usage: idle_window.sh PROGRAM [RUNS] [SECONDS] [SETTLE]}")"
runs="${2:-3}"
seconds="${3:-20}"
settle="${4:-10}"
command -v Xvfb >/dev/null || { echo "idle_window.sh: Xvfb is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/orvane-idle.XXXXXX")"
xpid=""
ppid_=""
cleanup() {
  [ -n "$ppid_" ] && kill "$ppid_" 2>/dev/null || true
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

hz=$(getconf CLK_TCK)
descendants() {  # the process and all below it
  local p
  echo "$1"
  for p in $(pgrep -P "$1" || true); do descendants "$p"; done
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }  # one process
# utime + stime + the children's reaped time, in clock ticks, summed over the tree.
treeticks() {
  local total=0 p v
  for p in $(descendants "$1"); do
    v=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + v))
  done
  echo "$total"
}
treepss() {  # kB
  local total=0 p v
  for p in $(descendants "$1"); do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

cpus=()
psss=()
for run in $(seq 1 "$runs"); do
  dir="$tmp/run$run"
  mkdir -p "$dir/config" "$dir/run"
  chmod 700 "$dir/run"
  exec 3>"$dir/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xpid=$!
  exec 3>&-
  for _ in $(seq 1 50); do [ -s "$dir/display" ] && break; sleep 0.1; done
  display=":$(head -n1 "$dir/display")"
  XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run" HOME="$dir" \
    DISPLAY="$display" WAYLAND_DISPLAY= DBUS_SESSION_BUS_ADDRESS= BROWSER=/bin/true \
    "$program" >"$dir/out" 2>"$dir/err" &
  ppid_=$!
  sleep "$settle"
  declare -A before=()
  for p in $(descendants "$ppid_"); do before[$p]=$(ticks "$p"); done
  c0=$(treeticks "$ppid_")
  sleep "$seconds"
  c1=$(treeticks "$ppid_")
  pss=$(treepss "$ppid_")
  procs=$(descendants "$ppid_" | wc -l)
  ms=$(( (c1 - c0) * 1000 / hz ))
  pct=$(awk -v ms="$ms" -v s="$seconds" 'BEGIN {printf "%.2f", ms / (s * 10)}')
  echo "run $run: CPU $ms ms in ${seconds}s = ${pct} % of one core; PSS $((pss / 1024)) MB over $procs processes"
  for p in $(descendants "$ppid_"); do
    printf '    %-22s PSS %6d kB  CPU %5d ms\n' "$(cat /proc/"$p"/comm 2>/dev/null)" \
      "$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)" \
      "$(( ($(ticks "$p") - ${before[$p]:-0}) * 1000 / hz ))"
  done
  unset before
  cpus+=("$pct")
  psss+=("$((pss / 1024))")
  kill "$ppid_" 2>/dev/null || true
  wait "$ppid_" 2>/dev/null || true
  ppid_=""
  kill "$xpid" 2>/dev/null || true
  wait "$xpid" 2>/dev/null || true
  xpid=""
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
echo "median of $runs runs: CPU $(median "${cpus[@]}") % of one core, PSS $(median "${psss[@]}") MB (goal: <= 1 %, <= 180 MB)"
