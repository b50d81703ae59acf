#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job on embedded defaults.
#   scripts/run.sh [--fresh]   (--fresh: the demo directory starts anew, see scripts/demo.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build=${ZEL_BUILD:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "${JOBS:-$(nproc)}"
if [ -x "$build/bin/Kavel" ]; then
  exec "$root/scripts/demo.sh" "$@" "$build"
fi
echo "The service layer (Kavel) is not built yet. What exists so far:"
ls -1 "$build/bin" 2>/dev/null | sed 's/^/  build\/bin\//' || true
echo "Libraries and their tests are in $build; run ./scripts/test.sh to test them."
