#!/usr/bin/env bash
# scripts/setup.sh with stand-ins for dpkg-query, sudo and apt-get on PATH:
# every apt-get call waits for the package lock (bounded), and a call that
# fails, as when another apt-get keeps the lock, stops the script with a
# message naming the lock instead of building.
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat > "$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat > "$work/bin/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
# apt-get records its arguments; it fails on the call named by FAIL_ON.
cat > "$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >> "$LOG"
case "$*" in
  *"$FAIL_ON"*) echo "E: Could not get lock /var/lib/dpkg/lock-frontend" >&2; exit 100 ;;
esac
exit 0
STUB
chmod +x "$work/bin/"*
failures=0
check() {  # what, condition...
  local what=$1; shift
  if ! "$@"; then echo "FAILED: $what"; failures=$((failures + 1)); fi
}
for fail_on in update install; do
  log="$work/$fail_on.log"
  out=$(LOG="$log" FAIL_ON="$fail_on" PATH="$work/bin:$PATH" bash "$source_dir/scripts/setup.sh" "$work/build" 2>&1)
  status=$?
  check "$fail_on: exit status 1 (got $status)" test "$status" = 1
  check "$fail_on: message names the lock" grep -q "another package manager held the lock" <<< "$out"
  check "$fail_on: no build" test ! -e "$work/build"
  check "$fail_on: update waits for the lock" grep -q -- "-o DPkg::Lock::Timeout=600 update" "$log"
  if [ "$fail_on" = install ]; then
    check "install waits for the lock" grep -q -- "-o DPkg::Lock::Timeout=600 install" "$log"
  fi
done
exit $((failures > 0))
