#!/usr/bin/env bash
# Proves that the daemon's own sources use only the platform's API: each one compiles,
# syntax only, against the platform's published headers from Debian's packages
# (android-platform-frameworks-native-headers, android-libutils-dev, android-liblog-dev,
# android-libcutils-dev) and the chip library's header, without the host layer.
#
# Those headers forget some standard includes that bionic's headers pull in; they are
# forced here with -include, never added to the daemon. The one bionic header that
# <cutils/properties.h> needs comes from shim/.
# Usage: check.sh SOURCE_DIR
set -euo pipefail
src=$1
here=$(cd "$(dirname "$0")" && pwd)
cxx=${CXX_FOR_CHECK:-clang++}
platform=/usr/include/android
for h in binder/Parcel.h utils/RefBase.h log/log.h cutils/properties.h; do
    [ -f "$platform/$h" ] || { echo "missing $platform/$h: run ./qvhw setup"; exit 1; }
done
mapfile -t files < <(cd "$src" && find daemon binder hardwareinfo rgbleds shell radiokey zigbee \
    -name '*.cpp' -not -path '*/tests/*' | sort)
[ ${#files[@]} -gt 0 ] || { echo "no daemon sources found under $src"; exit 1; }
failed=0
for f in "${files[@]}"; do
    if ! "$cxx" -std=c++17 -fsyntax-only -w \
            -include memory -include string -include vector -include limits \
            -I"$src" -I"$src/libradiokey/include" -I"$platform" -I"$here/shim" \
            "$src/$f"; then
        echo "portability: $f does not build against the platform's headers"
        failed=1
    fi
done
[ $failed = 0 ] && echo "portability: ${#files[@]} daemon sources build against the platform's headers"
exit $failed
