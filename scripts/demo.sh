#!/usr/bin/env bash
# What `make demo` shows: the main job end to end without the game. The
# sample play session (samples/session.pcap) runs through the whole client
# against the fake web service on a free local port, with proof of work on;
# then the replay's summary and what the service received are printed, and
# the service is stopped.
#   scripts/demo.sh [BUILD_DIR]
set -euo pipefail
build="${1:-build}"
cd "$(dirname "$0")/.."

replay="$build/tools/replay/orvane-replay"
service="$build/tools/fake-service/orvane-fake-service"
for bin in "$replay" "$service"; do
  [ -x "$bin" ] || { echo "demo: $bin is missing; build first (make build)" >&2; exit 1; }
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/orvane-demo.XXXXXX")"
svc_pid=""
cleanup() {
  if [ -n "$svc_pid" ] && kill -0 "$svc_pid" 2>/dev/null; then
    kill "$svc_pid" 2>/dev/null || true
    wait "$svc_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# JSON on stdin, indented when a formatter is at hand; jq_filter (jq syntax)
# and py_filter (a Python expression over `d`) shorten it first.
pretty() {
  local jq_filter="${1:-.}" py_filter="${2:-d}"
  if command -v jq >/dev/null 2>&1; then
    jq "$jq_filter"
  elif command -v python3 >/dev/null 2>&1; then
    python3 -c "import json,sys; d=json.load(sys.stdin); print(json.dumps($py_filter, indent=2, ensure_ascii=False))"
  else
    cat; echo
  fi
}

# GET a path of the local service with bash alone; the body on stdout.
http_get() {
  local port="$1" path="$2" response
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$path" >&3
  response="$(cat <&3)"
  exec 3<&-
  case "${response%%$'\r'*}" in
    "HTTP/1."?" 200"*) ;;
    *) echo "demo: GET $path: ${response%%$'\r'*}" >&2; return 1 ;;
  esac
  printf '%s' "${response#*$'\r\n\r\n'}"
}

echo "== 1. Decoding samples/hello.hex (one datagram, hex) =="
"$replay" --dump --hex samples/hello.hex
echo

echo "== 2. Starting the fake web service =="
"$service" >"$tmp/service.out" 2>"$tmp/service.err" &
svc_pid=$!
url=""
for _ in $(seq 1 100); do
  url="$(sed -n 's/^listening on //p' "$tmp/service.out" 2>/dev/null | head -n 1)"
  [ -n "$url" ] && break
  kill -0 "$svc_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "demo: the fake web service did not start" >&2
  cat "$tmp/service.err" >&2
  exit 1
fi
port="${url##*:}"
echo "listening on $url"
echo

echo "== 3. Replaying samples/session.pcap through the client (proof of work on) =="
"$replay" samples/session.pcap --ingest "$url" --items-url "$url/items.txt" --data-dir "$tmp/data" \
  >"$tmp/summary.json"
pretty <"$tmp/summary.json"
echo

echo "== 4. What the web service received (GET /debug/received; order lists cut to their first order) =="
http_get "$port" /debug/received >"$tmp/received.json"
pretty '{received: [.received[] | del(.rawBody, .form)
          | if (.body | type) == "object" and (.body.Orders | type) == "array"
            then .body.Orders = (.body.Orders[:1] + ["... \(.body.Orders | length) orders in all"]) else . end],
         rejected, requests: (.requests | length)}' \
  '{"received": [dict({k: v for k, v in e.items() if k not in ("rawBody", "form")},
                      **({"body": dict(e["body"], Orders=e["body"]["Orders"][:1] + ["... %d orders in all" % len(e["body"]["Orders"])])}
                         if isinstance(e.get("body"), dict) and isinstance(e["body"].get("Orders"), list) else {}))
                 for e in d["received"]],
    "rejected": d["rejected"], "requests": len(d["requests"])}' <"$tmp/received.json"
echo

status=0
if ! grep -q '"failed":0[,}]' "$tmp/summary.json"; then
  echo "demo: some uploads failed (see the summary's stats and logs)" >&2
  status=1
fi
if ! grep -q '"rejected":\[\]' "$tmp/received.json"; then
  echo "demo: the web service rejected some uploads" >&2
  status=1
fi

echo "== 5. Stopping the fake web service =="
kill "$svc_pid"
wait "$svc_pid" 2>/dev/null || true
svc_pid=""
[ "$status" -eq 0 ] && echo "done"
exit "$status"
