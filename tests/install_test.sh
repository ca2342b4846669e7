#!/usr/bin/env bash
# What a user gets: `cmake --install` to a fresh prefix, the manual pages
# through man, the example program built against the installed package with
# CMake and with pkg-config, and the Debian package unpacked and run.
#   install_test.sh SOURCE_DIR BUILD_DIR
# CXXFLAGS and LDFLAGS, when set, are the flags the library was built with
# (a sanitizer or 32-bit build needs them to link the example).
set -euo pipefail
src=$1
build=$2
flags="${CXXFLAGS:-}"
ldflags="${LDFLAGS:-}"

for tool in man groff pkg-config make dpkg-deb cpack; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    [ -n "${CI:-}" ] && { echo "$tool is missing" >&2; exit 1; }
    echo "$tool is not installed: skipped"; exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf '\n--- %s\n' "$*"; }
sample=$src/examples/sample.ppm
want=$work/want.ras
"$build/csunras" -quiet "$sample" > "$want"
"$build/dsunras" "$want" > "$work/want.ppm"
"$build/tintcut" -quiet 4 "$sample" > "$work/want4.ppm"

step "install to a temporary prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
for f in bin/csunras bin/dsunras bin/tintcut include/sunras/raster.h include/sunras/tvk.h \
         share/man/man1/csunras.1 share/man/man1/dsunras.1 share/man/man1/tintcut.1 share/man/man5/sunras.5; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
lib=$(find "$prefix" -name libsunras.a)
pc=$(find "$prefix" -name sunras.pc)
config=$(find "$prefix" -name sunrasConfig.cmake)
[ -n "$lib" ] && [ -n "$pc" ] && [ -n "$config" ] || fail "library, pkg-config file or CMake package missing"
[ -f "$(dirname "$config")/sunrasConfigVersion.cmake" ] || fail "no CMake package version file"

step "the installed commands"
"$prefix/bin/csunras" -quiet "$sample" | cmp - "$want" || fail "installed csunras writes other bytes"
"$prefix/bin/csunras" -quiet "$sample" | "$prefix/bin/dsunras" | cmp - "$work/want.ppm" ||
  fail "installed dsunras does not give the sample back"
"$prefix/bin/tintcut" -quiet 4 "$sample" | cmp - "$work/want4.ppm" || fail "installed tintcut writes other bytes"
"$prefix/bin/csunras" -version

step "man --warnings -l renders each page without warnings"
for page in man1/csunras.1 man1/dsunras.1 man1/tintcut.1 man5/sunras.5; do
  LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_STDERR=1 man --warnings -l "$prefix/share/man/$page" > "$work/page.txt" 2> "$work/page.err" ||
    fail "man -l $page failed: $(cat "$work/page.err")"
  [ ! -s "$work/page.err" ] || fail "man -l $page: $(cat "$work/page.err")"
  grep -q "SYNOPSIS\|DESCRIPTION" "$work/page.txt" || fail "man -l $page rendered nothing"
done

# The example writes roundtrip.ras in the current folder and checks it.
run_example() {
  (cd "$work" && "$1") || fail "$1 failed"
}

step "the example against the installed package with CMake"
cmake -S "$src/examples" -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  > "$work/example-cmake.log" || { cat "$work/example-cmake.log"; fail "configure against the package"; }
cmake --build "$work/example-cmake" > "$work/example-build.log" ||
  { cat "$work/example-build.log"; fail "build against the package"; }
run_example "$work/example-cmake/raster_roundtrip"

step "a version the package does not offer is refused"
mkdir "$work/too-new"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(p NONE)\nfind_package(sunras 99 REQUIRED)\n' \
  > "$work/too-new/CMakeLists.txt"
if cmake -S "$work/too-new" -B "$work/too-new/build" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null 2>&1; then
  fail "find_package(sunras 99) succeeded"
fi

# pkg-config route, through the example's Makefile, against one prefix.
build_with_pkg_config() {  # build_with_pkg_config PC_DIR OUT_DIR
  mkdir -p "$2"
  PKG_CONFIG_PATH="$1" make -s -C "$2" -f "$src/examples/Makefile" VPATH="$src/examples" \
    CXXFLAGS="-O2 $flags $ldflags" || fail "the Makefile build against $1"
  run_example "$2/raster_roundtrip"
}

step "the example against the installed package with pkg-config"
PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --modversion sunras
build_with_pkg_config "$(dirname "$pc")" "$work/example-pc"

step "the Debian package"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" > cpack.log) ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(find "$work" -maxdepth 1 -name 'sunras_*.deb')
[ -n "$deb" ] || fail "no .deb was made"
dpkg-deb --info "$deb" | grep -E "Package|Version|Architecture"
dpkg-deb -x "$deb" "$work/deb"
root=$work/deb/usr
"$root/bin/csunras" -quiet "$sample" | cmp - "$want" || fail "packaged csunras writes other bytes"
"$root/bin/csunras" -quiet "$sample" | "$root/bin/dsunras" | cmp - "$work/want.ppm" ||
  fail "packaged dsunras does not give the sample back"
"$root/bin/tintcut" -quiet 4 "$sample" | cmp - "$work/want4.ppm" || fail "packaged tintcut writes other bytes"
for f in share/man/man1/csunras.1 share/man/man1/dsunras.1 share/man/man1/tintcut.1 share/man/man5/sunras.5 include/sunras/raster.h; do
  [ -f "$root/$f" ] || fail "the package lacks /usr/$f"
done
build_with_pkg_config "$(dirname "$(find "$root" -name sunras.pc)")" "$work/example-deb"

echo "all install checks passed"
