#!/usr/bin/env bash
# Whole-process figures of `dorvane-agent run` against the development backend
# on loopback (GPU collector off, default intervals otherwise):
#   1. resident memory after SECONDS of steady running (default 60),
#   2. CPU time the agent used per minute over that run,
#   3. replay of a 10,000-row backlog: time from the first to the last
#      buffered frame, as the agent's own DEBUG lines stamp them.
#
#   bench/footprint.sh [SECONDS]        (run scripts/setup first)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
BUILD_DIR=${BUILD_DIR:-build}
agent_bin=$BUILD_DIR/dorvane-agent
backend_bin=$BUILD_DIR/tools/dorvane-devbackend
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT

export DORVANE_DEVBACKEND_API_KEY="dorvane_test_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
"$backend_bin" --listen 127.0.0.1:0 --heartbeat 10 > "$work/backend.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on \(ws:\/\/[^ ]*\).*/\1/p' "$work/backend.out" | head -n 1)
  [[ -n ${url:-} ]] && break
  sleep 0.1
done

write_config() {  # $1: file, $2: buffer path, $3: log level
  cat > "$1" <<YAML
agent: {id: footprint}
authentication: {api_key: $DORVANE_DEVBACKEND_API_KEY}
server: {websocket_url: '$url'}
collectors: {gpu: false}
buffer: {path: '$2'}
logging: {level: $3}
YAML
  chmod 600 "$1"
}

clock_ticks=$(getconf CLK_TCK)
cpu_seconds() { awk -v t="$clock_ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }

# 1 and 2: steady state.
write_config "$work/steady.yaml" "$work/steady/buffer.sqlite" INFO
"$agent_bin" run --config "$work/steady.yaml" > "$work/steady.log" 2>&1 &
agent=$!
pids+=($agent)
sleep 5  # start-up (first ticks, connection) is not steady state
cpu_start=$(cpu_seconds "$agent")
sleep "$((seconds - 5))"
cpu_end=$(cpu_seconds "$agent")
rss_kib=$(awk '/^VmRSS/ { print $2 }' "/proc/$agent/status")
hwm_kib=$(awk '/^VmHWM/ { print $2 }' "/proc/$agent/status")
kill -TERM "$agent"
wait "$agent" || true
awk -v r="$rss_kib" -v h="$hwm_kib" 'BEGIN { printf "resident memory after run: %.2f MiB (peak %.2f MiB)\n", r / 1024, h / 1024 }'
awk -v a="$cpu_start" -v b="$cpu_end" -v s="$((seconds - 5))" \
  'BEGIN { printf "agent CPU time: %.3f s per minute (%.3f%% of one core)\n", (b - a) * 60 / s, (b - a) * 100 / s }'

# 3: backlog replay.
mkdir -p "$work/replay"
write_config "$work/replay.yaml" "$work/replay/buffer.sqlite" DEBUG
sample='{"collector": "network", "collected_at": "2026-03-01T14:03:05Z", "resource_key": "eth0", "metrics": {"errors_in": 0, "errors_out": 0, "bytes_recv_per_sec": 1234.5, "bytes_sent_per_sec": 987.25, "packets_recv_per_sec": 12.0, "packets_sent_per_sec": 10.5}, "meta": {}}'
sqlite3 "$work/replay/buffer.sqlite" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
CREATE TABLE samples (id INTEGER PRIMARY KEY AUTOINCREMENT, payload TEXT NOT NULL, queued_at REAL NOT NULL);
CREATE INDEX idx_samples_queued_at ON samples(queued_at, id);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO samples (payload, queued_at) SELECT '$sample', 1772373785.0 + i FROM n;
SQL
"$agent_bin" run --config "$work/replay.yaml" > "$work/replay.log" 2>&1 &
agent=$!
pids+=($agent)
for _ in $(seq 300); do
  [[ $(grep -c 'buffered=True' "$work/replay.log" || true) -ge 100 ]] && break
  sleep 0.1
done
kill -TERM "$agent"
wait "$agent" || true
grep 'buffered=True' "$work/replay.log" | awk '
  { split($2, t, /[:,]/); s = t[1] * 3600 + t[2] * 60 + t[3] + t[4] / 1000; if (NR == 1) first = s; last = s; n += $6 }
  END { printf "backlog replay: %d samples in %d frames, %.3f s from first to last frame\n", n, NR, last - first }'
