# The opening and the end of a test of a shared file system, and network
# namespaces for its server and two clients; sourced by those tests
# (tests/glusterfs/run.sh, tests/moosefs/run.sh).
#
# skip REASON... ends the test with exit 77 (skipped), saying why.
# needs_fuse PACKAGES PROGRAM... skips unless the test runs as root and each
# PROGRAM (of the Debian PACKAGES) and /dev/fuse are here. scratch_test PREFIX
# makes $scratch and the empty arrays `mounts` and `namespaces`, which the test
# fills as it goes, and at its end (or on INT, TERM or HUP) undoes each mount,
# runs the test's own stop_servers if it defines one, ends what runs in each
# namespace and deletes them (end_namespaces), and removes $scratch.
#
# make_namespaces PREFIX SUBNET makes PREFIXs$$ (the server's, with a bridge
# at SUBNET.1) and PREFIXa$$ and PREFIXb$$ (the clients', at SUBNET.2 and
# SUBNET.3, each joined to the bridge by a veth pair), addresses on those
# namespaces only; it appends each to the array `namespaces` as it is made,
# for the caller's clean-up, and sets server_ns, client_a and client_b. In
# them, in_ns NAMESPACE COMMAND... runs a command whose network alone is the
# namespace's (an empty NAMESPACE: the host's).

skip() { echo "skipped: $*"; exit 77; }

needs_fuse() {  # PACKAGES PROGRAM...
  local packages=$1 program
  shift
  [ "$(id -u)" = 0 ] || skip "needs root to run servers, mount FUSE and make network namespaces"
  for program; do
    command -v "$program" >/dev/null || skip "no $program (Debian: $packages)"
  done
  [ -c /dev/fuse ] || skip "no /dev/fuse"
}

scratch_test() {  # PREFIX
  scratch=$(mktemp -d /tmp/"$1"XXXXXX)
  mounts=()
  namespaces=()
  trap end_scratch_test EXIT
  trap "exit 1" INT TERM HUP
}

end_scratch_test() {
  local m
  for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null; done
  if declare -F stop_servers >/dev/null; then stop_servers; fi
  end_namespaces
  rm -rf "$scratch"
}

# What runs in the test's namespaces (servers, FUSE clients) is its own: asked
# to end, then, after 5 s, killed; then the namespaces go.
end_namespaces() {
  local ns pid left _
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  done
  for _ in $(seq 50); do
    left=
    for ns in "${namespaces[@]}"; do [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] && left=1; done
    [ -z "$left" ] && break
    sleep 0.1
  done
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns delete "$ns" 2>/dev/null
  done
  namespaces=()
}
make_namespaces() {  # PREFIX SUBNET
  local prefix=$1 subnet=$2
  command -v ip >/dev/null && command -v nsenter >/dev/null || return 1
  server_ns=${prefix}s$$
  ip netns add $server_ns 2>/dev/null || return 1
  namespaces+=($server_ns)
  ip -n $server_ns link set lo up &&
    ip -n $server_ns link add br0 type bridge &&
    ip -n $server_ns addr add $subnet.1/24 dev br0 &&
    ip -n $server_ns link set br0 up || return 1
  local n=2 client ns
  for client in a b; do
    ns=$prefix$client$$
    ip netns add $ns || return 1
    namespaces+=($ns)
    ip -n $server_ns link add v$client type veth peer name eth0 netns $ns &&
      ip -n $server_ns link set v$client master br0 up &&
      ip -n $ns link set lo up &&
      ip -n $ns addr add $subnet.$n/24 dev eth0 &&
      ip -n $ns link set eth0 up || return 1
    n=$((n + 1))
  done
  client_a=${prefix}a$$
  client_b=${prefix}b$$
}

in_ns() {  # NAMESPACE COMMAND...
  local ns=$1
  shift
  if [ -n "$ns" ]; then nsenter --net=/run/netns/"$ns" "$@"; else "$@"; fi
}

# The bytes the client in NAMESPACE received over its link.
received_bytes() {  # NAMESPACE
  ip -n "$1" -s -o link show eth0 | awk '{ for (i = 1; i <= NF; i++) if ($i == "RX:") { print $(i + 8); exit } }'
}
