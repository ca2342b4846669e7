#!/usr/bin/env bash
# The shared library's ABI against the baseline committed with it
# (capi/abi/libsunras.so.0.abi, made by abidw): any change to what the
# baseline holds - a function gone, a struct's layout or a function's type
# changed - fails; functions added pass. After adding functions, make the
# baseline again, so that they are kept too:
#   abidw --headers-dir include/sunras --no-corpus-path --drop-undefined-syms \
#     build/capi/libsunras.so.0 > capi/abi/libsunras.so.0.abi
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
abidiff --no-added-syms --headers-dir2 "$src/include/sunras" "$src/capi/abi/libsunras.so.0.abi" "$lib"
status=$?
if (( status & 3 )); then echo "FAIL: abidiff could not compare (status $status)" >&2; exit 1; fi
if (( status & 12 )); then echo "FAIL: the ABI of libsunras.so.0 changed from its baseline" >&2; exit 1; fi
echo "the ABI of libsunras.so.0 keeps its baseline"
