#!/usr/bin/env bash
# Measures the program at rest: resident memory, CPU time and wake-ups of the
# web UI (no display) over a while, and the proportional memory of the window
# with its WebKit helper processes under Xvfb. Not part of the tests; run by
# hand and read the figures.
#   tests/app/measure_idle.sh PROGRAM [SECONDS]
# PROGRAM is orvane-dataclient (or its loopback test build). Each run uses
# temporary configuration and runtime folders; nothing else is touched.
set -euo pipefail
program="${1:?usage: measure_idle.sh PROGRAM [SECONDS]}"
seconds="${2:-60}"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/orvane-measure.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The sum of the voluntary and involuntary context switches of every thread.
switches() {
  local total=0 f v
  for f in /proc/"$1"/task/*/status; do
    v=$(awk '/ctxt_switches/ {s += $2} END {print s + 0}' "$f" 2>/dev/null || echo 0)
    total=$((total + v))
  done
  echo "$total"
}
# utime + stime in clock ticks.
cputicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
pss() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

descendants() {  # the process and all below it
  local p
  echo "$1"
  for p in $(pgrep -P "$1" || true); do descendants "$p"; done
}

start() {  # start NAME DISPLAY -> pid of the program
  local name="$1" display="$2"
  mkdir -p "$tmp/$name/config" "$tmp/$name/run"
  chmod 700 "$tmp/$name/run"
  XDG_CONFIG_HOME="$tmp/$name/config" XDG_RUNTIME_DIR="$tmp/$name/run" HOME="$tmp/$name" \
    DISPLAY="$display" WAYLAND_DISPLAY= DBUS_SESSION_BUS_ADDRESS= BROWSER=/bin/true \
    "$program" >"$tmp/$name/out" 2>"$tmp/$name/err" &
  echo $!
}

echo "== web UI (no display), idle for ${seconds}s"
pid=$(start webui "")
pids+=("$pid")
for _ in $(seq 1 100); do grep -q '^Web UI:' "$tmp/webui/out" 2>/dev/null && break; sleep 0.1; done
sleep 10  # the start's catalog loads and first checks are over
threads=$(ls /proc/"$pid"/task | wc -l)
s0=$(switches "$pid"); c0=$(cputicks "$pid")
sleep "$seconds"
s1=$(switches "$pid"); c1=$(cputicks "$pid")
hz=$(getconf CLK_TCK)
echo "threads:            $threads"
echo "VmRSS:              $(kib "$pid" VmRSS) kB   (VmHWM $(kib "$pid" VmHWM) kB)"
echo "PSS:                $(pss "$pid") kB"
echo "CPU over ${seconds}s:      $(( (c1 - c0) * 1000 / hz )) ms"
echo "context switches/s: $(awk -v a="$s0" -v b="$s1" -v t="$seconds" 'BEGIN {printf "%.1f", (b - a) / t}')"
echo "per thread (switches over ${seconds}s is not kept; now, total since start):"
for t in /proc/"$pid"/task/*; do
  printf '  %-18s %s\n' "$(cat "$t/comm")" "$(awk '/ctxt_switches/ {s += $2} END {print s}' "$t/status")"
done
kill "$pid"; wait "$pid" 2>/dev/null || true

if command -v Xvfb >/dev/null; then
  echo "== window under Xvfb"
  Xvfb :97 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=("$!")
  sleep 1
  pid=$(start window ":97")
  pids+=("$pid")
  sleep 15
  total=0
  for p in $(descendants "$pid"); do
    v=$(pss "$p"); total=$((total + v))
    printf '  %-24s PSS %s kB\n' "$(cat /proc/"$p"/comm)" "$v"
  done
  echo "PSS of all its processes: $total kB"
  c0=$(cputicks "$pid"); sleep "$seconds"; c1=$(cputicks "$pid")
  echo "main process CPU over ${seconds}s: $(( (c1 - c0) * 1000 / $(getconf CLK_TCK) )) ms"
fi
