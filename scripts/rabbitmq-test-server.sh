#!/usr/bin/env bash
# A private RabbitMQ node with its AMQP 1.0 plugin, for the MES tests and
# the MES bench, started once per ctest run (a CTest fixture) or by a test
# that takes its broker away:
#   scripts/rabbitmq-test-server.sh start DIR [QUEUE[=KEY]...]
#   scripts/rabbitmq-test-server.sh stop DIR      the node ends and DIR goes
#   scripts/rabbitmq-test-server.sh halt DIR      the node ends, its queues stay
#   scripts/rabbitmq-test-server.sh resume DIR    and starts again on its ports
#   scripts/rabbitmq-test-server.sh ctl DIR ARGS  rabbitmqctl against it
# `start` declares each QUEUE durable, bound to amq.topic with the routing
# key KEY when one is given, and writes into DIR:
#   state        "ready", or "none: REASON" when this machine has no
#                RabbitMQ (the tests then skip with the reason; under
#                CI=true that is a failure)
#   port         the AMQP port on 127.0.0.1; tls-port the AMQPS one, whose
#                certificate (for localhost) ca.pem signs
#   credentials  a user of the node and its password, a line each (guest
#                works too, from this machine)
# Everything of the node is in DIR: its files, its Erlang cookie (HOME)
# and its own epmd on a port of its own, so it never meets the system's
# node, cookie or epmd. It runs as the rabbitmq user from
# /usr/lib/rabbitmq/bin, since the /usr/sbin wrappers take the system's
# cookie and folders. rabbitmqctl needs a whole Erlang VM per call, tens
# of seconds on a loaded machine: the node is seen ready by an AMQP 1.0
# attach to its first queue instead, stopped with SIGTERM, and its
# queues and users come from a definitions file it reads as it boots.
# Keep /usr/sbin/policy-rc.d exiting 101 when installing rabbitmq-server,
# so that the package does not start the system's node.
set -uo pipefail
what=${1:-} dir=${2:-}
if [ -z "$what" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|halt|resume|ctl DIR [ARGS]" >&2
  exit 2
fi
bin=/usr/lib/rabbitmq/bin
# How long a node may take to come up on a loaded machine, and to go.
start_within=${QB_RABBITMQ_START_SECONDS:-150}
stop_within=20

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The node's environment: every path in DIR, ports from DIR/ports.
node_env() {
  local amqp epmd dist tls
  read -r amqp epmd dist tls <"$dir/ports"
  env_args=(
    HOME="$dir/home"
    RABBITMQ_NODENAME="qbtest@localhost"
    RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    RABBITMQ_NODE_PORT="$amqp"
    RABBITMQ_DIST_PORT="$dist"
    ERL_EPMD_PORT="$epmd"
    ERL_EPMD_ADDRESS=127.0.0.1
    RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
    RABBITMQ_CONFIG_FILE="$dir/rabbitmq"
    RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config"
    RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
    RABBITMQ_MNESIA_BASE="$dir/mnesia"
    RABBITMQ_LOG_BASE="$dir/log"
    RABBITMQ_LOGS="$dir/log/node.log"
    RABBITMQ_PID_FILE="$dir/node.pid"
    RABBITMQ_FEATURE_FLAGS_FILE="$dir/feature_flags"
    RABBITMQ_PLUGINS_EXPAND_DIR="$dir/plugins-expand"
  )
}

as_node() {
  node_env
  (cd "$dir" && setpriv --reuid=rabbitmq --regid=rabbitmq --clear-groups -- env -i PATH=/usr/bin:/bin "${env_args[@]}" "$@")
}

# Ready once an AMQP 1.0 receiver attaches to the first declared queue:
# the listener, the plugin and the definitions are all there then.
probe() {
  /usr/bin/python3 - "$(cat "$dir/port")" "$(head -n 1 "$dir/queues")" <<'EOF'
import sys
from proton.handlers import MessagingHandler
from proton.reactor import Container

class Probe(MessagingHandler):
    ok = False
    def on_start(self, event):
        conn = event.container.connect("amqp://127.0.0.1:%s" % sys.argv[1], user="guest", password="guest",
                                       allow_insecure_mechs=True, reconnect=False)
        event.container.create_receiver(conn, "/amq/queue/" + sys.argv[2])
        event.container.schedule(5, self)
    def on_link_opened(self, event):
        self.ok = event.link.remote_source.address is not None
        event.connection.close()
    def on_timer_task(self, event):
        event.container.stop()
    def on_transport_error(self, event):
        event.connection.close()

probe = Probe()
Container(probe).run()
sys.exit(0 if probe.ok else 1)
EOF
}

# The node, detached; waits until it takes AMQP 1.0 links.
launch() {
  rm -f "$dir/node.pid"
  as_node setsid "$bin/rabbitmq-server" >>"$dir/log/console.log" 2>&1 </dev/null &
  local launched=$! deadline=$((SECONDS + start_within))
  while [ $SECONDS -lt $deadline ]; do
    if probe 2>/dev/null; then
      return 0
    fi
    if ! kill -0 "$launched" 2>/dev/null && [ ! -s "$dir/node.pid" ]; then
      echo "the node ended as it started"
      return 1
    fi
    sleep 1
  done
  echo "the node was not ready within $start_within s"
  return 1
}

# Ends the node: SIGTERM, which it takes as a clean stop, and SIGKILL
# after stop_within seconds.
halt() {
  [ -f "$dir/ports" ] || return 0
  local pid
  pid=$(cat "$dir/node.pid" 2>/dev/null)
  [ -n "$pid" ] || pid=$(pgrep -u rabbitmq -f -- "-mnesia dir \"$dir/mnesia" | head -n 1)
  if [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; then
    local deadline=$((SECONDS + stop_within))
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
      sleep 0.2
    done
    kill -KILL "$pid" 2>/dev/null
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
  rm -f "$dir/node.pid"
  return 0
}

stop() {
  halt
  if [ -f "$dir/ports" ]; then
    # The node's own epmd, started for it.
    ERL_EPMD_PORT=$(awk '{print $2}' "$dir/ports") timeout 10 epmd -kill >/dev/null 2>&1
  fi
  rm -rf "$dir"
}

# A password hash as RabbitMQ keeps it: salted SHA-256, base64.
password_hash() {
  /usr/bin/python3 -c 'import base64, hashlib, os, sys
salt = os.urandom(4)
print(base64.b64encode(salt + hashlib.sha256(salt + sys.argv[1].encode()).digest()).decode())' "$1"
}

# A CA and a certificate for localhost it signs, for the TLS listener.
make_certificates() {
  local tls=$dir/tls
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quillbench-test-ca \
    -keyout "$tls/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1 &&
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$tls/server.key" -out "$tls/server.csr" \
      >/dev/null 2>&1 &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$tls/ext" &&
    openssl x509 -req -in "$tls/server.csr" -CA "$dir/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
      -extfile "$tls/ext" -out "$tls/server.pem" >/dev/null 2>&1
}

case $what in
stop)
  stop
  ;;
halt)
  halt
  ;;
resume)
  launch || { tail -n 40 "$dir/log/console.log"; exit 1; }
  ;;
ctl)
  shift 2
  node_env
  (cd "$dir" && setpriv --reuid=rabbitmq --regid=rabbitmq --clear-groups -- env -i PATH=/usr/bin:/bin "${env_args[@]}" \
    "$bin/rabbitmqctl" -n qbtest@localhost "$@")
  ;;
start)
  stop
  mkdir -p "$dir" || exit 1
  if [ ! -x "$bin/rabbitmq-server" ] || ! getent passwd rabbitmq >/dev/null ||
    ! /usr/bin/python3 -c 'import proton' 2>/dev/null; then
    reason="no RabbitMQ or Qpid Proton for Python on this machine (scripts/install-deps.sh installs rabbitmq-server and python3-qpid-proton)"
    echo "none: $reason" >"$dir/state"
    echo "$reason"
    [ "${CI:-}" = true ] && exit 1
    exit 0
  fi
  shift 2
  queues=("$@")
  [ ${#queues[@]} -gt 0 ] || queues=(quillbench.probe)
  mkdir -p "$dir/home" "$dir/log" "$dir/mnesia" "$dir/plugins-expand"
  echo "$(free_port) $(free_port) $(free_port) $(free_port)" >"$dir/ports"
  read -r amqp_port _ _ tls_port <"$dir/ports"
  head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/home/.erlang.cookie"
  chmod 0400 "$dir/home/.erlang.cookie"
  : >"$dir/rabbitmq-env.conf"
  echo "[rabbitmq_amqp1_0]." >"$dir/enabled_plugins"
  echo "[]." >"$dir/advanced.config"
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  printf 'quillbench\n%s\n' "$password" >"$dir/credentials"
  # Definitions the node loads as it boots: guest (kept to loopback, as
  # RabbitMQ has it), a user of our own, and the durable queues.
  {
    printf '{"vhosts": [{"name": "/"}],\n "users": ['
    printf '{"name": "guest", "password_hash": "%s", "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": ""},' \
      "$(password_hash guest)"
    printf '{"name": "quillbench", "password_hash": "%s", "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": ""}],\n' \
      "$(password_hash "$password")"
    printf ' "permissions": ['
    printf '{"user": "%s", "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"},' guest
    printf '{"user": "%s", "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"}],\n' quillbench
    printf ' "queues": ['
    sep=
    for q in "${queues[@]}"; do
      printf '%s{"name": "%s", "vhost": "/", "durable": true, "auto_delete": false, "arguments": {}}' "$sep" "${q%%=*}"
      sep=,
    done
    printf '],\n "bindings": ['
    sep=
    for q in "${queues[@]}"; do
      [ "$q" = "${q#*=}" ] && continue
      printf '%s{"source": "amq.topic", "vhost": "/", "destination": "%s", "destination_type": "queue", "routing_key": "%s", "arguments": {}}' \
        "$sep" "${q%%=*}" "${q#*=}"
      sep=,
    done
    printf ']}\n'
  } >"$dir/definitions.json"
  printf '%s\n' "${queues[@]%%=*}" >"$dir/queues"
  cat >"$dir/rabbitmq.conf" <<EOF
listeners.tcp.1 = 127.0.0.1:$amqp_port
loopback_users.guest = true
load_definitions = $dir/definitions.json
log.console = false
log.file.level = warning
EOF
  if make_certificates; then
    cat >>"$dir/rabbitmq.conf" <<EOF
listeners.ssl.1 = 127.0.0.1:$tls_port
ssl_options.cacertfile = $dir/ca.pem
ssl_options.certfile = $dir/tls/server.pem
ssl_options.keyfile = $dir/tls/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
EOF
    echo "$tls_port" >"$dir/tls-port"
  fi
  echo "$amqp_port" >"$dir/port"
  chown -R rabbitmq:rabbitmq "$dir"
  chmod 0755 "$dir"
  chmod 0644 "$dir/credentials" "$dir/port"
  if ! launch; then
    tail -n 40 "$dir/log/console.log" "$dir/log/node.log" 2>/dev/null
    echo "none: the node did not start (see above)" >"$dir/state"
    exit 1
  fi
  echo ready >"$dir/state"
  echo "RabbitMQ for the tests: amqp://127.0.0.1:$amqp_port (amqps on $tls_port), in $dir"
  ;;
*)
  echo "usage: $0 start|stop|halt|resume|ctl DIR [ARGS]" >&2
  exit 2
  ;;
esac
