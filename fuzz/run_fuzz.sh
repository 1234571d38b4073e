#!/usr/bin/env bash
# Builds the libFuzzer target with clang (ASan + UBSan), replays the saved
# corpus and the regression inputs, then fuzzes for a fixed time.
#
#   fuzz/run_fuzz.sh [SECONDS] [BUILD_DIR]
#
# SECONDS   how long to fuzz after the replay (default 90; 0 replays only)
# BUILD_DIR where to build (default ${TMPDIR:-/tmp}/isotree-build-fuzz-<id of
#           the source tree>)
#
# Environment:
#   CXX_FUZZ                  the clang++ to use (default clang++-14, else clang++)
#   ISOTREE_FUZZ_WORK_CORPUS  a folder that keeps the grown corpus between runs;
#                             seeded from the saved corpus when empty. Without
#                             it the run fuzzes on a throw-away copy.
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
cmake --build "$build_dir" --target image_fuzzer
fuzzer=$build_dir/image_fuzzer

# The replay log and the throw-away corpus go with the run.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/isotree-run-fuzz-XXXXXX")
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mkdir -p "$artifacts"
# A hang shows as a timeout, a memory blow-up as going over the RSS limit or
# as a single allocation above it.
limits=(-timeout=10 -rss_limit_mb=2048 -max_len=2097152)

replay=()
for dir in "$here/corpus" "$source_dir/tests/data/regressions"; do
  if [[ -d $dir ]]; then
    while IFS= read -r -d '' file; do
      replay+=("$file")
    done < <(find "$dir" -type f ! -name '*.md' -print0 | sort -z)
  fi
done
echo "run_fuzz.sh: replaying ${#replay[@]} saved inputs"
if ((${#replay[@]} > 0)); then
  "$fuzzer" "${limits[@]}" -artifact_prefix="$artifacts/" "${replay[@]}" \
    >"$scratch/replay.log" 2>&1 || {
    cat "$scratch/replay.log" >&2
    echo "run_fuzz.sh: a saved input fails; see above" >&2
    exit 1
  }
fi
echo "run_fuzz.sh: replay clean"

if ((seconds == 0)); then
  exit 0
fi

work=${ISOTREE_FUZZ_WORK_CORPUS:-$scratch/corpus}
mkdir -p "$work"
if [[ -z $(ls -A "$work") ]]; then
  cp "$here"/corpus/* "$work"/
fi
echo "run_fuzz.sh: fuzzing for $seconds s on $work"
status=0
"$fuzzer" "${limits[@]}" -dict="$here/iso.dict" -max_total_time="$seconds" \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" || status=$?
if ((status != 0)); then
  echo "run_fuzz.sh: the fuzzer found a problem (exit $status); inputs in $artifacts:" >&2
  ls -l "$artifacts" >&2
  exit 1
fi
echo "run_fuzz.sh: no findings in $seconds s"
