#!/usr/bin/env bash
# Generates Java and C++ from every interface definition; fails on the first error.
# Usage: check-generate.sh AIDL SOURCE_DIR OUT_DIR FILE...
set -euo pipefail
aidl=$1 src=$2 out=$3
shift 3
rm -rf "$out"
mkdir -p "$out/java" "$out/cpp" "$out/include"
for f in "$@"; do
    "$aidl" --lang=java -I"$src" -o "$out/java" "$f"
    "$aidl" --lang=cpp -I"$src" -h "$out/include" -o "$out/cpp" "$f"
done
echo "aidl: $# definitions generate Java and C++"
