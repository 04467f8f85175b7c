#!/usr/bin/env bash
# bench/probe_cost.sh BUILD_DIR [SECONDS]
#
# What the agent and its probe process cost together: `dorvane-agent run` at
# the default intervals, every collector on, over the tests' fake NVML library
# with 8 GPUs and every health reading, against the development backend, for
# SECONDS (default 120) after a 10 s warm-up. Prints the CPU seconds per
# minute (threads' run time from schedstat) and the RSS, PSS and USS (pages
# of its own: what its end would give back) of the agent and of each of its
# children (the probe process). Run it on two builds to compare them;
# BUILD_DIR is a build with the tests (build/ after scripts/setup).
set -euo pipefail
BUILD=$(realpath "$1"); SECS=${2:-120}
agent=$BUILD/dorvane-agent; backend=$BUILD/tools/dorvane-devbackend
fake_dir=$BUILD/tests/fake_nvml
[ -e "$fake_dir/libnvidia-ml.so.1" ] || { echo "no fake NVML library in $fake_dir" >&2; exit 2; }
work=$(mktemp -d); pids=()
trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export DORVANE_DEVBACKEND_API_KEY="probe_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"

"$backend" --listen 127.0.0.1:0 --heartbeat 10 > "$work/backend.out" 2>&1 & pids+=($!)
for _ in $(seq 100); do url=$(sed -n 's/^listening on \(ws:\/\/[^ ]*\).*/\1/p' "$work/backend.out" | head -1); [ -n "$url" ] && break; sleep 0.1; done

{
  echo "record off"
  echo "reload off"
  for i in 0 1 2 3 4 5 6 7; do
    echo "gpu uuid=GPU-${i}0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9 name=NVIDIA%20H100%2080GB%20HBM3 util=87" \
      "mem_total=85520809984 mem_free=1520809984 mem_used=84000000000 temp=71 power=612345 limit=700000 fan=0" \
      "clock_graphics=1980 clock_mem=2619 ecc=0 pcie_gen=5 pcie_width=16 mem_util=41 ecc_unc_volatile=0" \
      "ecc_unc_aggregate=1 remapped_corr=2 remapped_unc=0 clock_reasons=4 link_gen=5 link_width=16 replay=3" \
      "energy=987654321098 clock_sm=1980 enforced_limit=700000 mig=0 mig_pending=0"
  done
} > "$work/nvml-script"

cat > "$work/agent.yaml" <<YAML
agent: {id: probe-cost}
authentication: {api_key: $DORVANE_DEVBACKEND_API_KEY}
server: {websocket_url: '$url'}
buffer: {path: '$work/buffer.sqlite'}
commands: {enabled: false}
logging: {level: INFO}
YAML
chmod 600 "$work/agent.yaml"
LD_LIBRARY_PATH=$fake_dir DORVANE_FAKE_NVML_SCRIPT=$work/nvml-script \
  "$agent" run --config "$work/agent.yaml" > "$work/agent.log" 2>&1 & pids+=($!); p_agent=$!

cpu() { cat /proc/$1/task/*/schedstat 2>/dev/null | awk '{ns+=$1} END {printf "%.6f", ns/1e9}'; }
mem() {
  awk '/^Rss:/{r=$2} /^Pss:/{p=$2} /^Private_(Clean|Dirty):/{u+=$2} END {printf "%.2f %.2f %.2f", r/1024, p/1024, u/1024}' \
    /proc/$1/smaps_rollup
}
children() { cat /proc/$p_agent/task/*/children 2>/dev/null | tr ' ' '\n' | grep . || true; }
sleep 10
a0=$(cpu $p_agent); declare -A c0
for c in $(children); do c0[$c]=$(cpu "$c"); done
sleep "$SECS"
kill -0 "$p_agent" 2>/dev/null || { echo "the agent died: $(tail -3 "$work/agent.log")"; exit 1; }
printf '%-22s %10s %9s %9s %9s\n' process "CPU s/min" "RSS MiB" "PSS MiB" "USS MiB"
a1=$(cpu $p_agent)
printf '%-22s %10.4f %9s %9s %9s\n' agent "$(echo "($a1-$a0)*60/$SECS" | bc -l)" $(mem $p_agent)
for c in $(children); do
  c1=$(cpu "$c")
  printf '%-22s %10.4f %9s %9s %9s\n' "probe process $c" "$(echo "($c1-${c0[$c]:-0})*60/$SECS" | bc -l)" $(mem "$c")
done
