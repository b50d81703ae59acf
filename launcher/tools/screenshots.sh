#!/usr/bin/env bash
# Takes the launcher's screenshots under an Xvfb of its own:
#   launcher/tools/screenshots.sh [BUILD_DIR] [OUTDIR]
# BUILD_DIR defaults to build, OUTDIR to docs/images.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
out=${2:-$root/docs/images}
cmake --build "$build" --target launcher_screenshots >/dev/null
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fifo" 2>/dev/null &
xpid=$!
trap 'kill $xpid 2>/dev/null; wait $xpid 2>/dev/null; rm -f "$fifo"' EXIT
read -r -t 20 display <"$fifo"
runtime=$(mktemp -d)
chmod 700 "$runtime"
DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime" "$build/bin/launcher_screenshots" "$out"
rm -rf "$runtime"
