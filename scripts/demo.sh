#!/usr/bin/env bash
# Runs the service layer on a demo DMI directory of its own, in the foreground.
#   scripts/demo.sh BUILD_DIR
# The directory (default ${XDG_RUNTIME_DIR:-/tmp}/zel-dmi-demo, or $ZEL_DEMO_DIR)
# is made afresh: the example MIF files go into its MIFS folder, and the
# registry file, status file and event log live inside it, so nothing outside
# it is touched and no root rights are needed. Stop the service with Ctrl-C.
set -euo pipefail
build=${1:?usage: scripts/demo.sh BUILD_DIR}
build=$(cd "$build" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
kavel=$build/bin/Kavel
[ -x "$kavel" ] || { echo "demo: $kavel is not built" >&2; exit 2; }

demo=${ZEL_DEMO_DIR:-${XDG_RUNTIME_DIR:-/tmp}/zel-dmi-demo}
case "$demo" in
  "$root"|"$root"/*) echo "demo: $demo lies inside the source tree; choose another ZEL_DEMO_DIR" >&2; exit 2 ;;
esac
mkdir -p "$demo"
# A fresh start: only what this script made before goes.
rm -rf "$demo/MIFS" "$demo/BACKUP" "$demo/run" "$demo/sldb.dmi" "$demo/registry.reg" "$demo/events.log"
mkdir -p "$demo/MIFS" "$demo/BACKUP" "$demo/run"
cp "$root"/examples/mifs/*.mif "$demo/MIFS/"

export DMIPATH=$demo
export ZEL_REGISTRY=$demo/registry.reg
export ZEL_RUNTIME_DIR=$demo/run
export ZEL_EVENTLOG=$demo/events.log
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\ZEL\\FWA\\Parameters]\n"DMIPATH"="%s"\n' "$demo" > "$ZEL_REGISTRY"

dmi=$build/bin/dmi
cat <<TEXT
DMI service layer demo
  DMI directory  $demo   (MIF files: $(cd "$demo/MIFS" && echo *.mif))
  registry file  $ZEL_REGISTRY
  event log      $ZEL_EVENTLOG
  status file    $ZEL_RUNTIME_DIR/kavel.status

Query it from another terminal:
  export ZEL_RUNTIME_DIR=$ZEL_RUNTIME_DIR
  $dmi status
  $dmi components
  $dmi groups 1
  $dmi attributes 1 1
  $dmi describe 1
  $dmi db $demo          (offline dump of sldb.dmi)

Starting Kavel DEBUG (Ctrl-C stops it; the MIF files move to BACKUP as they install).
TEXT
cd "$demo"
exec "$kavel" DEBUG
