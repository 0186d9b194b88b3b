#!/usr/bin/env bash
# Tavrin on MooseFS: a master and a chunkserver in a network namespace of
# the test's own, with a bridge, and two mfsmount clients, each in a
# namespace of its own joined to the bridge by a veth pair (addresses in
# 10.232.0.0/24 on those namespaces only), so that every request crosses a
# network as between hosts; the mounts, made through nsenter --net, are seen
# by every process of the host. MooseFS is not known to keep locked reads
# coherent between its clients (with its default caches, 30 to 80 of 4,000
# locked increments were lost), so the programs say what it is in one line
# and stop before changing anything, unless TAVRIN_ACCEPT_STALE_READS=1; a
# short stress run through both mounts then shows what the refusal keeps
# from happening (reported, not required: the loss is by chance). Exit 77
# (skipped), with the reason, where MooseFS, FUSE or namespaces cannot run.
# Usage: run.sh BIN_DIR
set -uo pipefail
bin=$1
. "$(dirname "$0")/../support/namespaces.sh"
needs_fuse "moosefs-master, moosefs-chunkserver, moosefs-client" mfsmaster mfschunkserver mfsmount
command -v ip >/dev/null && command -v nsenter >/dev/null || skip "no ip or nsenter to make network namespaces"
[ -f /var/lib/mfs/metadata.mfs.empty ] || skip "no /var/lib/mfs/metadata.mfs.empty (moosefs-master)"
scratch_test tvm

subnet=10.232.0
make_namespaces tvm $subnet || skip "network namespaces cannot be made here"
echo "the master and chunkserver at $subnet.1, the clients at $subnet.2 and $subnet.3, each in a network namespace of its own"

mkdir -p "$scratch/master" "$scratch/cs" "$scratch/chunks" "$scratch/a" "$scratch/b"
cp /var/lib/mfs/metadata.mfs.empty "$scratch/master/metadata.mfs"
cat >"$scratch/mfsmaster.cfg" <<END
WORKING_USER = root
WORKING_GROUP = root
DATA_PATH = $scratch/master
EXPORTS_FILENAME = $scratch/mfsexports.cfg
TOPOLOGY_FILENAME = $scratch/mfstopology.cfg
MATOML_LISTEN_HOST = $subnet.1
MATOCS_LISTEN_HOST = $subnet.1
MATOCL_LISTEN_HOST = $subnet.1
END
echo "* / rw,alldirs,maproot=0" >"$scratch/mfsexports.cfg"
: >"$scratch/mfstopology.cfg"
cat >"$scratch/mfschunkserver.cfg" <<END
WORKING_USER = root
WORKING_GROUP = root
DATA_PATH = $scratch/cs
HDD_CONF_FILENAME = $scratch/mfshdd.cfg
MASTER_HOST = $subnet.1
BIND_HOST = $subnet.1
CSSERV_LISTEN_HOST = $subnet.1
HDD_LEAVE_SPACE_DEFAULT = 64MiB
END
echo "$scratch/chunks" >"$scratch/mfshdd.cfg"
in_ns $server_ns mfsmaster -c "$scratch/mfsmaster.cfg" start >"$scratch/master.log" 2>&1 ||
  skip "mfsmaster does not start here: $(tail -1 "$scratch/master.log")"
in_ns $server_ns mfschunkserver -c "$scratch/mfschunkserver.cfg" start >"$scratch/cs.log" 2>&1 ||
  skip "mfschunkserver does not start here: $(tail -1 "$scratch/cs.log")"
mount_mfs() {  # NAMESPACE DIR
  in_ns "$1" mfsmount "$2" -H $subnet.1 >>"$scratch/mount.log" 2>&1 || skip "mfsmount fails here: $(tail -1 "$scratch/mount.log")"
  mounts+=("$2")
}
mount_mfs $client_a "$scratch/a"
mount_mfs $client_b "$scratch/b"
# The chunkserver registers with the master in its own time: a file written
# and read back through the other mount says it has (20 s at most).
for _ in $(seq 100); do
  echo ready >"$scratch/a/ready" 2>/dev/null && [ "$(cat "$scratch/b/ready" 2>/dev/null)" = ready ] && break
  sleep 0.2
done
[ "$(cat "$scratch/b/ready" 2>/dev/null)" = ready ] || skip "the chunkserver did not come up"

failed=0
check() {  # WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}

mkdir -p "$scratch/a/BBS"
output=$(cd "$scratch/a/BBS" && DOS_DRIVES="C=$scratch/a" "$bin/tavrin-admin" init MAIN NODE1 2>&1)
check "MooseFS is refused in one line that says what it is" \
  grep -qF "locked reads on C:\\BBS may miss other hosts' writes (fuse mfs#$subnet.1:9421 at $scratch/a is not known to keep them coherent)" <<<"$output"
check "and nothing was made" test ! -e "$scratch/a/BBS/MAIN"
output=$(cd "$scratch/a/BBS" && DOS_DRIVES="C=$scratch/a" TAVRIN_ACCEPT_STALE_READS=1 "$bin/tavrin-admin" init MAIN NODE1 2>&1)
check "the override goes on, and says so" grep -q "going on, as TAVRIN_ACCEPT_STALE_READS=1 says" <<<"$output"

# What the refusal prevents: a stress run through both mounts, accepted.
mkdir -p "$scratch/a/S"
stress=$(TAVRIN_ACCEPT_STALE_READS=1 "$bin/tavrin-stress" --workers 4 --seconds 3 --pause-ms 200 \
  --dir "$scratch/a/S" --second-root "$scratch/b/S" 2>&1 | grep -v "may miss other hosts' writes" | tail -3)
echo "with the refusal overridden, a stress run through both mounts: $stress"
for ns in $client_a $client_b; do
  bytes=$(received_bytes "$ns")
  check "the client in $ns received over its link ($bytes bytes)" test "${bytes:-0}" -gt 10000
done
exit $failed
