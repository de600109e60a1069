#!/usr/bin/env bash
# A program's man page keeps up with its --help: every option that --help shows (long and
# short) is an item of the page's option list, every option that the list names is one that
# --help shows, and the page renders through the man macros without a single warning.
#
#   man_test.sh PROGRAM PAGE
set -euo pipefail

program=$1
page=$2
name=$(basename "$program")
failures=0
fail() {
  echo "man_test: $name: $*" >&2
  failures=$((failures + 1))
}

help=$("$program" --help)
[[ -n $help ]] || { echo "man_test: $program --help printed nothing" >&2; exit 1; }
# --help's options: every --long name anywhere in it (CLI11 writes "--flag{false}" for a
# negated flag) and the short ones before a long one at the start of a line ("  -t,--duration").
mapfile -t from_help < <(
  {
    grep -oE -- '--[a-z0-9][a-z0-9-]*' <<<"$help"
    grep -oE -- '^ +-[a-zA-Z],' <<<"$help" | tr -d ' ,'
  } | sort -u)
((${#from_help[@]} > 1)) || { echo "man_test: no options found in $name --help" >&2; exit 1; }

# The page as text: \- as -, without font changes and the zero-width escapes.
text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\f(..//g' -e 's/\\f\[[^]]*\]//g' \
  -e 's/\\[&%]//g' "$page")
# The option list's items: the line after each .TP, with its macro name taken off.
items=$(awk 'tp { print; tp = 0 } /^\.TP/ { tp = 1 }' <<<"$text" | sed -E 's/^\.[A-Z]+ //')
mapfile -t from_page < <(grep -oE -- '(^|[^a-zA-Z0-9-])--?[a-zA-Z0-9][a-zA-Z0-9-]*' <<<"$items" |
  sed -E 's/^[^-]//' | sort -u)

# Each list as one text, matched through a here-string: a pipe into `grep -q` can lose its
# writer to SIGPIPE when grep stops at the first match, and pipefail would call that a miss.
page_options=$(printf '%s\n' "${from_page[@]}")
help_options=$(printf '%s\n' "${from_help[@]}")
for option in "${from_help[@]}"; do
  grep -qxF -- "$option" <<<"$page_options" || fail "$option (in --help) has no item in $page"
done
for option in "${from_page[@]}"; do
  grep -qxF -- "$option" <<<"$help_options" ||
    fail "$page describes $option, which --help does not show"
done

# Rendered as man shows it, with every warning on: groff, else man itself.
if command -v groff >/dev/null; then
  render=(groff -man -Tutf8 -ww -P-cbou "$page")
elif command -v man >/dev/null; then
  render=(env MANWIDTH=80 man --warnings -E UTF-8 -l "$page")
else
  echo "man_test: neither groff nor man is installed (scripts/setup.sh --tests adds groff)" >&2
  exit 1
fi
warnings=$(mktemp)
trap 'rm -f "$warnings"' EXIT
rendered=$("${render[@]}" 2>"$warnings")
if [[ -s $warnings ]]; then
  fail "${render[0]} warns about $page:"
  cat "$warnings" >&2
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -qx "$section" <<<"$rendered" || fail "$page renders without a $section section"
done
grep -q "TAVRIMO_REGISTRY" <<<"$rendered" || fail "$page does not name TAVRIMO_REGISTRY"

if ((failures)); then
  echo "man_test: $name: $failures problems" >&2
  exit 1
fi
echo "man_test: $name: ${#from_help[@]} options, each in $page; it renders without warnings"
