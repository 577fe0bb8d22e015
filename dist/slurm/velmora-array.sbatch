#!/bin/sh
# One task of a Velmora array job on a Slurm cluster: converts its slice of a
# list of inputs into a shared folder. velmora-slurm submits it; by hand:
#
#   sbatch --array=0-$((N - 1)) --cpus-per-task=C velmora-array.sbatch LIST N FOLDER [OPTION]...
#
# LIST   the inputs, NUL-separated (velmora-convert --print-inputs --null
#        writes it), on a folder every node sees at the same path
# N      the number of slices; task K (SLURM_ARRAY_TASK_ID, 0-based) converts
#        the K-th, so --array must run from 0 to N-1
# FOLDER the shared output folder
# OPTION more velmora-convert options (velmora-slurm gives --tree --root LIBRARY)
#
# Each task converts with as many processes at once as Slurm gave it CPUs,
# and passes over the results that exist already, so the same submission
# again converts only what is missing. A task that is cancelled or preempted
# (SIGTERM) stops its conversions and leaves no partial result.
#SBATCH --job-name=velmora
set -eu
if [ $# -lt 3 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "usage: sbatch --array=0-\$((N - 1)) $0 LIST N FOLDER [OPTION]..." >&2
  exit 2
fi
list=$1
shards=$2
folder=$3
shift 3
jobs=${SLURM_CPUS_PER_TASK:-${SLURM_CPUS_ON_NODE:-1}}
exec "${VELMORA_CONVERT:-velmora-convert}" --from "$list" --null --shard "$SLURM_ARRAY_TASK_ID/$shards" \
  --jobs "$jobs" --skip-existing -d "$folder" "$@"
