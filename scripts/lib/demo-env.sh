# Helpers for scripts/demo: secrets, a throwaway CA, the development backend's roles, network
# namespaces. Sourced, not run. Everything started is recorded in demo_pids / demo_namespaces so
# that demo_stop_all can end it by id.

demo_pids=()
demo_namespaces=()
demo_groups=()

demo_say() { echo "demo: $*" >&2; }

# demo_secret_file NAME VALUE: a 0600 file under $demo_dir holding VALUE; prints its path.
demo_secret_file() {
  local path="$demo_dir/$1"
  (umask 077 && printf '%s\n' "$2" >"$path")
  echo "$path"
}

# demo_make_ca: a CA and a certificate for 127.0.0.1 signed by it, under $demo_dir/tls.
demo_make_ca() {
  local tls="$demo_dir/tls"
  mkdir -p "$tls"
  (
    umask 077
    cd "$tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj "/CN=Lumivane demo CA" -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/CN=127.0.0.1" -keyout backend.key -out backend.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >backend.ext
    openssl x509 -req -in backend.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile backend.ext -out backend.pem 2>/dev/null
    chmod 0644 ca.pem
  )
}

# demo_start LOGNAME COMMAND...: starts COMMAND in the background with its output in
# $demo_dir/LOGNAME.log and records its pid (COMMAND must exec into the program it names).
demo_start() {
  local log="$demo_dir/$1.log"
  shift
  "$@" >"$log" 2>&1 &
  demo_pids+=("$!")
}

# demo_wait_ready LOGNAME: waits until a devbackend says "ready" in its log; fails after 20 s.
demo_wait_ready() {
  local log="$demo_dir/$1.log" pid=${demo_pids[-1]}
  for _ in $(seq 200); do
    grep -qx ready "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  demo_say "$1 did not start:"
  cat "$log" >&2
  return 1
}

# demo_url LOGNAME ROLE: the URL a devbackend announced for ROLE ("backend", "echo", ...).
demo_url() {
  sed -n "s/^$2: \([^ ]*\).*/\1/p" "$demo_dir/$1.log" | head -n 1
}

# demo_stop_all: ends every process started here (newest first, by pid), then whatever is left
# inside the namespaces made here (wg-quick's wireguard-go), then the namespaces themselves.
demo_stop_all() {
  local pid ns i g
  for ((i = ${#demo_pids[@]} - 1; i >= 0; i--)); do
    pid=${demo_pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  for ns in "${demo_namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns delete "$ns" 2>/dev/null || true
  done
  for g in "${demo_groups[@]}"; do groupdel "$g" 2>/dev/null || true; done
  demo_pids=()
  demo_namespaces=()
  demo_groups=()
}

# demo_private_group NAME: creates a system group without members and records it for
# demo_stop_all. Only the processes given it (setpriv --groups) are in it, so a socket owned by it
# is open to them alone, not to everyone who shares the user's primary group.
demo_private_group() {
  groupadd --system "$1"
  demo_groups+=("$1")
}

# demo_netns_add NAME: creates a network namespace and records it for demo_stop_all.
demo_netns_add() {
  ip netns add "$1"
  demo_namespaces+=("$1")
  ip -n "$1" link set lo up
}

# demo_in_private_mounts NETNS RESOLVCONF COMMAND...: replaces the calling (background) shell with
# COMMAND, so the recorded pid is the program's, in
# NETNS under a mount namespace of its own with a tmpfs /run and, unless RESOLVCONF is empty, that
# file bound over /etc/resolv.conf: wireguard-go's sockets and resolvconf's changes stay in there.
demo_in_private_mounts() {
  local netns=$1 resolv=$2
  shift 2
  exec ip netns exec "$netns" unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run && { [ -z "$0" ] || mount --bind "$0" /etc/resolv.conf; } && exec "$@"' "$resolv" "$@"
}
