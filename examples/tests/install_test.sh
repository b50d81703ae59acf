#!/usr/bin/env bash
# cmake --install puts the programs, the library, the headers, the units, the
# manual pages and the examples at their FHS places (staged under DESTDIR).
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
stage=$(mktemp -d /tmp/zel-install-test-XXXXXX)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr > "$stage.log" 2>&1 || { cat "$stage.log" >&2; rm -f "$stage.log"; exit 1; }
rm -f "$stage.log"
missing=0
for f in usr/bin/Kavel usr/bin/Torbin usr/bin/dmi usr/include/lumora.h usr/include/dmi_ci.h \
         usr/share/man/man1/dmi.1 usr/share/man/man8/Kavel.8 usr/lib/zel/ci/libdiskinfo.so \
         usr/lib/zel/ci/libnetstat.so usr/lib/zel/ci/libprtmon.so usr/lib/zel/ci/libzel_sysinfo_ci.so \
         usr/share/zel/mifs/disks.mif usr/share/zel/mifs/sysinfo.mif usr/lib/systemd/system/Kavel.service; do
  [ -e "$stage/$f" ] || { echo "not installed: /$f" >&2; missing=1; }
done
# The library directory is the platform's (lib, or lib/x86_64-linux-gnu on Debian).
[ -n "$(find "$stage/usr/lib" -name 'liblumora.so*' -print -quit)" ] || { echo "not installed: liblumora.so" >&2; missing=1; }
exit $missing
