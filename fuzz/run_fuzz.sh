#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan), replays each one's
# saved corpus and regression inputs, then fuzzes each for a fixed time.
#
#   fuzz/run_fuzz.sh [SECONDS] [BUILD_DIR]
#
# SECONDS   how long to fuzz after the replay, shared evenly by the targets
#           (default 90; 0 replays only)
# BUILD_DIR where to build (default ${TMPDIR:-/tmp}/isotree-build-fuzz-<id of
#           the source tree>)
#
# Targets, each with its corpus in fuzz/corpus/NAME and its regression inputs
# in tests/data/regressions/NAME:
#   image   whole images, opened and walked (image_fuzzer)
#   stream  the stream handler's layouts and sector reads (stream_fuzzer)
#   isofs   whole images through the sector layouts and the ISO 9660 / Joliet
#           walk, every file read back (isofs_fuzzer)
#   susp    a record's system use field, its continuation areas and zisofs
#           (susp_fuzzer)
#   boot    the El Torito catalog and partition tables, through --info (boot_fuzzer)
#   udf     UDF volumes, opened, walked and their files read (udf_fuzzer)
#   cue, nrg, chd, mds, ccd   the container parsers, each on its own file kind
#   filters the gzip, xz, zstd and bzip2 decoders behind the byte sources
#
# Environment:
#   CXX_FUZZ                  the clang++ to use (default clang++-14, else clang++)
#   ISOTREE_FUZZ_TARGETS      which targets to run (default: all of them)
#   ISOTREE_FUZZ_WORK_CORPUS  a folder that keeps the grown corpora between
#                             runs, one subfolder per target, each seeded from
#                             the saved corpus when empty. Without it the run
#                             fuzzes on throw-away copies.
#   ISOTREE_FUZZ_ARTIFACTS    where crashing, leaking, slow or memory-hungry
#                             inputs are written (default BUILD_DIR/artifacts)
#
# Exits non-zero when the build fails or when the replay or the fuzzing finds
# anything; the finding's input is then in the artifacts folder.
set -euo pipefail

seconds=${1:-90}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$here")
# One build folder per source tree: CMake refuses a folder configured for
# another one, and CI builds from a fresh clone.
tree_id=$(printf '%s' "$source_dir" | cksum | cut -d' ' -f1)
build_dir=${2:-${TMPDIR:-/tmp}/isotree-build-fuzz-$tree_id}
artifacts=${ISOTREE_FUZZ_ARTIFACTS:-$build_dir/artifacts}

if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "run_fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2
  exit 2
fi

cxx=${CXX_FUZZ:-}
if [[ -z $cxx ]]; then
  for candidate in clang++-14 clang++; do
    if command -v "$candidate" >/dev/null; then
      cxx=$candidate
      break
    fi
  done
fi
if [[ -z $cxx ]]; then
  echo "run_fuzz.sh: no clang++ found (libFuzzer needs clang); set CXX_FUZZ" >&2
  exit 2
fi

generator=()
if command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DISOTREE_BUILD_FUZZ=ON -DISOTREE_BUILD_TESTS=OFF -DISOTREE_BUILD_BENCH=OFF \
  -DISOTREE_SANITIZE=OFF >/dev/null
known_targets=" image stream isofs susp boot udf cue nrg chd mds ccd filters "
targets=(${ISOTREE_FUZZ_TARGETS:-image stream isofs susp boot udf cue nrg chd mds ccd filters})
for target in "${targets[@]}"; do
  if [[ $known_targets != *" $target "* ]]; then
    echo "run_fuzz.sh: unknown target '$target' (known:$known_targets)" >&2
    exit 2
  fi
done
cmake --build "$build_dir" --target "${targets[@]/%/_fuzzer}"

# The replay logs and the throw-away corpora go with the run.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/isotree-run-fuzz-XXXXXX")
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mkdir -p "$artifacts"
# A hang shows as a timeout, a memory blow-up as going over the RSS limit or
# as a single allocation above it. An image input may be a whole small image;
# a stream input only describes one.
#
# With a custom mutator libFuzzer lets inputs grow to -max_len at once; the
# image target's then swell to megabytes of padding within a minute, and
# copying and hashing them costs more than the run itself. -len_control
# brings back the default: inputs stay near the corpus' sizes and grow only
# when the small ones stop finding anything.
#
# Each target runs as one process on a corpus of its own: -reload=0 spares it
# listing the folder every second and reading back what it wrote there itself.
common=(-timeout=10 -rss_limit_mb=2048 -reload=0)
declare -A extra=(
  [image]="-max_len=2097152 -len_control=100 -dict=$here/iso.dict"
  [stream]="-max_len=4096"
  [isofs]="-max_len=2097152 -len_control=100 -dict=$here/iso.dict"
  [susp]="-max_len=65536 -len_control=100"
  [boot]="-max_len=65536"
  [udf]="-max_len=1048576 -len_control=100"
  [cue]="-max_len=8192"
  [nrg]="-max_len=65536"
  [chd]="-max_len=65536"
  [mds]="-max_len=8192"
  [ccd]="-max_len=8192"
  [filters]="-max_len=65536"
)

for target in "${targets[@]}"; do
  fuzzer=$build_dir/${target}_fuzzer
  read -r -a flags <<<"${extra[$target]}"
  replay=()
  for dir in "$here/corpus/$target" "$source_dir/tests/data/regressions/$target"; do
    if [[ -d $dir ]]; then
      while IFS= read -r -d '' file; do
        replay+=("$file")
      done < <(find "$dir" -type f ! -name '*.md' -print0 | sort -z)
    fi
  done
  echo "run_fuzz.sh: $target: replaying ${#replay[@]} saved inputs"
  if ((${#replay[@]} > 0)); then
    "$fuzzer" "${common[@]}" "${flags[@]}" -artifact_prefix="$artifacts/$target-" "${replay[@]}" \
      >"$scratch/replay-$target.log" 2>&1 || {
      cat "$scratch/replay-$target.log" >&2
      echo "run_fuzz.sh: $target: a saved input fails; see above" >&2
      exit 1
    }
  fi
  echo "run_fuzz.sh: $target: replay clean"
done

if ((seconds == 0)); then
  exit 0
fi

share=$(((seconds + ${#targets[@]} - 1) / ${#targets[@]}))
for target in "${targets[@]}"; do
  fuzzer=$build_dir/${target}_fuzzer
  read -r -a flags <<<"${extra[$target]}"
  if [[ -n ${ISOTREE_FUZZ_WORK_CORPUS:-} ]]; then
    work=$ISOTREE_FUZZ_WORK_CORPUS/$target
  else
    work=$scratch/corpus-$target
  fi
  mkdir -p "$work"
  if [[ -z $(ls -A "$work") && -d $here/corpus/$target ]]; then
    cp "$here/corpus/$target"/* "$work"/
  fi
  echo "run_fuzz.sh: $target: fuzzing for $share s on $work"
  status=0
  "$fuzzer" "${common[@]}" "${flags[@]}" -max_total_time="$share" -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$work" || status=$?
  if ((status != 0)); then
    echo "run_fuzz.sh: $target: the fuzzer found a problem (exit $status); inputs in $artifacts:" >&2
    ls -l "$artifacts" >&2
    exit 1
  fi
  echo "run_fuzz.sh: $target: no findings in $share s"
done
