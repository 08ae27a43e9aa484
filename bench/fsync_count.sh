#!/usr/bin/env bash
# Counts the fsync and fdatasync calls one logon costs, per database file:
# `bbshost logon ROOT Reader` (a virtual channel, the modules' logon work,
# every mail durable before it returns) over roots whose Reader fits 0, 1,
# 100, 1,000 and 10,000 mailings, traced with strace (only the two sync
# calls, to slow the process as little as possible; -f, so the host's
# syncer and checkpointer threads count too). The counts take in the whole
# process: the logon's syncs (the host commits in batches and syncs a WAL
# only when output waits for it or at the end, one sync covering every
# commit before it; the first time it syncs a WAL it also syncs the
# directory), the checkpointer's (a WAL of 1,000 pages is copied into its
# file: a sync of each), and closing (SQLite's last checkpoint: a sync of
# the WAL and of the database). The row for 0 mails is a logon that
# delivers nothing (the user's mark is still written), so the rows above it
# show what the mails add. BATCH_DELAY_MS=N in the environment sets
# batch_delay_ms in the roots (commits falling due on the timer no longer
# cost a sync of their own, so it changes little now).
#
# Usage: [BATCH_DELAY_MS=N] bench/fsync_count.sh [BUILD_DIR]
#        (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bin=$build/bin/bbshost
make_root=$build/bench/delivery/bench_make_root
for tool in "$bin" "$make_root"; do
  [[ -x $tool ]] || { echo "fsync_count: build $tool first" >&2; exit 2; }
done
command -v strace >/dev/null || { echo "fsync_count: strace is needed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fsync-count.XXXXXX")
trap 'rm -rf "$work"' EXIT

printf '%-8s %-14s %s\n' mails file syncs
for mails in 0 1 100 1000 10000; do
  root=$work/root-$mails
  "$make_root" "$root" "$mails"
  if [[ -n ${BATCH_DELAY_MS:-} ]]; then
    sed -i "s/^\[host\]\$/[host]\nbatch_delay_ms = $BATCH_DELAY_MS/" "$root/bbshost.conf"
  fi
  strace -f -qq -y -e trace=fsync,fdatasync -o "$work/trace-$mails" \
    "$bin" logon "$root" Reader >"$work/out-$mails"
  got=$(grep -c '^delivered ' "$work/out-$mails" || true)
  [[ $got == "$mails" ]] ||
    { echo "fsync_count: $got mails delivered, not $mails" >&2; exit 1; }
  # strace -y names each descriptor's file: fsync(7</…/host.db-wal>) = 0.
  awk -v root="$root" -v mails="$mails" '
    /(fsync|fdatasync)\([0-9]+</ {
      file = $0; sub(/^[^<]*</, "", file); sub(/>.*/, "", file)
      if (file == root) file = "(root dir)"
      else if (index(file, root "/") == 1) file = substr(file, length(root) + 2)
      count[file]++
    }
    END { for (f in count) printf "%-8s %-14s %d\n", mails, f, count[f] }
  ' "$work/trace-$mails" | sort -k2
done
