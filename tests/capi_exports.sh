#!/usr/bin/env bash
# The shared library's face: it exports the C API's names and nothing else,
# carries its SONAME, and its header compiles as strict C99 and as C++.
#   capi_exports.sh LIBRARY HEADER_DIR
set -euo pipefail
lib=$1
include=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

names=$(nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }')
[ -n "$names" ] || fail "no names exported"
others=$(grep -v '^sunras_' <<< "$names" || true)
[ -z "$others" ] || fail "names other than sunras_*: $(head -5 <<< "$others")"
echo "$(wc -l <<< "$names") names exported, all sunras_"
for name in sunras_ctx_new sunras_decode sunras_encode sunras_inspect sunras_strerror sunras_version; do
  grep -qx "$name" <<< "$names" || fail "$name is not exported"
done

soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libsunras.so.1 ] || fail "SONAME is '$soname'"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include <sunras/sunras.h>\nint main(void) { SUNRAS_INIT(sunras_info, info); (void)info; return sunras_version_number() > 0 ? 0 : 1; }\n' > "$work/c.c"
cc -std=c99 -Wall -Wextra -pedantic -Werror -I"$include" -c "$work/c.c" -o "$work/c.o" || fail "the header is not C99"
c++ -std=c++11 -Wall -Wextra -pedantic -Werror -I"$include" -x c++ -c "$work/c.c" -o "$work/cxx.o" || fail "the header is not C++"
echo "header compiles as C99 and C++11"
