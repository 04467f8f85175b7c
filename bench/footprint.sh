#!/usr/bin/env bash
# Whole-process figures of `dorvane-agent run` against the development backend
# on loopback (GPU collector off):
#   1. resident memory after SECONDS of steady running at the default
#      intervals (default 60), over ws:// and over wss:// (both agents run side
#      by side), with each mapped file's share of it from /proc/PID/smaps;
#   2. CPU time each of those agents used per minute;
#   3. with a floor program (--floor FILE or FLOOR_SOURCE): CPU per collection
#      round with every collector at 0.05 s, against the paced C floor of the
#      same reads run at the same time (`floor -i 0.05 -n 200`), and the ratio;
#   4. replay of a 10,000-row backlog: time from the first to the last
#      buffered frame, as the agent's own DEBUG lines stamp them.
#
#   bench/footprint.sh [--floor FILE] [SECONDS]      (run scripts/setup first)
#
# FILE is the C source of the floor program; it is compiled into
# $BUILD_DIR/perf/. CPU figures are the time the agent's threads ran, in
# nanoseconds from /proc/PID/task/*/schedstat (the agent's threads live as long
# as it does), so other load on the machine changes them little; the clock-tick
# figures of /proc/PID/stat would be 10 ms coarse, a tenth of a minute's work.
set -euo pipefail
floor_source=${FLOOR_SOURCE:-}
if [[ ${1:-} == --floor ]]; then
  floor_source=$2
  shift 2
fi
[[ -n $floor_source ]] && floor_source=$(realpath "$floor_source")
cd "$(dirname "$0")/.."
seconds=${1:-60}
source bench/common.sh

start_backend "$work/backend.out"
url=$backend_url
# A certificate for localhost, trusted by the wss:// agent the way the system
# store is read: from a directory, under its hashed name (SSL_CERT_DIR, with
# no SSL_CERT_FILE, which would load a bundle).
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$work/tls.key" -out "$work/tls.pem" -days 1 2>/dev/null
mkdir "$work/certs"
cp "$work/tls.pem" "$work/certs/$(openssl x509 -hash -noout -in "$work/tls.pem").0"
start_backend "$work/backend-tls.out" --cert "$work/tls.pem" --key "$work/tls.key"
tls_url=${backend_url/127.0.0.1/localhost}

cpu_seconds() { cat "/proc/$1"/task/*/schedstat | awk '{ ns += $1 } END { printf "%.6f", ns / 1e9 }'; }

# Resident kiB per mapped file (anonymous memory, heap and stack by name),
# largest first.
smaps_by_file() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anonymous]"; sub(/.*\//, "", name); next }
    /^Rss:/ { rss[name] += $2 }
    END { for (n in rss) if (rss[n] > 0) printf "%7d kiB  %s\n", rss[n], n }' "/proc/$1/smaps" | sort -rn
}

# 1 and 2: steady state at the default intervals, ws:// and wss:// side by side.
declare -A agent_of
for scheme in ws wss; do
  target=$url
  [[ $scheme == wss ]] && target=$tls_url
  write_config "$work/steady-$scheme.yaml" "$work/steady-$scheme/buffer.sqlite" INFO "$target"
  env -u SSL_CERT_FILE SSL_CERT_DIR="$work/certs" "$agent_bin" run --config "$work/steady-$scheme.yaml" > "$work/steady-$scheme.log" 2>&1 &
  agent_of[$scheme]=$!
  pids+=($!)
done
sleep 5  # start-up (first ticks, connection) is not steady state
declare -A cpu_start
for scheme in ws wss; do cpu_start[$scheme]=$(cpu_seconds "${agent_of[$scheme]}"); done
sleep "$((seconds - 5))"
for scheme in ws wss; do
  agent=${agent_of[$scheme]}
  cpu_end=$(cpu_seconds "$agent")
  rss_kib=$(awk '/^VmRSS/ { print $2 }' "/proc/$agent/status")
  hwm_kib=$(awk '/^VmHWM/ { print $2 }' "/proc/$agent/status")
  # Proportional (shared pages split among their users) and private (this
  # process's own) resident memory.
  read -r pss_kib private_kib < <(awk '/^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { u += $2 } END { print p, u }' \
    "/proc/$agent/smaps_rollup")
  smaps_by_file "$agent" > "$work/smaps-$scheme.txt"
  kill -TERM "$agent"
  wait "$agent" || true
  grep -q 'authenticated' "$work/steady-$scheme.log" || echo "($scheme: the agent log shows no session)"
  awk -v s="$scheme" -v r="$rss_kib" -v h="$hwm_kib" \
    'BEGIN { printf "%s: resident memory after run: %.2f MiB (peak %.2f MiB)\n", s, r / 1024, h / 1024 }'
  awk -v s="$scheme" -v p="$pss_kib" -v u="$private_kib" \
    'BEGIN { printf "%s: proportional share %.2f MiB, private %.2f MiB\n", s, p / 1024, u / 1024 }'
  awk -v s="$scheme" -v a="${cpu_start[$scheme]}" -v b="$cpu_end" -v t="$((seconds - 5))" \
    'BEGIN { printf "%s: agent CPU time: %.3f s per minute (%.3f%% of one core)\n", s, (b - a) * 60 / t, (b - a) * 100 / t }'
  echo "$scheme: resident memory by mapping (largest 8):"
  head -n 8 "$work/smaps-$scheme.txt" | sed 's/^/    /'
done

# 3: every collector at 0.05 s against the paced floor, in the same run.
if [[ -n $floor_source ]]; then
  mkdir -p "$BUILD_DIR/perf"
  floor_bin=$BUILD_DIR/perf/floor
  cc -O2 -o "$floor_bin" "$floor_source"
  write_config "$work/fast.yaml" "$work/fast/buffer.sqlite" INFO "$url" \
    "intervals: {cpu: 0.05, memory: 0.05, network: 0.05, disk: 0.05, os: 0.05}"
  "$agent_bin" run --config "$work/fast.yaml" > "$work/fast.log" 2>&1 &
  agent=$!
  pids+=($agent)
  sleep 3
  cpu_start=$(cpu_seconds "$agent")
  wall_start=$(date +%s.%N)
  "$floor_bin" -i 0.05 -n 200 -j > "$work/floor.json"
  cpu_end=$(cpu_seconds "$agent")
  wall_end=$(date +%s.%N)
  kill -TERM "$agent"
  wait "$agent" || true
  # The agent's rounds are counted as wall time / 0.05 s: its loops pause 0.05 s
  # after each tick's work, so it did slightly fewer, and the figure errs high.
  agent_us=$(awk -v a="$cpu_start" -v b="$cpu_end" -v w0="$wall_start" -v w1="$wall_end" \
    'BEGIN { printf "%.1f", (b - a) * 1e6 / ((w1 - w0) / 0.05) }')
  echo "every collector at 0.05 s: agent CPU per round ${agent_us} us"
  sed -n 's/.*"mode":"\([a-z]*\)".*"cpu_ns_per_round":\([0-9.]*\).*/\1 \2/p' "$work/floor.json" |
    while read -r mode ns; do
      awk -v m="$mode" -v f="$ns" -v a="$agent_us" \
        'BEGIN { printf "  floor (%s): %.1f us per round; agent/floor = %.2f\n", m, f / 1e3, a / (f / 1e3) }'
    done
fi

# 4: backlog replay.
mkdir -p "$work/replay"
write_config "$work/replay.yaml" "$work/replay/buffer.sqlite" DEBUG "$url"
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
# Only the backlog's frames: a late look may also see the first live samples.
grep 'buffered=True' "$work/replay.log" | awk '
  n >= 10000 { next }
  { split($2, t, /[:,]/); s = t[1] * 3600 + t[2] * 60 + t[3] + t[4] / 1000; if (NR == 1) first = s; last = s; n += $6; frames++ }
  END { printf "backlog replay: %d samples in %d frames, %.3f s from first to last frame\n", n, frames, last - first }'
