#!/bin/sh
# Runs clang-tidy with the checked-in .clang-tidy over our own sources
# (engine/, job/, cli/, app/, tools/ and the headers they include from those
# folders and common/) as the build compiled them, and fails on any finding.
# Generated files (moc, rcc, the autogen folders) live in the build folder
# and are never analysed. Needs a built tree: the dialog's sources include
# files that moc writes. It also fails when our code starts changing the
# environment, which the getenv calls marked safe on any thread rely on.
#
#   check-clang-tidy.sh SOURCE_DIR BUILD_DIR [JOBS]
#
# Exits 77 (a skip) when run-clang-tidy is not installed.
set -eu
root=$1
build=$2
jobs=${3:-2}
runner=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
if [ -z "$runner" ]; then
    echo "run-clang-tidy not found (Debian: apt-get install clang-tidy)" >&2
    exit 77
fi
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 2; }
folders='(engine|job|cli|app|tools|common)'
# getenv is marked safe on any thread (NOLINT) because nothing in our
# programs changes the environment: keep it that way.
if grep -rnE '\b(setenv|putenv|unsetenv|clearenv|qputenv|qunsetenv)\(' \
    "$root/engine" "$root/job" "$root/cli" "$root/app" "$root/tools" "$root/common"; then
    echo "the programs change their environment (above): getenv on other threads is then unsafe" >&2
    exit 1
fi
log=$(mktemp)
trap 'rm -f "$log" "$log.raw"' EXIT
# The compile commands may come from g++: clang then leaves g++'s own
# warning switches alone, and compiler warnings are the build's business,
# not this check's (-Wno-error keeps a -Werror build's warnings from
# becoming errors here).
status=0
"$runner" -p "$build" -quiet -j "$jobs" \
    -header-filter="^$root/$folders/" \
    -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-error \
    "^$root/(engine|job|cli|app|tools)/" >"$log.raw" 2>&1 || status=$?
# run-clang-tidy always asks for colours: drop them to read the findings.
esc=$(printf '\033')
sed "s/$esc\[[0-9;]*m//g" "$log.raw" >"$log"
# Any finding fails, also one the configuration leaves a warning.
if [ "$status" -ne 0 ] || grep -Eq ': (warning|error): ' "$log"; then
    grep -E -A3 ': (warning|error): ' "$log" || cat "$log"
    echo "clang-tidy: findings above (configuration: $root/.clang-tidy)" >&2
    exit 1
fi
echo "clang-tidy: no findings"
