#!/usr/bin/env bash
# Installs the tarball $1 built with AddressSanitizer and UndefinedBehaviorSanitizer
# into lib-sanitize/ and runs the whole test suite against it, R started with
# the ASan runtime preloaded (it carries the UBSan handlers too). Reports from
# any process, child R sessions included, go to lib-sanitize/logs; one file
# there fails the run.
set -euo pipefail
tarball=$1
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
here=$(pwd)
lib=$here/lib-sanitize
logs=$lib/logs

runtime=$(clang -print-file-name="libclang_rt.asan-$(uname -m).so")
if [ ! -f "$runtime" ]; then
  echo "sanitize: no ASan runtime for clang ($runtime); install clang and libclang-rt-dev" >&2
  exit 1
fi

rm -rf "$lib"
mkdir -p "$lib" "$logs"
# The sanitized library cannot load without the runtime, so the install skips
# its load test; the suite loads it next.
R_MAKEVARS_USER=$here/scripts/Makevars.sanitize "$R" CMD INSTALL --preclean --no-test-load \
  --library="$lib" "$tarball"

# R's own allocations are not freed at exit by design, so leak detection is off.
status=0
LD_PRELOAD=$runtime \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$logs/asan \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan \
R_LIBS=$lib \
  "$RSCRIPT" scripts/test.R tests/testthat || status=$?

reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
  for f in $reports; do echo "== $f"; cat "$f"; done
  echo "sanitize: $(echo "$reports" | wc -l) sanitizer report(s)"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: the test suite failed under the sanitizers"
  exit "$status"
fi
echo "sanitize: no sanitizer reports"
