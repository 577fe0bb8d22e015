#!/usr/bin/env bash
# A library converted on a real one-node Slurm cluster, started here on
# localhost (munged, slurmctld, slurmd with everything in a temporary
# folder): an array job of three tasks over a dozen small inputs, checked
# against a local run of the same inputs; then a running array cancelled
# midway and the same command submitted again. Every daemon and process this
# test started is stopped when it ends, also when it fails.
#   slurm-array.sh BUILD_DIR MEDIA_DIR SOURCE_DIR
# Needs root (slurmd starts the jobs); exits 77 (skipped) without it.
set -euo pipefail
BUILD=$1
MEDIA=$2
SOURCE=$3

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: slurmd needs root to start jobs"
  exit 77
fi
for program in munged slurmctld slurmd sbatch squeue scancel sinfo; do
  command -v "$program" >/dev/null || { echo "FAIL: $program is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-slurm-XXXXXX")
chmod 700 "$WORK"
# The processes started for this test carry a mark in their environment
# (the daemons, the steps they start and the jobs), so all of them can be
# found; this shell and its helpers do not.
MARK=VELMORA_SLURM_TEST=$WORK
pids=()

ours() { # the pids of every process still running with this test's mark
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "$MARK"; then echo "$pid"; fi
  done
}

cleanup() {
  local status=$? pid left
  set +e
  if [ ${#pids[@]} -ge 2 ] && kill -0 "${pids[1]}" 2>/dev/null; then scancel --quiet --partition=velmora 2>/dev/null; fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 50); do
    left=$(ours)
    [ -z "$left" ] && break
    sleep 0.2
  done
  left=$(ours)
  # shellcheck disable=SC2086
  [ -z "$left" ] || kill -KILL $left 2>/dev/null
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ $status -ne 0 ]; then
    for log in "$WORK"/log/*.log; do
      echo "---- $log (last lines)"
      tail -n 20 "$log"
    done
  fi
  rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A TCP port on localhost that nothing listens on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# Waits until `test` succeeds, up to `seconds`; false after that.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.5
  done
}

echo "== a one-node cluster in $WORK"
mkdir -p "$WORK/munge" "$WORK/state" "$WORK/spool" "$WORK/log" "$WORK/jobtmp"
chmod 700 "$WORK/munge"
head -c 1024 /dev/urandom >"$WORK/munge/munge.key"
chmod 400 "$WORK/munge/munge.key"
env "$MARK" munged --foreground --force --key-file="$WORK/munge/munge.key" --socket="$WORK/munge/socket" \
  --pid-file="$WORK/munge/munged.pid" --log-file="$WORK/log/munged.log" --seed-file="$WORK/munge/seed" \
  >"$WORK/log/munged.out" 2>&1 &
pids+=($!)
wait_for 10 test -S "$WORK/munge/socket" || { echo "FAIL: munged did not start" >&2; exit 1; }

export SLURM_CONF=$WORK/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=velmora
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$WORK/munge/socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$WORK/state
SlurmdSpoolDir=$WORK/spool
SlurmctldPidFile=$WORK/slurmctld.pid
SlurmdPidFile=$WORK/slurmd.pid
SlurmctldLogFile=$WORK/log/slurmctld.log
SlurmdLogFile=$WORK/log/slurmd.log
# A machine without systemd or a delegated cgroup tree: no cgroup plugins.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
KillWait=10
NodeName=velmora NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=velmora Nodes=velmora Default=YES MaxTime=INFINITE State=UP
EOF
env "$MARK" slurmctld -D -i >"$WORK/log/slurmctld.out" 2>&1 &
pids+=($!)
env "$MARK" slurmd -D -N velmora >"$WORK/log/slurmd.out" 2>&1 &
pids+=($!)
node_idle() { [ "$(sinfo -h -n velmora -o %t 2>/dev/null)" = idle ]; }
wait_for 60 node_idle || { echo "FAIL: the node did not come up: $(sinfo 2>&1)" >&2; exit 1; }

export VELMORA_CONVERT=$BUILD/cli/velmora-convert
export TMPDIR=$WORK/jobtmp # the jobs' temporary files, checked below
export ASAN_OPTIONS=detect_leaks=0
SUBMIT=$SOURCE/dist/slurm/velmora-slurm

# The top-level boxes of an MP4 file, one a line.
boxes() {
  local file=$1 offset=0 total size type
  total=$(stat -c %s "$file")
  while [ $offset -lt $total ]; do
    size=$(od -An -tu4 --endian=big -j $offset -N 4 "$file" | tr -d ' ')
    type=$(dd if="$file" bs=1 skip=$((offset + 4)) count=4 status=none)
    if [ "$size" -eq 1 ]; then size=$(od -An -tu8 --endian=big -j $((offset + 8)) -N 8 "$file" | tr -d ' '); fi
    [ "$size" -ge 8 ] || { echo "bad-size"; return; }
    echo "$type"
    offset=$((offset + size))
  done
}
# A complete result: ftyp, then the index, then the media data.
complete() {
  [ "$(boxes "$1" | grep -E '^(ftyp|moov|mdat)$' | tr '\n' ' ')" = "ftyp moov mdat " ]
}
# Waits for every task of an array job to leave the queue.
finished() { [ -z "$(squeue -h -j "$1" -o %i 2>/dev/null)" ]; }
# Nothing partial or temporary anywhere.
check_clean() {
  local partial temporary
  partial=$(find "$1" -name '.*.part')
  [ -z "$partial" ] || fail "partial files left: $partial"
  temporary=$(find "$WORK/jobtmp" -mindepth 1)
  [ -z "$temporary" ] || fail "temporary files left: $temporary"
  wait_for 20 no_job_processes || fail "processes of the jobs still run: $(ps -o pid=,ppid=,args= -p "$(job_processes | paste -sd,)")"
}
# The processes of jobs and steps: all that carry the mark but the daemons
# (and slurmctld's helper, slurmscriptd).
job_processes() {
  local pid
  for pid in $(ours); do
    case $(cat "/proc/$pid/comm" 2>/dev/null) in munged | slurmctld | slurmd | slurmscriptd | '') ;; *) echo "$pid" ;; esac
  done
}
no_job_processes() { [ -z "$(job_processes)" ]; }

echo "== a dozen inputs in three tasks, against a local run"
LIB=$WORK/library
mkdir -p "$LIB/2019/Summer" "$LIB/2019/Winter" "$LIB/voice" "$LIB/.hidden"
i=0
for name in video_audio.mkv audio.wav audio.mp3 video_only.mp4 audio_opus.ogg fps_10.mp4; do
  i=$((i + 1))
  cp "$MEDIA/$name" "$LIB/2019/Summer/clip$i.${name##*.}"
  upper=${name##*.}
  cp "$MEDIA/$name" "$LIB/2019/Winter/CLIP$i.${upper^^}"
done
cp "$MEDIA/audio.wav" "$LIB/.hidden/skipped.wav"
echo "not media" >"$LIB/voice/notes.txt"
OUT=$WORK/out
job=$(env "$MARK" "$SUBMIT" --shards 3 --cpus 1 "$OUT" "$LIB")
wait_for 240 finished "$job" || fail "array job $job did not finish within 4 minutes"
"$VELMORA_CONVERT" --tree -d "$WORK/local" "$LIB" >"$WORK/log/local.log" 2>&1 || fail "the local run failed"
expected=$(cd "$WORK/local" && find . -type f | sort)
got=$(cd "$OUT" && find . -path ./.velmora-slurm -prune -o -type f -print | sort)
[ "$(echo "$expected" | wc -l)" -eq 12 ] || fail "the local run gave $(echo "$expected" | wc -l) results, not 12"
[ "$got" = "$expected" ] || fail "the cluster's results differ from the local run's: $(diff <(echo "$expected") <(echo "$got"))"
for result in $got; do
  complete "$OUT/$result" || fail "$result is not a complete MP4/M4A: $(boxes "$OUT/$result" | tr '\n' ' ')"
  cmp -s "$OUT/$result" "$WORK/local/$result" || fail "$result differs from the local run's"
done
for task in 0 1 2; do
  grep -q "inputs: .* converted, 0 skipped, 0 failed" "$OUT/.velmora-slurm/${job}_$task.log" ||
    fail "task $task: $(cat "$OUT/.velmora-slurm/${job}_$task.log")"
done
check_clean "$OUT"

echo "== an array cancelled midway, then submitted again"
LIB2=$WORK/library2
mkdir -p "$LIB2/a" "$LIB2/b"
for n in 1 2 3; do
  cp "$MEDIA/long_640x480.mkv" "$LIB2/a/long$n.mkv"
  cp "$MEDIA/long_640x480.mkv" "$LIB2/b/long$n.mkv"
done
OUT2=$WORK/out2
# Every conversion of this submission stops at its 20th frame until the
# test lets it go: one task is let go, and the cancel comes once its first
# result is there, while the others still wait at their first input.
HOLD=$WORK/hold
mkdir -p "$HOLD"
job=$(env "$MARK" "VELMORA_TEST_HOLD=20:$HOLD" "$SUBMIT" --shards 3 --cpus 1 "$OUT2" "$LIB2")
held_one() { [ -n "$(find "$HOLD" -name 'held.*' -print -quit)" ]; }
some_result() { [ -n "$(find "$OUT2" -name '*.mp4' -print -quit 2>/dev/null)" ]; }
wait_for 240 held_one || fail "no conversion of array job $job reached its 20th frame within 4 minutes"
rm -f "$(find "$HOLD" -name 'held.*' -print -quit)"
wait_for 240 some_result || fail "no result of array job $job within 4 minutes"
scancel "$job"
wait_for 60 finished "$job" || fail "the cancelled array job $job is still in the queue"
done_before=$(cd "$OUT2" && find . -name '*.mp4' | sort)
echo "results when cancelled: $(echo "$done_before" | wc -l) of 6"
[ "$(echo "$done_before" | wc -l)" -eq 1 ] || fail "the cancel came after $(echo "$done_before" | wc -l) results, not after the one let go"
for result in $done_before; do complete "$OUT2/$result" || fail "$result is not complete after the cancel"; done
check_clean "$OUT2"
declare -A stamp
for result in $done_before; do stamp[$result]=$(stat -c %i:%Y "$OUT2/$result"); done

job=$(env "$MARK" "$SUBMIT" --shards 3 --cpus 1 "$OUT2" "$LIB2")
wait_for 240 finished "$job" || fail "array job $job did not finish within 4 minutes"
all=$(cd "$OUT2" && find . -name '*.mp4' | sort)
[ "$all" = "$(printf './a/long%s.mp4\n' 1 2 3; printf './b/long%s.mp4\n' 1 2 3)" ] || fail "after the second submission: $all"
for result in $all; do complete "$OUT2/$result" || fail "$result is not complete"; done
for result in $done_before; do
  [ "$(stat -c %i:%Y "$OUT2/$result")" = "${stamp[$result]}" ] || fail "$result was converted again"
done
check_clean "$OUT2"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
