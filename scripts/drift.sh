#!/usr/bin/env bash
# Regenerates man/ and NAMESPACE with roxygen2 in a temporary copy of the
# package and fails when they differ from the committed ones. The R code is
# sourced, not compiled, which is all the documentation needs.
set -euo pipefail
RSCRIPT=${RSCRIPT:-Rscript}
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -R DESCRIPTION NAMESPACE R man "$copy"/
(cd "$copy" && "$RSCRIPT" -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)' > roxygen.log 2>&1) || {
  cat "$copy/roxygen.log"; echo "drift: roxygen2 failed"; exit 1; }
if ! diff -ru man "$copy/man" || ! diff -u NAMESPACE "$copy/NAMESPACE"; then
  echo "drift: man/ or NAMESPACE differ from what roxygen2 generates; run make document and commit"
  exit 1
fi
echo "drift: man/ and NAMESPACE match roxygen2"
