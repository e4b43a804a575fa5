#!/usr/bin/env bash
# Every sum of the engine rounds each product before adding it; a fused multiply-add
# would change the bits. Fails when any engine object file of the given build directory
# holds a fused multiply-add instruction (any vfmadd/vfmsub/vfnmadd/vfnmsub form).
set -euo pipefail
BUILD_DIR=${1:-build/native}
objects=$(find "$BUILD_DIR/CMakeFiles/kavri_engine.dir" -name '*.o' | sort)
if [ -z "$objects" ]; then
  echo "check_no_fma: no engine objects under $BUILD_DIR" >&2
  exit 1
fi
found=0
for o in $objects; do
  hits=$(objdump -d --no-show-raw-insn "$o" | grep -E -c '\bvf(n?)m(add|sub)[0-9a-z]*' || true)
  if [ "$hits" != 0 ]; then
    echo "check_no_fma: $hits fused multiply-add instructions in $o" >&2
    found=1
  fi
done
count=$(echo "$objects" | wc -l)
[ "$found" = 0 ] && echo "check_no_fma: no fused multiply-add in $count engine objects"
exit "$found"
