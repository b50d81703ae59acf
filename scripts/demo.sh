#!/usr/bin/env bash
# Runs the whole stack on a demo directory of its own, in the foreground:
#   Kavel     the DMI service layer, on the example MIF files
#   dpiagent  the SNMP agent on udp:127.0.0.1:$SNMP_PORT (default 1161), DPI on loopback
#   Torbin    the DMI-to-SNMP translator, with examples/torbin.map
#   scripts/demo.sh [--fresh] BUILD_DIR
# The directory (default ${XDG_RUNTIME_DIR:-/tmp}/zel-dmi-demo, or $ZEL_DEMO_DIR)
# is kept from one run to the next: its database, installed components, set
# values and the MIF files waiting in MIFS stay. The first run (or --fresh,
# which removes what this script made before) puts the example MIF files into
# its MIFS folder and the map into agent/. The registry file, status file, logs
# and the agent's state live inside it, so nothing outside it is touched and no
# root rights are needed. Ctrl-C stops all three.
set -euo pipefail
fresh=
if [ "${1:-}" = --fresh ]; then fresh=1; shift; fi
build=${1:?usage: scripts/demo.sh [--fresh] BUILD_DIR}
build=$(cd "$build" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$build/bin
for p in Kavel dpiagent Torbin dmi; do
  [ -x "$bin/$p" ] || { echo "demo: $bin/$p is not built" >&2; exit 2; }
done

demo=${ZEL_DEMO_DIR:-${XDG_RUNTIME_DIR:-/tmp}/zel-dmi-demo}
case "$demo" in
  "$root"|"$root"/*) echo "demo: $demo lies inside the source tree; choose another ZEL_DEMO_DIR" >&2; exit 2 ;;
esac
port=${SNMP_PORT:-1161}
trap_port=$((port + 1))
mkdir -p "$demo"
if [ -n "$fresh" ]; then
  # Only what this script made before goes.
  rm -rf "$demo/MIFS" "$demo/BACKUP" "$demo/run" "$demo/agent" "$demo/dpiagent" "$demo/sldb.dmi" \
         "$demo/registry.reg" "$demo/events.log" "$demo"/*.log
fi
if [ -e "$demo/sldb.dmi" ]; then
  start_kind="kept from the last run (--fresh starts anew)"
else
  start_kind="made afresh with the example MIF files"
  mkdir -p "$demo/MIFS"
  # The examples' paths name the installed libraries; the demo uses the build's.
  for f in "$root"/examples/mifs/*.mif; do
    sed "s|\"/usr/lib/zel/ci/|\"$build/lib/|" "$f" > "$demo/MIFS/$(basename "$f")"
  done
fi
mkdir -p "$demo/MIFS" "$demo/BACKUP" "$demo/agent" "$demo/dpiagent/state"
# The status file of a run that ended is no use to this one.
rm -rf "$demo/run"
mkdir -p "$demo/run"
[ -e "$demo/agent/torbin.map" ] || cp "$root/examples/torbin.map" "$demo/agent/torbin.map"
cat > "$demo/dpiagent/dpiagent.conf" <<CONF
# The demo agent: read with "public", write with "private", from this machine only.
rocommunity public 127.0.0.1
rwcommunity private 127.0.0.1
# Traps go to a snmptrapd on udp:127.0.0.1:$trap_port, if one listens.
trap2sink udp:127.0.0.1:$trap_port public
CONF
printf 'authCommunity log public\n' > "$demo/snmptrapd.conf"

export DMIPATH=$demo
export ZEL_REGISTRY=$demo/registry.reg
export ZEL_RUNTIME_DIR=$demo/run
export ZEL_EVENTLOG=$demo/events.log
export SNMP_PORT=$port
export TORBIN_AGENT_HOST=127.0.0.1
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters]\n"DMIPATH"="%s"\n' "$demo" > "$ZEL_REGISTRY"

pids=()
stop_all() {
  trap - INT TERM EXIT
  echo
  echo "Stopping Torbin, dpiagent and Kavel..."
  # The translator first, so that it closes its connection and leaves the service cleanly.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done
  exit 0
}
trap stop_all INT TERM EXIT

cd "$demo"
"$bin/Kavel" DEBUG > "$demo/kavel.log" 2>&1 &
pids+=($!)
"$bin/dpiagent" -c "$demo/dpiagent/dpiagent.conf" --state-dir "$demo/dpiagent/state" -p "udp:127.0.0.1:$port" \
  > "$demo/dpiagent.log" 2>&1 &
pids+=($!)
# Torbin waits for Kavel and the agent itself (it retries every 30 seconds); start it once both answer.
for _ in $(seq 1 100); do
  "$bin/dmi" components > /dev/null 2>&1 && grep -q "DPI on TCP port" "$demo/dpiagent.log" && break
  sleep 0.2
done
"$bin/Torbin" > "$demo/torbin.log" 2>&1 &
pids+=($!)

name_oid=1.3.6.1.4.1.38451.5.11.1.1.1.1.8.1
ok=
for _ in $(seq 1 150); do
  if snmpget -v2c -c public -t 1 -r 0 "udp:127.0.0.1:$port" "$name_oid" 2>/dev/null | grep -q STRING; then ok=1; break; fi
  sleep 0.2
done
if [ -z "$ok" ]; then
  echo "demo: the stack did not answer an SNMP get of $name_oid; the logs:" >&2
  tail -n 20 "$demo/kavel.log" "$demo/dpiagent.log" "$demo/torbin.log" >&2
  exit 1
fi

agent=udp:127.0.0.1:$port
mibs="-m ZEL-DMI-MIB -M +$root/mibs"
cat <<TEXT
ZEL DMI agent demo: Kavel, dpiagent and Torbin are running.
  DMI directory  $demo   $start_kind
                 ($("$bin/dmi" components 2>/dev/null | tail -n +2 | wc -l) components; MIF files in BACKUP: $(cd "$demo/BACKUP" && echo *.mif))
  map file       $demo/agent/torbin.map
  logs           $demo/kavel.log  $demo/dpiagent.log  $demo/torbin.log
  SNMP agent     $agent   (communities: public read, private write)

Try from another terminal:
  snmpwalk -v2c -c public $mibs $agent 1.3.6.1.4.1.38451.5.11.1.1
  snmpget  -v2c -c public $agent $name_oid
  snmpwalk -v2c -c public $agent 1.3.6.1.4.1.38451.5.11.2
  snmpset  -v2c -c private $agent 1.3.6.1.4.1.38451.5.11.2.1.3.1.1.\$(ZEL_RUNTIME_DIR=$ZEL_RUNTIME_DIR $bin/dmi components | awk '/Installed Software/ {print \$1}') s "ops@example.org"
  snmptrapd -f -Lo -C -c $demo/snmptrapd.conf udp:127.0.0.1:$trap_port
      then, in a third terminal, install or delete a component to see its trap:
  ZEL_RUNTIME_DIR=$ZEL_RUNTIME_DIR $bin/dmi install $root/examples/component-interface/sensor.mif
  ZEL_RUNTIME_DIR=$ZEL_RUNTIME_DIR $bin/dmi components

Ctrl-C stops all three.
TEXT
wait
