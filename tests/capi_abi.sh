#!/usr/bin/env bash
# The shared library's ABI against the baseline committed with it
# (capi/abi/libsunras.so.1.abi, made by abidw): any change to what the
# baseline holds - a function gone, a struct's field removed, moved or
# changed, a function's type changed - fails; functions added pass, and so
# do fields added at the end of the API's structs
# (capi/abi/suppressions.abignore). After adding functions or fields, make
# the baseline again, so that they are kept too:
#   abidw --headers-dir include/sunras --no-corpus-path --drop-undefined-syms \
#     build/capi/libsunras.so.1 > capi/abi/libsunras.so.1.abi
#   capi_abi.sh LIBRARY SOURCE_DIR
set -uo pipefail
lib=$1
src=$2
if ! command -v abidiff > /dev/null 2>&1; then
  [ -n "${CI:-}" ] && { echo "abidiff is missing (abigail-tools)" >&2; exit 1; }
  echo "abidiff is not installed (abigail-tools): skipped"; exit 77
fi
# The baseline is the x86-64 build's; other machines' libraries have other
# sizes and are not compared with it.
if ! readelf -h "$lib" | grep -q 'Machine:.*X86-64'; then
  echo "not an x86-64 library: the baseline is the x86-64 build's: skipped"; exit 77
fi
suppressions=$src/capi/abi/suppressions.abignore
# abidiff's rule for fields added at the end looks at where a field was
# inserted, not at what moved because of it; so the report without the
# suppressions must also hold no field moved, removed or changed.
compare() {  # compare BASELINE LIBRARY HEADERS: abidiff's status, or 4 for a field moved or changed
  local status
  abidiff --no-added-syms --suppressions "$suppressions" --headers-dir2 "$3" "$1" "$2"
  status=$?
  (( status != 0 )) && return $status
  local report
  report=$(abidiff --no-added-syms --headers-dir2 "$3" "$1" "$2")
  if grep -E "offset changed|deletion|data member change|type name changed|return type changed" <<< "$report"; then
    return 4
  fi
  return 0
}

# The rule itself, on a small library of one struct: a field added at the
# end passes, one inserted before it fails.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
variant() {  # variant NAME FIELDS: a library whose struct has these fields
  mkdir -p "$work/$1"
  printf '#include <stddef.h>\ntypedef struct sunras_probe { size_t struct_size; %s } sunras_probe;\nint sunras_probe_size(const sunras_probe *p);\n' "$2" > "$work/$1/probe.h"
  printf '#include "probe.h"\nint sunras_probe_size(const sunras_probe *p) { return (int)p->struct_size; }\n' > "$work/$1/probe.c"
  cc -g -shared -fPIC -o "$work/$1/libprobe.so" "$work/$1/probe.c" || exit 1
}
variant base 'int width; int height;'
variant grown 'int width; int height; long added;'
variant moved 'int width; long added; int height;'
variant changed 'int width; long height;'
abidw --headers-dir "$work/base" --no-corpus-path "$work/base/libprobe.so" > "$work/base.abi" || exit 1
compare "$work/base.abi" "$work/grown/libprobe.so" "$work/grown" > "$work/grown.txt" ||
  { cat "$work/grown.txt"; echo "FAIL: a field added at a struct's end is reported" >&2; exit 1; }
for v in moved changed; do
  if compare "$work/base.abi" "$work/$v/libprobe.so" "$work/$v" > /dev/null; then
    echo "FAIL: a struct with a field $v passes" >&2; exit 1
  fi
done

compare "$src/capi/abi/libsunras.so.1.abi" "$lib" "$src/include/sunras"
status=$?
if (( status & 3 )); then echo "FAIL: abidiff could not compare (status $status)" >&2; exit 1; fi
if (( status & 12 )); then echo "FAIL: the ABI of libsunras.so.1 changed from its baseline" >&2; exit 1; fi
echo "the ABI of libsunras.so.1 keeps its baseline"
