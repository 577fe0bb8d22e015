#!/usr/bin/env bash
# Installs a build folder into a temporary DESTDIR and checks what lands
# there, then builds the Debian package from the same folder and checks its
# contents, its computed dependencies and what lintian says of it (no
# errors).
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
need dpkg-parsechangelog
need man
need lintian
need update-mime-database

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
  usr/share/mime/packages/org.velmora.Velmora.xml
  usr/share/doc/velmora/copyright
  usr/share/doc/velmora/changelog.Debian.gz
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
# Warnings too: a type listed twice, a deprecated key.
validation=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate"
[ -z "$validation" ] || fail "desktop-file-validate: $validation"
grep -qx 'Exec=velmora %F' "$desktop" || fail "desktop entry: Exec does not pass the files (%F)"
grep -qx 'Icon=org.velmora.Velmora' "$desktop" || fail "desktop entry: icon name"
# GIO ignores wildcards: every extension the picker offers must have its
# type listed. The types are those of a MIME database made from the
# desktop's own definitions and the package's, as update-mime-database makes
# it on an installed system.
listed=$(sed -n 's/^MimeType=//p' "$desktop" | tr ';' '\n')
mkdir -p "$WORK/mime/packages"
cp /usr/share/mime/packages/freedesktop.org.xml "$ROOT/usr/share/mime/packages/org.velmora.Velmora.xml" "$WORK/mime/packages/"
update-mime-database "$WORK/mime" >"$WORK/mime.log" 2>&1 ||
  { cat "$WORK/mime.log" >&2; fail "update-mime-database with the package's types"; }
"$BUILD/dist/velmora-mime-types" --extensions >"$WORK/extensions.txt" || fail "velmora-mime-types --extensions"
[ "$(wc -l <"$WORK/extensions.txt")" -gt 50 ] || fail "velmora-mime-types lists too few extensions"
while read -r extension type; do
  globbed=$(awk -F: -v pattern="*.$extension" 'tolower($3) == pattern {print $2}' "$WORK/mime/globs2")
  grep -qxF "$type" <<<"$globbed" ||
    fail "*.$extension: the MIME database gives '$(echo $globbed)', not $type"
  grep -qxF "$type" <<<"$listed" || fail "*.$extension: $type is not in the desktop entry's MimeType"
done <"$WORK/extensions.txt"

echo "== icon"
svg=$ROOT/usr/share/icons/hicolor/scalable/apps/org.velmora.Velmora.svg
grep -q '<svg xmlns="http://www.w3.org/2000/svg"' "$svg" || fail "the icon is not an SVG"

echo "== metainfo"
metainfo=$ROOT/usr/share/metainfo/org.velmora.Velmora.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo" || fail "metainfo: no project licence"
grep -q '<url type="homepage">https\?://' "$metainfo" || fail "metainfo: no home page"
grep -q '<image type="source">https\?://.*\.png</image>' "$metainfo" || fail "metainfo: no screenshot"

echo "== copyright and changelog"
copyright=$ROOT/usr/share/doc/velmora/copyright
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
  fail "copyright: not in the machine-readable format"
grep -qx 'License: GPL-3+' "$copyright" || fail "copyright: no GPL-3+ licence"
changelog=$ROOT/usr/share/doc/velmora/changelog.Debian.gz
gzip -t "$changelog" || fail "changelog.Debian.gz is not gzip"
deb_version=$(gzip -dc "$changelog" | dpkg-parsechangelog -l - -S Version) || fail "dpkg-parsechangelog"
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
  for lib in libavcodec59 libavformat59 libavutil57 libswscale6 libswresample4; do
    grep -Eq "(^|, )$lib \(>= " <<<"$depends" || fail "Depends lacks $lib: $depends"
  done
  # The device and filter libraries are loaded on first use, not linked, so
  # the package names them itself.
  grep -Eq "(^|, )libavdevice59(,| |$)" <<<"$depends" || fail "Depends lacks libavdevice59: $depends"
  grep -Eq "(^|, )libavfilter8(,| |$)" <<<"$depends" || fail "Depends lacks libavfilter8: $depends"
  [ "$WITH_DIALOG" = OFF ] || grep -q 'libqt6widgets6' <<<"$depends" || fail "Depends lacks libqt6widgets6: $depends"
  # The same files as the install, under /usr.
  dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | sort >"$WORK/packaged.txt"
  diff -u "$WORK/expected.txt" "$WORK/packaged.txt" || fail "package contents differ from the install"
  [ "$(dpkg-deb -f "$deb" Package)" = velmora ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$deb_version" ] || fail "package version is not the changelog's $deb_version"
  case $deb_version in "$version"-*) ;; *) fail "package version $deb_version is not $version-REVISION" ;; esac
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  case $maintainer in *@localhost* | "") fail "maintainer '$maintainer'" ;; esac
  [ -n "$(dpkg-deb -f "$deb" Homepage)" ] || fail "no Homepage"

  echo "== lintian"
  # Errors fail the check; warnings are listed (README explains those left).
  lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install and package: all checks passed"
