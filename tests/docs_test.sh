#!/usr/bin/env bash
# The manual pages render without warnings, and each command's -help, its
# manual page and the README's section on it give the same synopsis and the
# same options with the same descriptions.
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

# The README's part about a command: from its heading to the next heading of
# the same or a higher level.
readme_section() {
  awk -v start="$1" '
    $0 == start { on = 1; print; next }
    on && /^##? / { exit }
    on && /^### / && start ~ /^## (dsunras|tintcut|rasinfo)/ { exit }
    on { print }' "$src/README.md" | flat
}

contains() {  # contains TEXT PHRASE: case-insensitive
  grep -qiF -- "$2" <<<"$1"
}

# The library's manual page names every function of its header.
page3=$(render "$src/docs/sunras.3")
for function in $(grep -o 'SUNRAS_API [^(]*\bsunras_[a-z_0-9]*(' "$src/include/sunras/sunras.h" | grep -o 'sunras_[a-z_0-9]*(' | tr -d '('); do
  contains "$page3" "$function(" || fail "sunras(3) does not list $function"
done

check() {  # check COMMAND README_HEADING
  local cmd=$1 heading=$2 help man readme synopsis line option description
  help=$("$bin/$cmd" --help)
  man=$(render "$src/docs/$cmd.1")
  readme=$(readme_section "$heading")
  [ -n "$readme" ] || fail "README has no section \"$heading\""
  synopsis=${help%%$'\n'*}
  synopsis=${synopsis#usage: }
  contains "$man" "SYNOPSIS $synopsis" || fail "$cmd.1: synopsis is not \"$synopsis\""
  contains "$readme" "$synopsis" || fail "README ($heading): synopsis \"$synopsis\" missing"
  while IFS= read -r line; do
    [[ $line == "  -"* ]] || continue
    read -r option description <<<"$line"
    contains "$man" "$option $description" ||
      fail "$cmd.1: option $option is not described as \"$description\""
    contains "$readme" "\`$option\`" || fail "README ($heading): option $option missing"
    contains "$readme" "$description" ||
      fail "README ($heading): option $option is not described as \"$description\""
  done <<<"$help"
}

check csunras "## Usage"
check dsunras "## dsunras"
check tintcut "## tintcut"
check rasinfo "## rasinfo"
exit $status
