# Shared by the whole-process benchmarks (sourced, not run): the binaries, a
# scratch directory removed at exit with every process started here, an API
# key, the development backend and agent configurations.
BUILD_DIR=${BUILD_DIR:-build}
agent_bin=$BUILD_DIR/dorvane-agent
backend_bin=$BUILD_DIR/tools/dorvane-devbackend
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT

export DORVANE_DEVBACKEND_API_KEY="dorvane_test_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"

# $1: output file; the remaining arguments go to the backend. Sets
# backend_url. (Not run in a command substitution: the backend's pid must
# reach the clean-up list of this shell.)
start_backend() {
  local out=$1
  shift
  "$backend_bin" --listen 127.0.0.1:0 --heartbeat 10 "$@" > "$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    backend_url=$(sed -n 's/^listening on \(wss\{0,1\}:\/\/[^ ]*\).*/\1/p' "$out" | head -n 1)
    [[ -n $backend_url ]] && return
    sleep 0.1
  done
  echo "backend did not start: $(cat "$out")" >&2
  exit 1
}

# $1: file, $2: buffer path, $3: log level, $4: URL, $5: extra YAML lines.
write_config() {
  cat > "$1" <<YAML
agent: {id: bench}
authentication: {api_key: $DORVANE_DEVBACKEND_API_KEY}
server: {websocket_url: '$4'}
collectors: {gpu: false}
buffer: {path: '$2'}
logging: {level: $3}
${5:-}
YAML
  chmod 600 "$1"
}
