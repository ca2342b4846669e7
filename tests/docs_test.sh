#!/usr/bin/env bash
# The manual pages render without warnings; each command's -help and its
# manual page give the same synopsis and the same options with the same
# descriptions, and the README the same synopsis; the README's links lead
# to files that exist; the README's layouts and docs/install.md's packages
# are what the commands write and cpack makes.
#   docs_test.sh SOURCE_DIR COMMAND_DIR
set -euo pipefail
src=$1
bin=$2
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

if ! command -v groff >/dev/null 2>&1; then
  [ -n "${CI:-}" ] && { echo "groff is missing" >&2; exit 1; }
  echo "groff is not installed: skipped"; exit 77
fi

# Rendered as plain ASCII text on long lines, without hyphenation, with all
# white space runs made one space, so that phrases can be looked up.
flat() { tr -s ' \t\n' '   '; }
render() { groff -man -t -Tascii -rLL=300n -rHY=0 -P-cbou "$1" 2>&1 | flat; }

for page in csunras.1 dsunras.1 tintcut.1 rasinfo.1 sunras.5 sunras.3; do
  warnings=$(groff -man -t -ww -Tutf8 -z "$src/docs/$page" 2>&1)
  [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
done

# The README's C example compiles as strict C99 against the header.
if command -v cc > /dev/null 2>&1; then
  example=$(mktemp --suffix=.c)
  awk '/^```c$/ { on = 1; next } /^```$/ { on = 0 } on' "$src/README.md" > "$example"
  [ -s "$example" ] || fail "the README has no C example"
  cc -std=c99 -Wall -Wextra -pedantic -Werror -I"$src/include" -fsyntax-only "$example" ||
    fail "the README's C example does not compile"
  rm -f "$example"
fi

contains() {  # contains TEXT PHRASE: case-insensitive
  grep -qiF -- "$2" <<<"$1"
}

# The README's examples of the commands run as written, with the commands
# of this build on the path, on pictures of the names they use.
block=$(awk '/^## The commands$/ { on = 1; next } on && /^```sh$/ { body = 1; next } body && /^```$/ { exit } body { print }' "$src/README.md")
[ -n "$block" ] || fail "the README has no example of the commands"
run_dir=$(mktemp -d)
cp "$src/examples/sample.ppm" "$run_dir/photo.ppm"
printf 'P1\n4 2\n1 0 1 0\n0 1 0 1\n' > "$run_dir/scan.pbm"
if ! (cd "$run_dir" && PATH="$bin:$PATH" bash -euo pipefail -c "$block" > "$run_dir/out.txt" 2>&1); then
  fail "the README's example of the commands fails: $(cat "$run_dir/out.txt")"
fi
for made in photo.ras scan.ras again.ppm; do
  [ -s "$run_dir/$made" ] || fail "the README's example of the commands made no $made"
done
rm -rf "$run_dir"

# One version: the project's (CMake's project()), which every place that
# states one must state.
version=$(sed -n 's/^project(sunras VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
IFS=. read -r major minor patch <<<"$version"
grep -q "^#define SUNRAS_VERSION_STRING \"$version\"" "$src/include/sunras/sunras.h" &&
  grep -q "^#define SUNRAS_VERSION_MAJOR $major\$" "$src/include/sunras/sunras.h" &&
  grep -q "^#define SUNRAS_VERSION_MINOR $minor\$" "$src/include/sunras/sunras.h" &&
  grep -q "^#define SUNRAS_VERSION_PATCH $patch\$" "$src/include/sunras/sunras.h" ||
  fail "sunras.h does not give the version $version"
for manifest in js/package.json web/package.json; do
  grep -q "^  \"version\": \"$version\"," "$src/$manifest" || fail "$manifest does not give the version $version"
done
grep -q "^version = \"$version\"" "$src/python/pyproject.toml" || fail "python/pyproject.toml does not give the version $version"
for page in "$src"/docs/*.[135]; do
  grep -q "^\.TH .* \"sunras $version\"" "$page" || fail "$(basename "$page") does not give the version $version"
done
grep -q "^## $version" "$src/CHANGELOG.md" || fail "CHANGELOG.md says nothing of $version"
for cmd in csunras dsunras tintcut rasinfo; do
  [ "$("$bin/$cmd" -version)" = "$cmd $version" ] || fail "$cmd -version does not say $version"
done

# The library's manual page names every function of its header.
page3=$(render "$src/docs/sunras.3")
for function in $(grep -o 'SUNRAS_API [^(]*\bsunras_[a-z_0-9]*(' "$src/include/sunras/sunras.h" | grep -o 'sunras_[a-z_0-9]*(' | tr -d '('); do
  contains "$page3" "$function(" || fail "sunras(3) does not list $function"
done

# Every relative link of the README and the documents it sends readers to.
for doc in README.md CONTRIBUTING.md docs/architecture.md docs/install.md docs/windows.md docs/desktop.md docs/gis.md \
           python/README.md web/README.md bench/README.md; do
  [ -f "$src/$doc" ] || { fail "$doc is missing"; continue; }
  for target in $(grep -o '](\([^)#]*\)' "$src/$doc" | sed 's/^](//' | grep -v '^https\?:'); do
    [ -e "$(dirname "$src/$doc")/$target" ] || fail "$doc links to $target, which is not there"
  done
done

# The README's claim about layouts: 1- and 8-bit rasterfiles run-length
# encoded unless -standard, 24-bit ones always standard (the type word,
# bytes 20 to 23 of the header, 1 for the standard layout, 2 for run-length).
contains "$(flat < "$src/README.md")" "1- and 8-bit ones run-length encoded unless \`-standard\` is given, 24-bit ones always in the standard layout" ||
  fail "the README no longer says which layouts the rasterfiles take"
type_word() { "$bin/csunras" -quiet "$@" | od -An -tu1 -j20 -N4 | tr -d ' \n'; }
bilevel=$(printf 'P1\n2 1\n1 0\n')
grey=$(printf 'P2\n2 1\n255\n10 200\n')
colour=$(printf 'P3\n300 1\n255\n'; for i in $(seq 300); do printf '%d %d %d\n' $((i % 256)) $((i / 256)) 7; done)
for picture in bilevel grey colour; do
  want_rle=0002 want_standard=0001
  [ "$picture" = colour ] && want_rle=0001
  [ "$(type_word <<<"${!picture}")" = "$want_rle" ] || fail "csunras writes the $picture picture in another layout than the README says"
  [ "$(type_word -standard <<<"${!picture}")" = "$want_standard" ] || fail "csunras -standard writes the $picture picture run-length encoded"
done

# The Debian packages docs/install.md names are the ones cpack makes: every
# package of this build's CPack configuration, and as many as it counts.
if [ -f "$bin/CPackConfig.cmake" ]; then
  said=$(flat < "$src/docs/install.md" | grep -o 'makes [a-z]*: [^.]*' | head -1)
  for package in $(sed -n 's/^set(CPACK_DEBIAN_[A-Z0-9]*_PACKAGE_NAME "\(.*\)")$/\1/p' "$bin/CPackConfig.cmake"); do
    contains "$said" "\`$package\`" || fail "docs/install.md does not name the package $package"
  done
  named=$(grep -o '`[a-z0-9-]*`' <<<"$said" | wc -l)
  words=(none one two three four five six seven eight nine)
  contains "$said" "makes ${words[$named]}:" || fail "docs/install.md counts its $named packages wrongly: $said"
fi

check() {  # check COMMAND: its -help against its manual page, its synopsis in the README
  local cmd=$1 help man synopsis line option description
  help=$("$bin/$cmd" --help)
  man=$(render "$src/docs/$cmd.1")
  synopsis=${help%%$'\n'*}
  synopsis=${synopsis#usage: }
  contains "$man" "SYNOPSIS $synopsis" || fail "$cmd.1: synopsis is not \"$synopsis\""
  grep -qxF -- "$synopsis" "$src/README.md" || fail "README: the synopsis \"$synopsis\" is missing"
  while IFS= read -r line; do
    [[ $line == "  -"* ]] || continue
    read -r option description <<<"$line"
    contains "$man" "$option $description" ||
      fail "$cmd.1: option $option is not described as \"$description\""
  done <<<"$help"
}

for cmd in csunras dsunras tintcut rasinfo; do check "$cmd"; done
exit $status
