#!/bin/sh
# Installs the tools that bench/peers.R compares kelno with. Debian's packages
# where they exist; np has none, so it comes from CRAN into bench/peers-lib/
# (git-ignored). None of them is a dependency of kelno.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

debs="r-cran-ks r-cran-kernsmooth r-cran-mass python3-sklearn
      r-cran-boot r-cran-cubature r-cran-quadprog r-cran-quantreg"
missing=""
for p in $debs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi

# R 4.2 compiles C++ as C++14 by default; np's dependency crs needs C++17.
mkdir -p "$here/peers-lib"
makevars=$(mktemp)
trap 'rm -f "$makevars"' EXIT
printf 'CXX = g++ -std=gnu++17\nCXX14 = g++ -std=gnu++17\n' > "$makevars"
R_MAKEVARS_USER=$makevars Rscript -e '
lib <- commandArgs(TRUE)[1]
.libPaths(c(lib, .libPaths()))
if (!requireNamespace("np", quietly = TRUE))
  install.packages("np", lib = lib, repos = "https://cloud.r-project.org",
                   Ncpus = 2)
stopifnot(requireNamespace("np", quietly = TRUE))
' "$here/peers-lib"
