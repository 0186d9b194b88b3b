#!/usr/bin/env bash
# Tavrin on GlusterFS: one volume with its brick in a scratch directory,
# mounted twice with FUSE. The server and each client run in network
# namespaces of their own that the test makes (a bridge in the server's, a
# veth pair to each client, addresses in 10.231.0.0/24 on those namespaces
# only), so that their traffic crosses a network; the mounts, made through
# nsenter --net, are seen by every process of the host. Where namespaces
# cannot be made, both mounts go over loopback, as the output says. On the
# coherent settings, sharing
# modes and byte-range locks hold between the two mounts and a short stress
# run whose workers go through both loses and doubles nothing; on the
# default settings the programs say that locked reads may miss other hosts'
# writes, and refuse, and so they do with any one of the coherent settings
# left out, naming it alone. Exit 77 (skipped), with the reason, where the
# server or FUSE cannot run. Usage: run.sh BIN_DIR
set -uo pipefail
bin=$1
. "$(dirname "$0")/../support/namespaces.sh"
needs_fuse "glusterfs-server, glusterfs-client" glusterd gluster glusterfs
scratch_test tvg
volume=tavrin$$
host=$(hostname)
started_glusterd=
cli=(gluster --mode=script)
stop_servers() {
  "${cli[@]}" volume stop $volume force >/dev/null 2>&1
  "${cli[@]}" volume delete $volume >/dev/null 2>&1
  [ -n "$started_glusterd" ] && kill "$started_glusterd" 2>/dev/null
}

# The namespaces: the server's with the bridge, and one per client.
subnet=10.231.0
if make_namespaces tvg $subnet; then
  echo "the server at $subnet.1 and the clients at $subnet.2 and $subnet.3, each in a network namespace of its own"
  # A glusterd of the test's own in the server's namespace. With its state in
  # the usual place when no other glusterd runs, so that the programs can
  # read the volume's settings as on a server of their own host; otherwise
  # with its own state and socket, as the server of another host.
  vol_file=/etc/glusterfs/glusterd.vol
  if "${cli[@]}" volume list >/dev/null 2>&1; then
    vol_file=$scratch/glusterd.vol
    cli=(gluster --mode=script --glusterd-sock="$scratch/glusterd.socket")
  fi
  mkdir -p "$scratch/glusterd" "$scratch/run"
  cat >"$scratch/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $scratch/glusterd
    option run-directory $scratch/run
    option glusterd-sockfile $scratch/glusterd.socket
    option transport-type socket
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
  in_ns $server_ns glusterd -N -f "$vol_file" --log-file="$scratch/glusterd.log" &
  started_glusterd=$!
  host=$subnet.1
else
  echo "network namespaces cannot be made here: the server and both mounts use loopback"
  end_namespaces
  client_a=
  client_b=
  if ! "${cli[@]}" volume list >/dev/null 2>&1; then
    glusterd -N --log-file="$scratch/glusterd.log" &
    started_glusterd=$!
  fi
fi
for _ in $(seq 50); do "${cli[@]}" volume list >/dev/null 2>&1 && break; sleep 0.2; done
"${cli[@]}" volume list >/dev/null 2>&1 || skip "glusterd does not start here"
mkdir -p "$scratch/brick" "$scratch/a" "$scratch/b" "$scratch/c"
"${cli[@]}" volume create $volume "$host:$scratch/brick" force >/dev/null ||
  skip "glusterd cannot make a volume on $host"
"${cli[@]}" volume start $volume >/dev/null || skip "the volume does not start"
coherent=direct-io-mode=enable,attribute-timeout=0,entry-timeout=0,negative-timeout=0
mount_volume() {  # NAMESPACE DIR [OPTIONS]
  in_ns "$1" mount -t glusterfs ${3:+-o $3} "$host:/$volume" "$2" || skip "FUSE mounts fail here"
  mounts+=("$2")
}
failed=0
check() {  # WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}

# What init on the mount at DIR says of the file system: its line, or
# nothing when it goes on. Nothing is made before the refusal.
said_on() {  # DIR
  mkdir -p "$1/P/MAIN"
  (cd "$1" && DOS_DRIVES="C=$1" "$bin/tavrin-admin" init P/MAIN P/NODE1 2>&1 | grep "may miss other hosts' writes")
}

# The default settings: said, and refused unless the sysop says go on.
mount_volume "$client_a" "$scratch/c"
mkdir -p "$scratch/c/BBS"
output=$(cd "$scratch/c/BBS" && DOS_DRIVES="C=$scratch/c" "$bin/tavrin-admin" init MAIN NODE1 2>&1)
check "the default settings refuse, naming what to change" \
  grep -q "may miss other hosts' writes.*direct-io-mode=enable.*client.strict-locks on" <<<"$output"
output=$(cd "$scratch/c/BBS" && DOS_DRIVES="C=$scratch/c" TAVRIN_ACCEPT_STALE_READS=1 "$bin/tavrin-admin" init MAIN NODE1 2>&1)
check "the override goes on, and says so" grep -q "going on" <<<"$output"

# The coherent settings.
caches=(performance.quick-read performance.stat-prefetch performance.open-behind
  performance.write-behind performance.io-cache performance.read-ahead)
for option in "${caches[@]}"; do "${cli[@]}" volume set $volume $option off >/dev/null; done
"${cli[@]}" volume set $volume client.strict-locks on >/dev/null
mount_volume "$client_a" "$scratch/a" $coherent
mount_volume "$client_b" "$scratch/b" $coherent

# Each coherent setting left out on its own is refused, naming it alone: a
# mount without one option, then the volume with one cache turned back on
# (its client takes the new graph within a second or two; waited for, 20 s
# at most), and without strict locks.
for option in ${coherent//,/ }; do
  dir=$scratch/m${option%%=*}
  mkdir -p "$dir"
  others=$(tr ',' '\n' <<<"$coherent" | grep -vx "$option" | paste -sd,)
  mount_volume "$client_a" "$dir" "$others"
  check "a mount without $option is refused for it alone" grep -q ": mount it with -o $option)" < <(said_on "$dir")
  umount -l "$dir" && unset 'mounts[-1]'
done
changed_back() {  # OPTION VALUE COHERENT_VALUE
  "${cli[@]}" volume set $volume "$1" "$2" >/dev/null
  local said=
  for _ in $(seq 100); do
    said=$(said_on "$scratch/a")
    grep -q ": gluster volume set $volume $1 $3)" <<<"$said" && break
    sleep 0.2
  done
  check "a volume with $1 $2 is refused for it alone" grep -q ": gluster volume set $volume $1 $3)" <<<"$said"
  "${cli[@]}" volume set $volume "$1" "$3" >/dev/null
  for _ in $(seq 100); do [ -z "$(said_on "$scratch/a")" ] && break; sleep 0.2; done
}
for option in "${caches[@]}"; do changed_back $option on off; done
# A running client keeps the strict-locks it was mounted with, as its .meta
# shows: the next mount sees the change.
"${cli[@]}" volume set $volume client.strict-locks off >/dev/null
mkdir -p "$scratch/ms"
mount_volume "$client_a" "$scratch/ms" $coherent
check "a volume with client.strict-locks off is refused for it alone" \
  grep -q ": gluster volume set $volume client.strict-locks on)" < <(said_on "$scratch/ms")
umount -l "$scratch/ms" && unset 'mounts[-1]'
"${cli[@]}" volume set $volume client.strict-locks on >/dev/null
check "the coherent settings go on" test -z "$(said_on "$scratch/a")"
mkdir -p "$scratch/a/T" "$scratch/a/S"
check "sharing modes and locks hold between the mounts" \
  env TAVRIN_MOUNT_A="$scratch/a/T" TAVRIN_MOUNT_B="$scratch/b/T" \
  "$bin/platform_tests" --gtest_filter='AcrossTwoMounts.*' --gtest_brief=1
# tavrin-admin locks asks the file system for what the host's table lacks.
printf '%4096s' '' >"$scratch/b/T/NODE.DAT"
python3 -c '
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, 37, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 100, 10, 0))  # F_OFD_SETLK
print("held", flush=True)
sys.stdin.read()' "$scratch/b/T/NODE.DAT" < <(sleep 30) > "$scratch/held" &
holder=$!
for _ in $(seq 100); do grep -q held "$scratch/held" 2>/dev/null && break; sleep 0.1; done
output=$(DOS_DRIVES="C=$scratch/a" "$bin/tavrin-admin" locks "$scratch/a/T/NODE.DAT" 2>&1)
kill $holder 2>/dev/null
check "locks held through the other mount are found by asking" \
  grep -q "found by asking it.*" <<<"$output"
check "and their range is shown" grep -q "bytes 100 to 109.*write" <<<"$output"

# About 1 ms a locked transfer here: few workers, a few seconds, and pauses
# that let an index change of thousands of transfers finish.
check "a stress run through both mounts loses and doubles nothing" \
  "$bin/tavrin-stress" --workers 4 --seconds 3 --pause-ms 200 --dir "$scratch/a/S" --second-root "$scratch/b/S"
if [ -n "$client_a" ]; then
  # Each client's traffic went over its link, not over loopback.
  for ns in $client_a $client_b; do
    bytes=$(received_bytes "$ns")
    check "the client in $ns received over its link ($bytes bytes)" test "${bytes:-0}" -gt 100000
  done
fi
exit $failed
