# Network namespaces for a test of a server and two clients, sourced by the
# tests of shared file systems (tests/glusterfs/run.sh, tests/moosefs/run.sh).
# make_namespaces PREFIX SUBNET makes PREFIXs$$ (the server's, with a bridge
# at SUBNET.1) and PREFIXa$$ and PREFIXb$$ (the clients', at SUBNET.2 and
# SUBNET.3, each joined to the bridge by a veth pair), addresses on those
# namespaces only; it appends each to the array `namespaces` as it is made,
# for the caller's clean-up, and sets server_ns, client_a and client_b. In
# them, in_ns NAMESPACE COMMAND... runs a command whose network alone is the
# namespace's (an empty NAMESPACE: the host's).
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
