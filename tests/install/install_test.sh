#!/usr/bin/env bash
# `cmake --install` as a user runs it: the build installed into a fresh prefix holds the
# programs, the libraries they load, the module, the man pages and the README, and nothing else;
# everything installed loads the installed libraries alone; the installed tavrimo-regsvr,
# given a relative path, registers the installed module under its absolute path; and the
# installed tavrimo-decode, run from another directory, finds it through the registry and
# decodes a fixture to the same bytes as the build tree's program.
#
#   install_test.sh CMAKE BUILD_DIR DECODE REGSVR MODULE FIXTURE_DIR BINDIR MODULEDIR MANDIR DOCDIR
# (DECODE, REGSVR and MODULE are the build tree's; the last four are the install folders under
# the prefix, as the build configured them.)
set -euo pipefail

cmake=$1 build=$2 decode=$3 regsvr=$4 module=$5 fixtures=$6
bindir=$7 moduledir=$8 mandir=$9 docdir=${10}

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrimo-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The prefix as the loader and realpath name it.
work=$(realpath "$work")
prefix=$work/prefix
failures=0
fail() {
  echo "install_test: $*" >&2
  failures=$((failures + 1))
}
# The installed programs run with nothing pointing at the build tree.
unset LD_LIBRARY_PATH

if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "install_test: cmake --install failed" >&2
  exit 1
fi

# Exactly these files: no static archive, header or test comes along.
expected=$(printf '%s\n' \
  "$bindir/tavrimo-decode" "$bindir/tavrimo-regsvr" \
  "$moduledir/Transform.ax" "$moduledir/libtavrimo_com.so" "$moduledir/libtavrimo_mapper.so" \
  "$moduledir/libtavrimo_quartz.so" "$moduledir/libtavrimo_win32.so" \
  "$mandir/man1/tavrimo-decode.1" "$mandir/man1/tavrimo-regsvr.1" "$docdir/README.md" | sort)
installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
if [[ $installed != "$expected" ]]; then
  fail "the prefix holds other files than expected:"
  diff <(echo "$expected") <(echo "$installed") >&2 || true
fi
for program in tavrimo-decode tavrimo-regsvr; do
  [[ -x $prefix/$bindir/$program ]] || fail "$bindir/$program is not executable"
done

# Each installed binary finds the project's libraries beside the module, through its own run
# path, and every other library in the system's folders.
for file in "$prefix/$bindir"/* "$prefix/$moduledir"/*; do
  libraries=$(ldd "$file" 2>&1) || { fail "ldd $file failed: $libraries"; continue; }
  if grep -q "not found" <<<"$libraries"; then
    fail "${file#"$prefix"/} misses libraries:"
    grep "not found" <<<"$libraries" >&2
  fi
  while read -r name _ path _; do
    [[ $(realpath "$path") == "$prefix/$moduledir/$name" ]] ||
      fail "${file#"$prefix"/} loads $name from $path, not from the prefix"
  done < <(grep -E '^\s*libtavrimo_' <<<"$libraries")
done

for program in tavrimo-decode tavrimo-regsvr; do
  built=$([[ $program == tavrimo-decode ]] && echo "$decode" || echo "$regsvr")
  [[ $("$prefix/$bindir/$program" --version) == $("$built" --version) ]] ||
    fail "$program --version differs from the build tree's"
done
for page in tavrimo-decode.1 tavrimo-regsvr.1; do
  cmp -s "$prefix/$mandir/man1/$page" "$(dirname "$0")/../../docs/man/$page" ||
    fail "the installed $page is not docs/man/$page"
done

# Registered from the prefix with a relative path: the registry must hold the absolute one.
export TAVRIMO_REGISTRY=$work/registry.json
installed_module=$prefix/$moduledir/Transform.ax
(cd "$prefix" && "$bindir/tavrimo-regsvr" -s "$moduledir/Transform.ax") ||
  fail "the installed tavrimo-regsvr could not register $moduledir/Transform.ax"
grep -qF "\"$installed_module\"" "$TAVRIMO_REGISTRY" ||
  fail "the registry does not name $installed_module: $(cat "$TAVRIMO_REGISTRY" 2>/dev/null)"
if grep -qF "\"$moduledir/Transform.ax\"" "$TAVRIMO_REGISTRY"; then
  fail "the registry holds the relative path $moduledir/Transform.ax"
fi
listing=$(cd / && "$prefix/$bindir/tavrimo-regsvr" --list)
for filter in "Tavrimo MPEG2 Video decoder" "Tavrimo MPEG2 Audio decoder"; do
  grep -F "$filter" <<<"$listing" | grep -qF "$installed_module" ||
    fail "--list does not show $filter in $installed_module: $listing"
done

# The installed program from another directory, against the build tree's with the build
# tree's module in a registry of its own; one thread, so that both decode alike.
input=$fixtures/ps_mp2.mpg
options=(--threads 1 --quiet)
(cd / && "$prefix/$bindir/tavrimo-decode" "$input" --video-out "$work/installed.y4m" \
  --audio-out "$work/installed.wav" "${options[@]}") ||
  fail "the installed tavrimo-decode failed on $input from /"
TAVRIMO_REGISTRY=$work/build-registry.json "$regsvr" -s "$module" ||
  fail "the build tree's module could not be registered"
TAVRIMO_REGISTRY=$work/build-registry.json "$decode" "$input" --video-out "$work/built.y4m" \
  --audio-out "$work/built.wav" "${options[@]}" ||
  fail "the build tree's tavrimo-decode failed on $input"
for kind in y4m wav; do
  if [[ ! -s $work/installed.$kind ]]; then
    fail "the installed program wrote no $kind"
  elif ! cmp -s "$work/installed.$kind" "$work/built.$kind"; then
    fail "the installed program's $kind differs from the build tree's"
  fi
done

# Unregistered again with the installed tool, the installed program finds no decoder.
"$prefix/$bindir/tavrimo-regsvr" -u -s "$installed_module" || fail "unregistering failed"
status=0
(cd / && "$prefix/$bindir/tavrimo-decode" "$input" --quiet 2>"$work/unregistered.err") || status=$?
[[ $status == 1 ]] && grep -q "no decoder is registered" "$work/unregistered.err" ||
  fail "without a registration the installed program gave status $status: $(cat "$work/unregistered.err")"

if ((failures)); then
  echo "install_test: $failures problems" >&2
  exit 1
fi
echo "install_test: installed into a fresh prefix, registered and decoded $input from / as the build tree does"
