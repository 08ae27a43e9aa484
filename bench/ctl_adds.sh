#!/usr/bin/env bash
# torvs-ctl adding N mailings (default 1,000) to a running `bbshost serve`
# at the interactive password cost: once as one script over one login, and
# once as N separate invocations, each logging in anew. Prints the adds per
# second of each and their ratio.
#
# Usage: bench/ctl_adds.sh [N] [BUILD_DIR]   (default 1000, build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-1000}
build=${2:-build/release}
bbshost=$build/bin/bbshost
ctl=$build/bin/torvs-ctl
for tool in "$bbshost" "$ctl"; do
  [[ -x $tool ]] || { echo "ctl_adds: build $tool first" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ctl-adds.XXXXXX")
serve=
cleanup() {
  if [[ -n $serve ]]; then kill "$serve" 2>/dev/null || true; wait "$serve" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
"$bbshost" init "$root" >/dev/null
printf 'bench-operator-pw\n' |
  "$bbshost" user add "$root" SYSOP --password-stdin --age 40 --sex M --class SYSOP --key SYSOP >/dev/null
"$bbshost" serve "$root" --telnet off --cs 127.0.0.1:0 >"$work/serve.out" 2>"$work/serve.err" &
serve=$!
port=
for _ in $(seq 1 200); do
  port=$(sed -n 's/.*client\/server on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/serve.out")
  [[ -n $port ]] && break
  sleep 0.05
done
[[ -n $port ]] || { echo "ctl_adds: serve did not start" >&2; cat "$work/serve.err" >&2; exit 1; }

export TORVS_PASSWORD=bench-operator-pw TORVS_HOME=$work/kit
run=("$ctl" --port "$port" --user SYSOP)

for i in $(seq 1 "$count"); do
  printf 'add --topic "Script %d" --text "Body %d"\n' "$i" "$i"
done >"$work/script.txt"

seconds() { date +%s.%N; }

start=$(seconds)
"${run[@]}" script "$work/script.txt" >"$work/script.out"
script_s=$(awk -v a="$start" -v b="$(seconds)" 'BEGIN { print b - a }')
[[ $(wc -l <"$work/script.out") == "$count" ]] || { echo "ctl_adds: the script stored too few" >&2; exit 1; }

start=$(seconds)
for i in $(seq 1 "$count"); do
  "${run[@]}" add --topic "Single $i" --text "Body $i" >/dev/null
done
single_s=$(awk -v a="$start" -v b="$(seconds)" 'BEGIN { print b - a }')

awk -v n="$count" -v one="$script_s" -v many="$single_s" 'BEGIN {
  printf "one script:           %6d adds in %7.2f s = %8.1f adds/s\n", n, one, n / one
  printf "separate invocations: %6d adds in %7.2f s = %8.1f adds/s\n", n, many, n / many
  printf "ratio:                %8.1f\n", many / one
}'
