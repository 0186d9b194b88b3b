#!/usr/bin/env bash
# Tavrin on GlusterFS: one volume with its brick in a scratch directory,
# mounted twice with FUSE on loopback. On the coherent settings, sharing
# modes and byte-range locks hold between the two mounts and a short stress
# run whose workers go through both loses and doubles nothing; on the
# default settings the programs say that locked reads may miss other hosts'
# writes, and refuse. Exit 77 (skipped), with the reason, where the server
# or FUSE cannot run. Usage: run.sh BIN_DIR
set -uo pipefail
bin=$1
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to run glusterd and mount FUSE"
for program in glusterd gluster glusterfs; do
  command -v $program >/dev/null || skip "no $program (Debian: glusterfs-server, glusterfs-client)"
done
[ -c /dev/fuse ] || skip "no /dev/fuse"

scratch=$(mktemp -d /tmp/tvgXXXXXX)
volume=tavrin$$
host=$(hostname)
mounts=()
started_glusterd=
cleanup() {
  for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null; done
  gluster --mode=script volume stop $volume force >/dev/null 2>&1
  gluster --mode=script volume delete $volume >/dev/null 2>&1
  [ -n "$started_glusterd" ] && kill "$started_glusterd" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

if ! gluster --mode=script volume list >/dev/null 2>&1; then
  glusterd -N --log-file="$scratch/glusterd.log" &
  started_glusterd=$!
  for _ in $(seq 50); do gluster --mode=script volume list >/dev/null 2>&1 && break; sleep 0.2; done
  gluster --mode=script volume list >/dev/null 2>&1 || skip "glusterd does not start here"
fi
mkdir -p "$scratch/brick" "$scratch/a" "$scratch/b" "$scratch/c"
gluster --mode=script volume create $volume "$host:$scratch/brick" force >/dev/null ||
  skip "glusterd cannot make a volume on $host"
gluster --mode=script volume start $volume >/dev/null || skip "the volume does not start"
coherent=direct-io-mode=enable,attribute-timeout=0,entry-timeout=0,negative-timeout=0
mount_volume() {  # DIR [OPTIONS]
  mount -t glusterfs ${2:+-o $2} "$host:/$volume" "$1" || skip "FUSE mounts fail here"
  mounts+=("$1")
}
failed=0
check() {  # WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}

# The default settings: said, and refused unless the sysop says go on.
mount_volume "$scratch/c"
mkdir -p "$scratch/c/BBS"
output=$(cd "$scratch/c/BBS" && DOS_DRIVES="C=$scratch/c" "$bin/tavrin-admin" init MAIN NODE1 2>&1)
check "the default settings refuse, naming what to change" \
  grep -q "may miss other hosts' writes.*direct-io-mode=enable.*client.strict-locks=on" <<<"$output"
output=$(cd "$scratch/c/BBS" && DOS_DRIVES="C=$scratch/c" TAVRIN_ACCEPT_STALE_READS=1 "$bin/tavrin-admin" init MAIN NODE1 2>&1)
check "the override goes on, and says so" grep -q "going on" <<<"$output"

# The coherent settings.
for option in performance.quick-read performance.stat-prefetch performance.open-behind \
              performance.write-behind performance.io-cache performance.read-ahead; do
  gluster --mode=script volume set $volume $option off >/dev/null
done
gluster --mode=script volume set $volume client.strict-locks on >/dev/null
mount_volume "$scratch/a" $coherent
mount_volume "$scratch/b" $coherent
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
exit $failed
