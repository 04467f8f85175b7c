#!/usr/bin/env bash
# Samples lost to a backend that stops reading, then resets the connection.
#
# The agent runs with every collector but the GPU at INTERVAL seconds against
# the development backend, which stops reading the first session STALL_AFTER
# seconds after it authenticated, leaves it unread for STALL seconds, then
# resets it; the agent reconnects and goes on. A sample counts as lost when
# the agent handed its frame to the connection (its DEBUG line "sent N
# sample(s) seq=S") and the backend never received that frame.
#
#   bench/stall_loss.sh [STALL [INTERVAL]]     (defaults 60 and 0.05; run scripts/setup first)
set -euo pipefail
cd "$(dirname "$0")/.."
stall=${1:-60}
interval=${2:-0.05}
stall_after=5
source bench/common.sh

start_backend "$work/backend.out" --frames "$work/frames.jsonl" --stall-after "$stall_after" --stall-for "$stall"
write_config "$work/agent.yaml" "$work/buffer.sqlite" DEBUG "$backend_url" \
  "intervals: {cpu: $interval, memory: $interval, network: $interval, disk: $interval, os: $interval}"
"$agent_bin" run --config "$work/agent.yaml" > "$work/agent.log" 2>&1 &
agent=$!
pids+=($agent)

# The stall, the reset, then time for the reconnection and the backlog.
sleep "$(awk -v a="$stall_after" -v s="$stall" 'BEGIN { print a + s + 15 }')"
kill -TERM "$agent"
wait "$agent" || true

sent=$(grep -o 'sent [0-9]* sample(s) seq=[0-9]*' "$work/agent.log" | sed 's/sent \([0-9]*\) sample(s) seq=\([0-9]*\)/\2 \1/' || true)
received=$(grep '"type":"metrics"' "$work/frames.jsonl" | grep -o '"seq":[0-9]*' | cut -d: -f2 | sort -un || true)
queued=$(sqlite3 "$work/buffer.sqlite" 'SELECT count(*) FROM samples' 2>/dev/null || echo "?")
awk -v queued="$queued" -v stall="$stall" -v interval="$interval" '
  NR == FNR { got[$1] = 1; next }
  { total += $2; frames++; if (!($1 in got)) { lost += $2; lost_frames++ } }
  END {
    printf "stall of %ss at %ss intervals: %d sample(s) in %d frame(s) handed to the connection\n", stall, interval, total, frames
    printf "lost: %d sample(s) in %d frame(s); still queued at stop: %s\n", lost, lost_frames, queued
  }' <(echo "$received") <(echo "$sent")
grep -E 'stall:|reset' "$work/backend.out" | head -n 3 || true
