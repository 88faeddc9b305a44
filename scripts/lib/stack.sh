# The agent's whole stack on this machine, for scripts/demo and
# scripts/faults: a nats-server with token auth on a free loopback port, the
# cache-server stand-in (quoreld, with quorelstat and quoreltest found on
# PATH), a private token for the agent, the agent itself and the controller
# stand-in. Sourced, not run. Everything lives in one temporary directory,
# and every process started here is stopped at the end.
#
# The sourcing script sets, before it calls anything here:
#   build          the build directory
#   keep           1 to keep the temporary directory
#   fail           a function that prints why and exits non-zero
# and may set:
#   stack_tmp_name      prefix of the temporary directory (quorel-stack)
#   stack_secret_word   first word of the bus token and the admin secret (stack)
#   stack_log_lines     lines of the agent's log shown on a failure (25)
#   stack_line_wait     tenths of a second await_line waits (100)
#   stack_build_hint    what a missing binary's message suggests (build first)
#   stack_before_stop, stack_after_stop   functions the clean-up runs before
#                       the processes are stopped and after they ended
#
#   source "$root/scripts/lib/stack.sh"
#   stack_init                  # binaries, temporary directory, clean-up
#   stack_single_bus            # nats_url
#   stack_quoreld               # admin_port, http_addr
#   stack_token                 # $tmp/token
#   stack_start_agent -log info # agent_pid
#   "${corehub_cmd[@]}" --steps ping,hb

# Checks the binaries and nats-server, makes the temporary directory and
# sets the clean-up on exit.
stack_init() {
  agent_bin="$build/bin/quorel-agent"
  sim="$build/sim/bin"
  local b
  for b in "$agent_bin" "$sim/quoreld" "$sim/quorelstat" "$sim/quoreltest" "$sim/corehub"; do
    [[ -x $b ]] || fail "missing $b (${stack_build_hint:-build first})"
  done
  command -v nats-server >/dev/null || fail "nats-server is not installed (run scripts/setup)"
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/${stack_tmp_name:-quorel-stack}.XXXXXX")
  chmod 0755 "$tmp"
  pids=()
  agent_pid=""
  bus_token="${stack_secret_word:-stack}-$(stack_random 8)"
  bus_auth=(--auth "$bus_token")
  scheme=nats
  trap stack_cleanup EXIT
  trap 'exit 130' INT TERM
}

# n random bytes as hexadecimal digits.
stack_random() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

stack_cleanup() {
  local rc=$?
  if declare -F stack_before_stop >/dev/null; then stack_before_stop 2>/dev/null || true; fi
  local i p
  for (( i=${#pids[@]}-1; i>=0; i-- )); do
    kill "${pids[$i]}" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ $rc != 0 && -f $tmp/agent.log ]]; then
    echo "--- last lines of the agent's log" >&2
    tail -n "${stack_log_lines:-25}" "$tmp/agent.log" >&2 || true
  fi
  if declare -F stack_after_stop >/dev/null; then stack_after_stop || true; fi
  if [[ $keep == 1 ]]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
  exit $rc
}

# Waits until file holds a line matching pattern; prints it.
await_line() {
  local file=$1 pattern=$2 what=$3 _
  for _ in $(seq "${stack_line_wait:-100}"); do
    if [[ -f $file ]] && grep -m1 -E "$pattern" "$file"; then return 0; fi
    sleep 0.1
  done
  fail "$what did not come up (see $file)"
}

# A free loopback port (for listeners whose program cannot pick one).
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# One nats-server on loopback with the bus auth, logging to $tmp/NAME.log,
# in the background ($! and the last of pids are its process).
start_nats() {  # name [flags...]
  local name=$1; shift
  nats-server -a 127.0.0.1 "${bus_auth[@]}" -l "$tmp/$name.log" "$@" &
  pids+=($!)
}

# The one nats-server of a run on a free port; sets nats_port and nats_url.
stack_single_bus() {  # [flags...]
  start_nats nats -p -1 "$@"
  local line
  line=$(await_line "$tmp/nats.log" "Listening for client connections on" "nats-server")
  nats_port=${line##*:}
  nats_url="$scheme://127.0.0.1:$nats_port"
}

# The admin secret and the instance name of the cache-server stand-in.
stack_quoreld_setup() {
  printf '%s-admin-secret-%s\n' "${stack_secret_word:-stack}" "$(stack_random 8)" > "$tmp/secret"
  chmod 0600 "$tmp/secret"
  mkdir -p "$tmp/quoreld"
  instance="quorel-${stack_secret_word:-stack}-$$"
}

# The cache-server stand-in with its admin port (the same one again when
# admin_port is set) and its HTTP side; its output in $tmp/quoreld.out.
# Sets quoreld_pid, admin_port and http_addr.
stack_quoreld() {  # [flags...]
  [[ -f $tmp/secret ]] || stack_quoreld_setup
  : > "$tmp/quoreld.out"
  "$sim/quoreld" -T "127.0.0.1:${admin_port:-0}" -S "$tmp/secret" -n "$instance" --state-dir "$tmp/quoreld" \
    --http 127.0.0.1:0 "$@" >> "$tmp/quoreld.out" 2>&1 &
  quoreld_pid=$!
  pids+=($quoreld_pid)
  local admin http
  admin=$(await_line "$tmp/quoreld.out" "^admin: " "the quoreld stand-in")
  http=$(await_line "$tmp/quoreld.out" "^http: " "the quoreld stand-in's HTTP side")
  admin_port=${admin##*:}
  http_addr=${http#http: }
}

# The agent's private token (id 42) in $tmp/token.
stack_token() {
  "$sim/corehub" --gen-token 42 --token-out "$tmp/token" >/dev/null
  chmod 0600 "$tmp/token"
}

# The agent in the background with its base directory $base (default
# $tmp/agent), named edge1, on the bus and the cache-server stand-in; extra
# flags follow the common ones. Its output is appended to $tmp/agent.log;
# agent_pid is the process that was started (as root it re-executes itself
# as nobody, hands the admin secret over on descriptor 3 and waits for that
# child). dir is the agent's own directory, $base/edge1. stack_agent_env
# (an array of NAME=value) is added to the agent's environment, and
# stack_path_front goes before the stand-ins on its PATH. With
# stack_as_nobody=1 a root caller starts the agent as nobody itself (the
# secret then readable by nobody), so that agent_pid is the agent.
stack_start_agent() {  # [flags...]
  base="${base:-$tmp/agent}"
  dir="$base/edge1"
  mkdir -p "$base"
  local run_as=() start_as=()
  if [[ $(id -u) == 0 ]]; then
    chown nobody:nogroup "$base"
    [[ -d $dir ]] && chown -R nobody:nogroup "$dir"
    if [[ ${stack_as_nobody:-0} == 1 ]]; then
      chown nobody:nogroup "$tmp/secret"
      start_as=(setpriv --reuid=nobody --regid=nogroup --init-groups)
    else
      run_as=(-user nobody -group nogroup)
    fi
  fi
  PATH="${stack_path_front:+$stack_path_front:}$sim:$PATH" QUORELSTAT_SIM_STATE_DIR="$tmp/quoreld" \
  QUOREL_CONTROLLER_PRIVATE_TOKEN="$(cat "$tmp/token")" QUOREL_CONTROLLER_NATS_TOKEN="$bus_token" \
    "${start_as[@]}" env "${stack_agent_env[@]}" "$agent_bin" "${run_as[@]}" \
      -nats-server "$nats_url" \
      -quorel-admin-host 127.0.0.1 -quorel-admin-port "$admin_port" -quorel-secret "$tmp/secret" \
      -quorel-name "$instance" -base-dir "$base" -agent-name edge1 "$@" >> "$tmp/agent.log" 2>&1 &
  agent_pid=$!
}

# The controller stand-in's command line towards the agent edge1, with the
# bus auth and the private token; extra flags follow. Sets corehub_cmd.
stack_corehub_cmd() {  # [flags...]
  corehub_cmd=("$sim/corehub" --nats "$nats_url" "$@" --agent-name edge1 --private-token-file "$tmp/token")
}
