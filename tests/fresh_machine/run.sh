#!/usr/bin/env bash
# The README's first command on a new machine: a minimal Debian root made by
# mmdebstrap holding only the build tools a new machine of the project's kind
# ships, the source tree copied in, and `cmake --workflow --preset demo` run
# there as root, as a newcomer would. It passes when the demo ends with the new
# level (SecurityLevel: 50); every missing package must be installed by the
# command itself. Usage: tests/fresh_machine/run.sh [WORKDIR]; needs root.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d /tmp/tavrin-fresh.XXXXXX)}
root=$work/root
mkdir -p "$work"

if [ "$(id -u)" -ne 0 ] || ! command -v mmdebstrap >/dev/null; then
  echo "fresh machine: skipped (needs root and mmdebstrap)" >&2
  exit 77
fi

# What a new machine of the project's kind has for building C++, and nothing
# more: no JSON headers, no Wine, no servers.
shipped=g++,make,cmake,ninja-build,pkgconf,python3,libgtest-dev,libgmock-dev,libbenchmark-dev,libncurses-dev,tmux,man-db,valgrind,ca-certificates

mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
started=$(date +%s)
# The host's own package sources and apt settings, so that the root reaches
# the same registry the host does.
aptopts=()
for conf in /etc/apt/apt.conf.d/*; do
  [ -f "$conf" ] && aptopts+=(--aptopt="$conf")
done
sources=()
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$list" ] && sources+=("$list")
done
mmdebstrap --quiet --variant=apt --include="$shipped" "${aptopts[@]}" "$suite" "$root" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 ||
  { cat "$work/mmdebstrap.log" >&2; echo "fresh machine: mmdebstrap failed" >&2; exit 1; }
echo "fresh machine: root made in $(($(date +%s) - started)) s" >&2

mkdir -p "$root/src/tavrin"
# The committed tree only, as a clone has it.
git -C "$source_dir" ls-files -z | (cd "$source_dir" && xargs -0 cp --parents -t "$root/src/tavrin")
cp /etc/resolv.conf "$root/etc/resolv.conf"
for fs in proc sys dev; do
  mount --rbind "/$fs" "$root/$fs"
  mounted+=("$root/$fs")
done

demo_started=$(date +%s)
if ! chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    bash -c 'cd /src/tavrin && cmake --workflow --preset demo' >"$work/demo.log" 2>&1; then
  tail -n 40 "$work/demo.log" >&2
  echo "fresh machine: the README's first command failed" >&2
  exit 1
fi
if ! tail -n 20 "$work/demo.log" | grep -q 'SecurityLevel: 50'; then
  tail -n 40 "$work/demo.log" >&2
  echo "fresh machine: the demo did not end with SecurityLevel: 50" >&2
  exit 1
fi
grep -h "Installing the Debian packages" "$work/demo.log" >&2 || true
echo "fresh machine: the demo ended with SecurityLevel: 50 after $(($(date +%s) - demo_started)) s" \
  "($(($(date +%s) - started)) s in all)" >&2
