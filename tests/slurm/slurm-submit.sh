#!/usr/bin/env bash
# velmora-slurm's submission with a stand-in sbatch on PATH: the list of
# inputs goes when sbatch fails, and after a submission a job that waits
# for the array's end removes it (the stand-in runs that job at once).
# The real cluster is tests/slurm/slurm-array.sh.
#   slurm-submit.sh BUILD_DIR MEDIA_DIR SOURCE_DIR
set -euo pipefail
BUILD=$1
MEDIA=$2
SOURCE=$3
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-submit-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

mkdir -p "$WORK/bin" "$WORK/lib/a" "$WORK/out"
cp "$MEDIA/audio.wav" "$WORK/lib/a/one.wav"
cp "$MEDIA/audio.mp3" "$WORK/lib/two.mp3"
# The stand-in: fails when STUB_FAIL is set; else records each call, prints
# a job id, and runs a --wrap job's command (as the cluster would later).
cat >"$WORK/bin/sbatch" <<'STUB'
#!/usr/bin/env bash
if [ -n "${STUB_FAIL:-}" ]; then
  echo "sbatch: error: Batch job submission failed: Invalid partition name specified" >&2
  exit 1
fi
printf '%s\n' "$*" >>"$STUB_CALLS"
for arg in "$@"; do
  case $arg in --wrap=*) sh -c "${arg#--wrap=}" ;; esac
done
echo 4242
STUB
chmod +x "$WORK/bin/sbatch"
export PATH=$WORK/bin:$PATH VELMORA_CONVERT=$BUILD/cli/velmora-convert STUB_CALLS=$WORK/calls

lists() { find "$WORK/out/.velmora-slurm" -name 'inputs-*' 2>/dev/null | wc -l; }

echo "== sbatch fails"
if STUB_FAIL=1 "$SOURCE/dist/slurm/velmora-slurm" -n 2 "$WORK/out" "$WORK/lib" >"$WORK/stdout" 2>"$WORK/stderr"; then
  fail "a failed submission exits 0"
fi
grep -q "Invalid partition" "$WORK/stderr" || fail "sbatch's reason is not shown: $(cat "$WORK/stderr")"
[ "$(lists)" -eq 0 ] || fail "the list stays after a failed submission"
[ ! -s "$WORK/stdout" ] || fail "a job id is printed: $(cat "$WORK/stdout")"

echo "== sbatch submits"
"$SOURCE/dist/slurm/velmora-slurm" -n 2 "$WORK/out" "$WORK/lib" >"$WORK/stdout" 2>"$WORK/stderr" ||
  fail "the submission failed: $(cat "$WORK/stderr")"
[ "$(cat "$WORK/stdout")" = 4242 ] || fail "job id: $(cat "$WORK/stdout")"
[ "$(wc -l <"$WORK/calls")" -eq 2 ] || fail "sbatch calls: $(cat "$WORK/calls")"
head -n 1 "$WORK/calls" | grep -q -- "--array=0-1 " || fail "the array: $(head -n 1 "$WORK/calls")"
tail -n 1 "$WORK/calls" | grep -q -- "--dependency=afterany:4242 " ||
  fail "no clean-up after the array: $(tail -n 1 "$WORK/calls")"
[ "$(lists)" -eq 0 ] || fail "the list stays after the clean-up job ran"

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
