#!/usr/bin/env bash
# Installs a build folder into a temporary DESTDIR and checks what lands
# there, then builds the Debian package from the same folder and checks its
# contents and computed dependencies.
#   check-install.sh BUILD_DIR MEDIA_DIR WITH_DIALOG(ON|OFF)
set -euo pipefail
BUILD=$1
MEDIA=$2
WITH_DIALOG=$3

WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-install-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
ROOT=$WORK/root
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
need() { command -v "$1" >/dev/null || { echo "FAIL: $1 is missing (scripts/install-deps installs it)" >&2; exit 1; }; }
need desktop-file-validate
need appstreamcli
need dpkg-deb
need man

# The sanitizer runtime must not report at exit in the checks below.
export ASAN_OPTIONS=detect_leaks=0

echo "== cmake --install into $ROOT"
DESTDIR=$ROOT cmake --install "$BUILD" --prefix /usr >"$WORK/install.log"

programs=(velmora-convert velmora-engine velmora-faststart velmora-slurm)
[ "$WITH_DIALOG" = ON ] && programs=(velmora "${programs[@]}")
expected=(
  usr/share/applications/org.velmora.Velmora.desktop
  usr/share/icons/hicolor/scalable/apps/org.velmora.Velmora.svg
  usr/share/metainfo/org.velmora.Velmora.metainfo.xml
  usr/share/velmora/slurm/velmora-array.sbatch
)
for p in velmora velmora-convert velmora-engine velmora-faststart velmora-slurm; do
  expected+=("usr/share/man/man1/$p.1.gz")
done
for p in "${programs[@]}"; do expected+=("usr/bin/$p"); done

# Exactly the expected files, nothing more (no test programs, no headers).
(cd "$ROOT" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$WORK/installed.txt"
printf '%s\n' "${expected[@]}" | sort >"$WORK/expected.txt"
if ! diff -u "$WORK/expected.txt" "$WORK/installed.txt"; then fail "installed files differ from the expected list"; fi

for p in "${programs[@]}"; do
  [ -x "$ROOT/usr/bin/$p" ] || fail "usr/bin/$p is not executable"
done

echo "== desktop entry"
desktop=$ROOT/usr/share/applications/org.velmora.Velmora.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Exec=velmora %F' "$desktop" || fail "desktop entry: Exec does not pass the files (%F)"
grep -qx 'Icon=org.velmora.Velmora' "$desktop" || fail "desktop entry: icon name"
for type in 'video/\*' 'audio/\*'; do
  grep -q "^MimeType=.*${type};" "$desktop" || fail "desktop entry: no $type"
done

echo "== icon"
svg=$ROOT/usr/share/icons/hicolor/scalable/apps/org.velmora.Velmora.svg
grep -q '<svg xmlns="http://www.w3.org/2000/svg"' "$svg" || fail "the icon is not an SVG"

echo "== metainfo"
appstreamcli validate --no-net "$ROOT/usr/share/metainfo/org.velmora.Velmora.metainfo.xml" || fail "appstreamcli validate"
version=$("$ROOT/usr/bin/velmora-convert" --version | awk '{print $2}')
grep -q "<release version=\"$version\"" "$ROOT/usr/share/metainfo/org.velmora.Velmora.metainfo.xml" ||
  fail "metainfo: no release $version"

echo "== man pages"
for page in "$ROOT"/usr/share/man/man1/*.1.gz; do
  name=$(basename "$page" .1.gz)
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$WORK/$name.txt") || fail "man $name"
  [ -z "$warnings" ] || fail "man $name warns: $warnings"
  grep -q "^NAME" "$WORK/$name.txt" && grep -q "^ *$name " "$WORK/$name.txt" || fail "man $name: no NAME line"
done
# The programs' help texts point at pages that are installed.
hint=$("$ROOT/usr/bin/velmora-engine" -hide_banner -h 2>&1 | sed -n 's/.*See man \([^ ]*\) .*/\1/p')
[ -n "$hint" ] && [ -f "$ROOT/usr/share/man/man1/$hint.1.gz" ] || fail "velmora-engine -h points at man '$hint'"
for p in velmora-faststart velmora-convert velmora-slurm; do
  "$ROOT/usr/bin/$p" --help >"$WORK/$p.help" || fail "$p --help exits non-zero"
  grep -q "^Usage: $p " "$WORK/$p.help" || fail "$p --help has no usage line"
  grep -q "^  -h, --help" "$WORK/$p.help" || fail "$p --help does not list --help"
done
grep -qF "See velmora-faststart(1)" "$WORK/velmora-faststart.help" || fail "velmora-faststart --help names no man page"

echo "== the installed converter converts"
"$ROOT/usr/bin/velmora-convert" --version
[ -f "$MEDIA/audio.wav" ] || fail "fixture $MEDIA/audio.wav is missing"
mkdir "$WORK/out"
"$ROOT/usr/bin/velmora-convert" "$MEDIA/audio.wav" "$WORK/out" sound >"$WORK/convert.out" 2>"$WORK/convert.err" ||
  { cat "$WORK/convert.err" >&2; fail "installed velmora-convert failed"; }
[ -s "$WORK/out/sound.m4a" ] || fail "installed velmora-convert wrote no sound.m4a"

echo "== the installed Slurm submitter"
[ -x "$ROOT/usr/share/velmora/slurm/velmora-array.sbatch" ] || fail "velmora-array.sbatch is not executable"
PATH=$ROOT/usr/bin:$PATH "$ROOT/usr/bin/velmora-slurm" --version | grep -qx "velmora-slurm $version" ||
  fail "velmora-slurm --version"

echo "== cpack -G DEB"
cpack -G DEB -B "$WORK/pkg" --config "$BUILD/CPackConfig.cmake" >"$WORK/cpack.log" 2>&1 ||
  { cat "$WORK/cpack.log" >&2; fail "cpack"; }
debs=("$WORK"/pkg/velmora_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "cpack wrote no velmora_*.deb"
else
  deb=${debs[0]}
  echo "package: $(basename "$deb")"
  dpkg-deb -I "$deb"
  dpkg-deb -c "$deb"
  depends=$(dpkg-deb -f "$deb" Depends)
  # Computed from the binaries: the media libraries appear with versions.
  for lib in libavcodec59 libavformat59 libavfilter8 libavutil57 libswscale6 libswresample4 libavdevice59; do
    echo "$depends" | grep -Eq "(^|, )$lib \(>= " || fail "Depends lacks $lib: $depends"
  done
  [ "$WITH_DIALOG" = OFF ] || echo "$depends" | grep -q 'libqt6widgets6' || fail "Depends lacks libqt6widgets6: $depends"
  # The same files as the install, under /usr.
  dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | sort >"$WORK/packaged.txt"
  diff -u "$WORK/expected.txt" "$WORK/packaged.txt" || fail "package contents differ from the install"
  [ "$(dpkg-deb -f "$deb" Package)" = velmora ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install and package: all checks passed"
