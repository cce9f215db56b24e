#!/usr/bin/env bash
# The package's postinst with stand-ins for the system's tools on PATH: it
# makes the group, gives the capture helper to it (root:orvane-capture 0750,
# kept by dpkg) before granting the capture right, adds the installing user
# to the group, and whatever fails, the install goes on (exit 0) and the user
# reads what happened.
#   postinst_test.sh POSTINST
set -uo pipefail
postinst="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
helper=/usr/lib/orvane-dataclient/orvane-capture

# Writes the stand-ins into $1; they log each call to $1/calls and read the
# case from the environment: SETCAP (what setcap does), MEMBER (the user is
# in the group already), NO_SETCAP (setcap is missing).
standins() {
  local bin="$1"
  mkdir -p "$bin"
  for tool in sh cat cut tr grep touch; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
  stub() { printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n%s\n' "$1" "$bin" "$2" >"$bin/$1"; chmod +x "$bin/$1"; }
  stub getent 'case "$1" in
  group) [ -f "'"$bin"'/group" ] && echo "orvane-capture:x:998:" || exit 2 ;;
  passwd) case "$2" in alice|1001) echo "alice:x:1001:1001::/home/alice:/bin/sh" ;; bob|1000) echo "bob:x:1000:1000::/home/bob:/bin/sh" ;; *) exit 2 ;; esac ;;
esac'
  stub addgroup 'touch "'"$bin"'/group"'
  stub groupadd 'touch "'"$bin"'/group"'
  stub dpkg-statoverride '[ "$1" = --list ] && exit 1; exit 0'
  stub id 'if [ -n "${MEMBER:-}" ]; then echo "$3 orvane-capture"; else echo "$3"; fi'
  stub usermod 'exit 0'
  stub setcap 'eval "$SETCAP"'
}

# name | environment | what setcap does | texts expected in the output (";"-separated) | calls expected in this order (";"-separated)
cases=(
  "sudo user joins|SUDO_USER=alice|exit 0|alice may now capture;next login|addgroup --quiet --system orvane-capture;dpkg-statoverride --update --add root orvane-capture 0750 $helper;setcap cap_net_raw+ep $helper;usermod -aG orvane-capture alice"
  "pkexec user joins|PKEXEC_UID=1000|exit 0|bob may now capture|setcap cap_net_raw+ep $helper;usermod -aG orvane-capture bob"
  "member already|SUDO_USER=alice MEMBER=1|exit 0||setcap cap_net_raw+ep $helper"
  "no user|SUDO_USER=root|exit 0|to join it, run: sudo usermod -aG orvane-capture \$USER|setcap cap_net_raw+ep $helper"
  "no file capabilities|SUDO_USER=alice|echo \"Failed to set capabilities on file '\$2': Operation not supported\" >&2; exit 1|cannot hold file capabilities|usermod -aG orvane-capture alice"
  "other failure|SUDO_USER=alice|echo \"Failed to set capabilities on file '\$2': Read-only file system\" >&2; exit 1|to capture without root, run: sudo setcap cap_net_raw+ep $helper|"
  "setcap missing|SUDO_USER=alice NO_SETCAP=1||setcap is missing (package libcap2-bin)|usermod -aG orvane-capture alice"
)

status=0
for c in "${cases[@]}"; do
  IFS='|' read -r name envs body wants calls <<<"$c"
  bin="$tmp/$name"
  standins "$bin"
  case "$envs" in *NO_SETCAP=1*) rm "$bin/setcap" ;; esac
  out="$(env -i PATH="$bin" SETCAP="$body" $envs "$(command -v sh)" "$postinst" configure 2>&1)"
  rc=$?
  if [ $rc -ne 0 ]; then
    echo "[$name] postinst exited $rc: $out" >&2; status=1; continue
  fi
  IFS=';' read -ra want_list <<<"$wants"
  for want in "${want_list[@]}"; do
    [[ "$out" == *"$want"* ]] || { echo "[$name] expected \"$want\" in: $out" >&2; status=1; }
  done
  [ -n "$wants" ] || [ -z "$out" ] || { echo "[$name] expected no output, got: $out" >&2; status=1; }
  # The expected calls, in this order, among all the calls made.
  log="$(grep -v '^getent \|^id \|^dpkg-statoverride --list' "$bin/calls" 2>/dev/null)"
  rest="$log"
  IFS=';' read -ra call_list <<<"$calls"
  for call in "${call_list[@]}"; do
    case "$rest" in
      *"$call"*) rest="${rest#*"$call"}" ;;
      *) echo "[$name] expected the call \"$call\" (in order) among:"$'\n'"$log" >&2; status=1 ;;
    esac
  done
  case "$name" in
    "member already"|"no user")
      if grep -q '^usermod' "$bin/calls"; then echo "[$name] added a user:"$'\n'"$log" >&2; status=1; fi ;;
  esac
done
# Other maintainer actions do nothing.
bin="$tmp/abort"
standins "$bin"
out="$(env -i PATH="$bin" SUDO_USER=alice "$(command -v sh)" "$postinst" abort-upgrade 2>&1)" ||
  { echo "abort-upgrade failed: $out" >&2; status=1; }
if [ -s "$bin/calls" ]; then echo "abort-upgrade called: $(cat "$bin/calls")" >&2; status=1; fi
exit $status
