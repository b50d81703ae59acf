#!/usr/bin/env bash
# The demo keeps its directory from one run to the next and starts anew only
# with --fresh: a set value and an installed component survive a restart, and
# the banner says which start it was.
#   demo_test.sh SOURCE_DIR BUILD_DIR
# Runs in a network namespace of its own (loopback only), so the demo's fixed
# SNMP port and the service's endpoint names meet nothing else on the machine.
set -euo pipefail
src=$1
build=$2
if [ -z "${DEMO_TEST_INSIDE:-}" ]; then
  ns=(unshare -n)
  "${ns[@]}" true 2>/dev/null || ns=(unshare -rn)
  "${ns[@]}" true 2>/dev/null || { echo "no network namespace available; skipped"; exit 77; }
  exec env DEMO_TEST_INSIDE=1 "${ns[@]}" "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /tmp/zel-demo-test-XXXXXX)
demo_pid=
cleanup() {
  if [ -n "$demo_pid" ]; then kill -TERM "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export ZEL_DEMO_DIR=$work/demo ZEL_RUNTIME_DIR=$work/demo/run SNMP_PORT=1161
dmi=$build/bin/dmi
fail() { echo "FAIL: $*" >&2; for f in "$work"/banner.* "$ZEL_DEMO_DIR"/kavel.log; do echo "== $f" >&2; cat "$f" >&2 || true; done; exit 1; }

# Starts the demo and waits for its banner; $1 names the run.
start_demo() {
  local tag=$1
  shift
  "$src/scripts/demo.sh" "$@" "$build" > "$work/banner.$tag" 2>&1 &
  demo_pid=$!
  for _ in $(seq 1 600); do
    grep -q "are running" "$work/banner.$tag" && return 0
    kill -0 "$demo_pid" 2>/dev/null || fail "demo ($tag) ended before it served"
    sleep 0.1
  done
  fail "demo ($tag) did not print its banner"
}
stop_demo() {
  kill -TERM "$demo_pid"
  wait "$demo_pid" || true
  demo_pid=
}
software() { "$dmi" components | awk '/Installed Software/ {print $1}'; }

start_demo first
grep -q "made afresh" "$work/banner.first" || fail "the first run does not say it started afresh"
# Every example answers, its instrumented values included.
id_of() { "$dmi" components | awk -v n="$1" 'index($0, n) {print $1; exit}'; }
disks=$(id_of "Disk Subsystem"); net=$(id_of "Ethernet Adapter"); printer=$(id_of "Laser Printer")
[ -n "$disks" ] && [ -n "$net" ] && [ -n "$printer" ] || fail "an example component is missing"
rows=$("$dmi" rows "$disks" 2) || fail "dmi rows of the disk table: $rows"
[ "$(grep -c '^row' <<< "$rows")" = 3 ] || fail "the disk table has not 3 rows: $rows"
grep -q "1 Integer = 2$" <<< "$rows" || fail "the instrumented disk row is missing: $rows"
for get in "$net 2 1" "$net 2 2" "$printer 2 2" "$printer 4 1" "$printer 4 2" "$(id_of "Installed Software") 3 1"; do
  # shellcheck disable=SC2086
  out=$("$dmi" get $get 2>&1) || fail "dmi get $get: $out"
done
for c in $("$dmi" components | awk 'NR > 1 {print $1}'); do
  for g in $("$dmi" groups "$c" | awk 'NR > 1 {print $1}'); do
    out=$("$dmi" rows "$c" "$g" 2>&1) || fail "dmi rows $c $g: $out"
  done
done

comp=$(software)
[ -n "$comp" ] || fail "no Installed Software component"
"$dmi" set "$comp" 3 1 "kept@example.org" || fail "set"
"$dmi" install --text "$src/examples/component-interface/sensor.mif" > /dev/null 2>&1 || fail "install"
before=$("$dmi" components)
stop_demo

start_demo second
grep -q "kept from the last run" "$work/banner.second" || fail "the second run does not say it kept the data"
[ "$("$dmi" components)" = "$before" ] || fail "components changed across a restart"
[ "$("$dmi" get "$(software)" 3 1)" = "kept@example.org" ] || fail "the set value was lost"
stop_demo

start_demo fresh --fresh
grep -q "made afresh" "$work/banner.fresh" || fail "--fresh does not say it started afresh"
"$dmi" components | grep -q "Example Sensor" && fail "--fresh kept the installed sensor"
stop_demo
echo "demo keeps its data; --fresh starts anew"
