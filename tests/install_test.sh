#!/usr/bin/env bash
# What a user gets: `cmake --install` to a fresh prefix, the manual pages
# through man, the C examples built against the installed library with
# CMake and with pkg-config (shared and static) and run against the
# commands on every case of the forms table and the reader's files
# (examples_test.py), the desktop plugins used from the prefix, and the
# Debian packages unpacked and used.
#   install_test.sh SOURCE_DIR BUILD_DIR
# CXXFLAGS and LDFLAGS, when set, are the flags the library was built with
# (a sanitizer or 32-bit build needs them to link the example).
set -euo pipefail
src=$1
build=$2
flags="${CXXFLAGS:-}"
ldflags="${LDFLAGS:-}"

for tool in man groff pkg-config make dpkg-deb cpack cc python3; do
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
for f in bin/csunras bin/dsunras bin/tintcut bin/rasinfo include/sunras/sunras.h \
         share/man/man1/csunras.1.gz share/man/man1/dsunras.1.gz share/man/man1/tintcut.1.gz share/man/man1/rasinfo.1.gz \
         share/man/man5/sunras.5.gz \
         share/man/man3/sunras.3.gz share/doc/sunras/copyright share/doc/libsunras1/copyright share/doc/libsunras-dev/copyright; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ -z "$(find "$prefix/include" -name '*.h' ! -name sunras.h)" ] || fail "headers other than the C API's are installed"
libdir=$(dirname "$(find "$prefix" -name libsunras.so.1)")
for f in libsunras.so libsunras.so.1 "libsunras.so.$(sed -n 's/.*VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt" | head -1)" libsunras.a; do
  [ -e "$libdir/$f" ] || fail "$libdir/$f is not installed"
done
# The installed archive shares no name but the C API's with the program
# that links it (on ELF systems, where it is made so).
if [ -f "$build/capi/installed/libsunras.a" ]; then
  others=$(nm --defined-only -g "$libdir/libsunras.a" | awk 'NF == 3 && $3 !~ /^sunras_/ { print $3 }')
  [ -z "$others" ] || fail "the installed libsunras.a defines names outside the C API: $(echo $others | head -c 300)"
  [ "$(nm --defined-only -g "$libdir/libsunras.a" | grep -c ' T sunras_')" -ge 30 ] || fail "the installed libsunras.a lacks the C API"
fi
pc=$(find "$prefix" -name sunras.pc)
config=$(find "$prefix" -name sunrasConfig.cmake)
[ -n "$pc" ] && [ -n "$config" ] || fail "pkg-config file or CMake package missing"
[ -f "$(dirname "$config")/sunrasConfigVersion.cmake" ] || fail "no CMake package version file"
grep -q "^License: Expat" "$prefix/share/doc/sunras/copyright" || fail "the copyright file names no licence"

step "the installed commands"
"$prefix/bin/csunras" -quiet "$sample" | cmp - "$want" || fail "installed csunras writes other bytes"
"$prefix/bin/csunras" -quiet "$sample" | "$prefix/bin/dsunras" | cmp - "$work/want.ppm" ||
  fail "installed dsunras does not give the sample back"
"$prefix/bin/tintcut" -quiet 4 "$sample" | cmp - "$work/want4.ppm" || fail "installed tintcut writes other bytes"
"$prefix/bin/csunras" -version
"$prefix/bin/rasinfo" "$want" | grep -q "^$want: " || fail "installed rasinfo does not report the sample"

# The desktop plugins that were built: under the prefix, in the folders
# gdk-pixbuf and Qt read under theirs, and used from there.
pixbuf=$(find "$prefix" -name libpixbufloader-sunras.so)
if [ -n "$pixbuf" ]; then
  step "the gdk-pixbuf loader from the prefix"
  case $pixbuf in */gdk-pixbuf-2.0/*/loaders/libpixbufloader-sunras.so) ;; *) fail "the loader is in $pixbuf" ;; esac
  cache=$(dirname "$(dirname "$pixbuf")")/loaders.cache
  grep -qF "\"$pixbuf\"" "$cache" || fail "the install wrote no loader cache for the prefix that lists the loader"
  grep -q '"image/x-portable-anymap"' "$cache" || fail "the prefix's loader cache leaves out the system's loaders"
  [ -f "$prefix/share/thumbnailers/sunras.thumbnailer" ] || fail "no thumbnailer entry"
  [ -f "$prefix/share/mime/packages/sunras.xml" ] || fail "no MIME package"
  if command -v update-mime-database > /dev/null 2>&1; then
    grep -q '^image/x-sun-raster:\*\.rs$' "$prefix/share/mime/globs" 2>/dev/null ||
      fail "the install did not bring the prefix's MIME database up to date"
  fi
  if command -v gdk-pixbuf-thumbnailer > /dev/null 2>&1; then
    GDK_PIXBUF_MODULE_FILE=$cache gdk-pixbuf-thumbnailer -s 64 "$want" "$work/thumb.png" ||
      fail "no thumbnail through the installed loader"
    head -c 8 "$work/thumb.png" | od -An -c | grep -q "P   N   G" || fail "the thumbnail is no PNG"
  fi
fi
for major in 6 5; do
  qt=$(find "$prefix" -path "*/qt$major/plugins/imageformats/imageformat_sunras.so")
  [ -n "$qt" ] || continue
  step "the Qt $major image plugin from the prefix"
  [ -x "$build/tests/qt_plugin_test$major" ] || continue
  which=$(QT_PLUGIN_PATH=$(dirname "$(dirname "$qt")") "$build/tests/qt_plugin_test$major" --which "$want" 2> /dev/null)
  [ "$which" = ours ] || fail "Qt $major does not read the sample through the installed plugin"
done

gdal=$(find "$prefix" -name gdal_SUNRAS.so)
if [ -n "$gdal" ]; then
  step "the GDAL driver from the prefix"
  case $gdal in */gdalplugins/gdal_SUNRAS.so) ;; *) fail "the GDAL driver is in $gdal" ;; esac
  if command -v gdal_translate > /dev/null 2>&1; then
    GDAL_DRIVER_PATH=$(dirname "$gdal") gdal_translate -q -of PNM -expand rgb "$want" "$work/gdal.ppm" ||
      fail "GDAL does not read the sample through the installed driver"
    cmp "$work/gdal.ppm" "$work/want.ppm" || fail "the installed GDAL driver gives other pixels"
  fi
fi

oiio=$(find "$prefix" -name sunras.imageio.so)
if [ -n "$oiio" ] && command -v oiiotool > /dev/null 2>&1; then
  step "the OpenImageIO plugin from the prefix"
  OIIO_LIBRARY_PATH=$(dirname "$oiio") oiiotool "$want" -o "$work/oiio.ppm" ||
    fail "OpenImageIO does not read the sample through the installed plugin"
  cmp "$work/oiio.ppm" "$work/want.ppm" || fail "the installed OpenImageIO plugin gives other pixels"
fi

step "man --warnings -l renders each page without warnings"
for page in man1/csunras.1.gz man1/dsunras.1.gz man1/tintcut.1.gz man1/rasinfo.1.gz man5/sunras.5.gz man3/sunras.3.gz; do
  LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_STDERR=1 man --warnings -l "$prefix/share/man/$page" > "$work/page.txt" 2> "$work/page.err" ||
    fail "man -l $page failed: $(cat "$work/page.err")"
  [ ! -s "$work/page.err" ] || fail "man -l $page: $(cat "$work/page.err")"
  grep -q "SYNOPSIS\|DESCRIPTION" "$work/page.txt" || fail "man -l $page rendered nothing"
done

# The examples convert the sample both ways as the commands do.
run_examples() {  # run_examples DIR
  "$1/pnm2ras" "$sample" 2> /dev/null | cmp - "$want" || fail "$1/pnm2ras writes other bytes"
  "$1/ras2pnm" < "$want" | cmp - "$work/want.ppm" || fail "$1/ras2pnm writes other bytes"
  if "$1/ras2pnm" "$sample" > "$work/none.ppm" 2> "$work/none.err"; then fail "$1/ras2pnm took a PPM"; fi
  grep -qx "ras2pnm: bad magic number - not a rasterfile" "$work/none.err" || fail "$1/ras2pnm: $(cat "$work/none.err")"
  [ ! -s "$work/none.ppm" ] || fail "$1/ras2pnm wrote output on a failure"
}

step "the C examples against the installed library with CMake"
cmake -S "$src/examples" -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  > "$work/example-cmake.log" || { cat "$work/example-cmake.log"; fail "configure against the package"; }
cmake --build "$work/example-cmake" > "$work/example-build.log" ||
  { cat "$work/example-build.log"; fail "build against the package"; }
readelf -d "$work/example-cmake/ras2pnm" | grep -q 'NEEDED.*libsunras.so.1' || fail "the example does not link libsunras.so.1"
run_examples "$work/example-cmake"
# On every case of the forms table and the reader's files, as the commands.
if [ -x "$build/tests/fixtures_dump" ]; then
  python3 "$src/tests/examples_test.py" "$build" "$work/example-cmake" "$build/tests/fixtures_dump" ||
    fail "the examples over the installed library differ from the commands"
fi

step "a version the package does not offer is refused"
mkdir "$work/too-new"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(p NONE)\nfind_package(sunras 99 REQUIRED)\n' \
  > "$work/too-new/CMakeLists.txt"
if cmake -S "$work/too-new" -B "$work/too-new/build" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null 2>&1; then
  fail "find_package(sunras 99) succeeded"
fi

# pkg-config route, through the examples' Makefile, against one prefix:
# shared, then static (STATIC=1: pkg-config --static, linked -static).
build_with_pkg_config() {  # build_with_pkg_config PC_DIR OUT_DIR [STATIC=1]
  mkdir -p "$2"
  PKG_CONFIG_PATH="$1" make -s -C "$2" -f "$src/examples/Makefile" VPATH="$src/examples" \
    CFLAGS="-O2 $flags $ldflags" ${3:-} || fail "the Makefile build against $1 ${3:-}"
}

step "the C examples against the installed library with pkg-config"
PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --modversion sunras
build_with_pkg_config "$(dirname "$pc")" "$work/example-pc"
LD_LIBRARY_PATH="$libdir" run_examples "$work/example-pc"
if [ -z "$flags" ]; then  # a sanitizer or 32-bit build has no static runtime to link
  build_with_pkg_config "$(dirname "$pc")" "$work/example-static" STATIC=1
  ! readelf -d "$work/example-static/ras2pnm" 2> /dev/null | grep -q NEEDED || fail "the static example needs shared libraries"
  run_examples "$work/example-static"
fi

step "the README's C example, as written, on a 36 MB photo"
awk '/^```c$/ { on = 1; next } /^```$/ { on = 0 } on' "$src/README.md" > "$work/app.c"
cc -std=c99 $flags -o "$work/app" "$work/app.c" $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs sunras) $ldflags ||
  fail "the README's example does not build against the installed library"
# A picture of 4000x3000 colour pixels, the size of a camera's: 36 MB.
python3 -c '
import sys
w, h = 4000, 3000
row = bytes((x * 7 + (x >> 5)) & 255 for x in range(3 * w))
out = sys.stdout.buffer
out.write(b"P6\n%d %d\n255\n" % (w, h))
for y in range(h):
    out.write(row[3 * (y % 97):] + row[:3 * (y % 97)])
' > "$work/photo.ppm"
[ "$(stat -c %s "$work/photo.ppm")" -gt 36000000 ] || fail "the photo is not 36 MB"
"$build/csunras" -quiet "$work/photo.ppm" > "$work/photo-want.ras"
LD_LIBRARY_PATH="$libdir" "$work/app" < "$work/photo.ppm" > "$work/photo.ras" || fail "the README's example fails on the photo"
cmp "$work/photo.ras" "$work/photo-want.ras" || fail "the README's example writes other bytes than csunras"
# Without the prefix on the loader's path, the message docs/install.md names
# (unless this machine has the library installed where the loader looks).
if ! /sbin/ldconfig -p 2> /dev/null | grep -q 'libsunras\.so\.1 '; then
  if "$work/app" < "$work/photo.ppm" > /dev/null 2> "$work/app.err"; then
    fail "the README's example started without the library's folder on the loader's path"
  fi
  grep -q "libsunras.so.1: cannot open shared object file" "$work/app.err" || fail "the README's example: $(cat "$work/app.err")"
fi
rm -f "$work/photo.ppm" "$work/photo.ras" "$work/photo-want.ras"

step "the Debian packages"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" > cpack.log) ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
packages="sunras libsunras1 libsunras-dev"
[ -z "$pixbuf" ] || packages+=" sunras-pixbuf-loader"
for major in 6 5; do
  [ -z "$(find "$prefix" -path "*/qt$major/plugins/imageformats/*")" ] || packages+=" sunras-qt$major-plugin"
done
[ -z "$gdal" ] || packages+=" sunras-gdal-plugin"
[ -z "$oiio" ] || packages+=" sunras-oiio-plugin"
# Clean under lintian: no error (its warnings are printed).
if command -v lintian > /dev/null 2>&1; then
  lintian --fail-on error --tag-display-limit 0 "$work"/*.deb > "$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian found errors in the Debian packages"; }
  grep -v 'running with root privileges' "$work/lintian.log" || true
elif [ -n "${CI:-}" ]; then
  fail "lintian is missing"
fi
[ -z "$(dpkg-deb --ctrl-tarfile "$work"/libsunras1_*.deb | tar -t | grep -E 'postinst|postrm')" ] ||
  fail "libsunras1 calls ldconfig from maintainer scripts"
for package in $packages; do
  deb=$(find "$work" -maxdepth 1 -name "${package}_*.deb")
  [ -n "$deb" ] || fail "no $package .deb was made"
  dpkg-deb --info "$deb" | grep -E "Package|Version|Architecture|Depends"
  dpkg-deb -x "$deb" "$work/deb-$package"
  dpkg-deb -x "$deb" "$work/deb"
  [ -f "$work/deb-$package/usr/share/doc/$package/copyright" ] || fail "$package has no copyright file"
done
dpkg-deb --field "$(find "$work" -maxdepth 1 -name 'libsunras-dev_*.deb')" Depends | grep -q "libsunras1" ||
  fail "libsunras-dev does not depend on libsunras1"
[ -z "$(find "$work/deb-libsunras1" -name '*.h' -o -name '*.a' -o -name 'libsunras.so')" ] ||
  fail "libsunras1 holds development files"
[ -n "$(find "$work/deb-libsunras1" -name 'libsunras.so.1')" ] || fail "libsunras1 lacks libsunras.so.1"
if [ -n "$pixbuf" ]; then
  # In gdk-pixbuf's own folder, whose files set off gdk-pixbuf's trigger
  # that brings the system's cache up to date; no cache of the package's own.
  dir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
  [ -f "$work/deb-sunras-pixbuf-loader$dir/libpixbufloader-sunras.so" ] || fail "the loader's package does not put it in $dir"
  [ -z "$(find "$work/deb-sunras-pixbuf-loader" -name loaders.cache)" ] || fail "the loader's package holds a loader cache"
  [ -f "$work/deb-sunras-pixbuf-loader/usr/share/mime/packages/sunras.xml" ] || fail "the loader's package holds no MIME package"
  [ -z "$(find "$work/deb-sunras-pixbuf-loader" -name mime.cache)" ] || fail "the loader's package holds a MIME cache"
  dpkg-deb --field "$(find "$work" -maxdepth 1 -name 'sunras-pixbuf-loader_*.deb')" Depends | grep -q libgdk-pixbuf ||
    fail "the loader's package does not depend on gdk-pixbuf"
fi
if [ -n "$gdal" ]; then
  # In the folder Debian's GDAL loads its plugins from.
  [ -n "$(find "$work/deb-sunras-gdal-plugin/usr/lib" -path '*/gdalplugins/gdal_SUNRAS.so')" ] &&
    [ -d "$(dirname "$(find "$work/deb-sunras-gdal-plugin/usr/lib" -name gdal_SUNRAS.so | sed "s|$work/deb-sunras-gdal-plugin||")")" ] ||
    fail "the GDAL driver's package does not put it in GDAL's plugin folder"
  dpkg-deb --field "$(find "$work" -maxdepth 1 -name 'sunras-gdal-plugin_*.deb')" Depends | grep -q libgdal ||
    fail "the GDAL driver's package does not depend on GDAL"
fi
root=$work/deb/usr
"$root/bin/csunras" -quiet "$sample" | cmp - "$want" || fail "packaged csunras writes other bytes"
"$root/bin/csunras" -quiet "$sample" | "$root/bin/dsunras" | cmp - "$work/want.ppm" ||
  fail "packaged dsunras does not give the sample back"
"$root/bin/tintcut" -quiet 4 "$sample" | cmp - "$work/want4.ppm" || fail "packaged tintcut writes other bytes"
"$root/bin/rasinfo" "$want" > /dev/null || fail "packaged rasinfo fails"
for f in share/man/man1/csunras.1.gz share/man/man1/rasinfo.1.gz share/man/man1/dsunras.1.gz share/man/man1/tintcut.1.gz \
         share/man/man5/sunras.5.gz share/man/man3/sunras.3.gz include/sunras/sunras.h; do
  [ -f "$root/$f" ] || fail "the packages lack /usr/$f"
done
build_with_pkg_config "$(dirname "$(find "$root" -name sunras.pc)")" "$work/example-deb"
LD_LIBRARY_PATH="$(dirname "$(find "$root" -name libsunras.so.1)")" run_examples "$work/example-deb"

echo "all install checks passed"
