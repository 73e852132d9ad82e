#!/usr/bin/env bash
# Installs the tarball $1 once per compiler and flag set below, each from its
# own R_MAKEVARS_USER file into its own library under flag-matrix/. A build
# must either install and then pass the test files that compare bit for bit
# against references, or be refused by configure with the message that names
# one of the flags that change results. A build whose flags hold none of them
# must install; an installed -march=native build must hold no fused
# multiply-add instruction. Three builds run at a time.
set -euo pipefail
here=$(pwd)
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
top=$here/flag-matrix
jobs=${FLAG_MATRIX_JOBS:-3}

# name|compiler|CXXFLAGS
builds='gcc-default|g++|-g -O2
gcc-O3-native|g++|-O3 -march=native
gcc-contract-fast|g++|-O2 -ffp-contract=fast
gcc-O3-native-contract-fast|g++|-O3 -march=native -ffp-contract=fast
gcc-fast-math|g++|-O2 -ffast-math
gcc-unsafe-math|g++|-O2 -funsafe-math-optimizations
clang-default|clang++|-g -O2
clang-O3-native|clang++|-O3 -march=native
clang-contract-fast|clang++|-O2 -ffp-contract=fast
clang-O3-native-contract-fast|clang++|-O3 -march=native -ffp-contract=fast
clang-Ofast|clang++|-Ofast -march=native'

offending='-ffp-contract=fast|-ffast-math|-Ofast|-funsafe-math-optimizations'
reference_tests='test-kernel.R test-window.R test-allpairs.R test-distribution.R test-families.R test-toolbox.R'

run_build() {
  local name=$1 cxx=$2 flags=$3 tarball=$4
  local dir=$top/$name start=$SECONDS
  rm -rf "$dir"
  mkdir -p "$dir/lib" "$dir/tests"
  printf 'CXX = %s\nCXXFLAGS = %s\n' "$cxx" "$flags" > "$dir/Makevars"
  local named=
  named=$(grep -oE -- "(^| )($offending)( |$)" <<< " $flags " | tr -d ' ' | tail -n 1 || true)
  if ! R_MAKEVARS_USER=$dir/Makevars "$R" CMD INSTALL --library="$dir/lib" "$tarball" \
         > "$dir/install.log" 2>&1; then
    local message
    message=$(grep -m 1 'kelno cannot be built with' "$dir/install.log" || true)
    if [ -z "$message" ]; then
      echo "$name: FAIL: the install failed without the refusal message (see $dir/install.log)"
      return 1
    fi
    if [ -z "$named" ] || ! grep -q -- "with $named" <<< "$message"; then
      echo "$name: FAIL: refused, but not naming a listed flag of '$flags': $message"
      return 1
    fi
    echo "$name: refused ($((SECONDS - start)) s): ${message#configure: error: }"
    return 0
  fi
  local so
  for so in "$dir"/lib/kelno/libs/*.so; do
    if command -v objdump > /dev/null 2>&1 && [ -f "$so" ] &&
       objdump -d "$so" | grep -qE '[[:space:]](v?fn?m(add|sub)[0-9a-z]*|fml[as])[[:space:]]'; then
      echo "$name: FAIL: installed, but $(basename "$so") holds fused multiply-add instructions"
      return 1
    fi
  done
  for f in "$here"/tests/testthat/helper-*.R; do ln -s "$f" "$dir/tests/"; done
  for f in $reference_tests; do ln -s "$here/tests/testthat/$f" "$dir/tests/"; done
  if ! R_LIBS=$dir/lib "$RSCRIPT" "$here/scripts/test.R" "$dir/tests" > "$dir/test.log" 2>&1; then
    echo "$name: FAIL: installed, but the reference tests fail: $(tail -n 1 "$dir/test.log") (see $dir/test.log)"
    return 1
  fi
  echo "$name: installed, bit-exact ($((SECONDS - start)) s): $(tail -n 1 "$dir/test.log")"
}

if [ "${1:-}" = --one ]; then
  shift
  run_build "$@"
  exit
fi

tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
command -v clang++ > /dev/null 2>&1 || { echo "flag-matrix: clang++ is missing" >&2; exit 1; }
rm -rf "$top"
mkdir -p "$top"
status=0
printf '%s\n' "$builds" | tr '\n' '\0' |
  xargs -0 -P "$jobs" -I{} bash -c 'IFS="|" read -r name cxx flags <<< "$1"; exec bash "$0" --one "$name" "$cxx" "$flags" "$2"' \
    "$here/scripts/flag-matrix.sh" {} "$tarball" > "$top/results.txt" || status=$?
sort "$top/results.txt"
if [ "$status" -ne 0 ] || grep -q ': FAIL:' "$top/results.txt"; then
  echo "flag-matrix: some builds neither matched the references nor were refused"
  exit 1
fi
echo "flag-matrix: every build is bit-exact or refused with the message"
