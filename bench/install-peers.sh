#!/bin/sh
# Installs the tools that bench/peers.R and bench/quality.R compare kelno
# with. Debian's packages where they exist; np, kdecopula and copula have
# none, so they come from CRAN into bench/peers-lib/ (git-ignored), with the
# few of their dependencies that Debian lacks (qrng, ADGofTest, pspline).
# None of them is a dependency of kelno.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

debs="r-cran-ks r-cran-kernsmooth r-cran-mass python3-sklearn
      r-cran-boot r-cran-cubature r-cran-quadprog r-cran-quantreg
      r-cran-rcpp r-cran-rcpparmadillo r-cran-rcppeigen r-cran-locfit r-cran-lattice
      r-cran-matrix r-cran-cluster r-cran-colorspace r-cran-gsl r-cran-pcapp
      r-cran-stabledist r-cran-mvtnorm r-cran-numderiv"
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
wanted <- c("np", "kdecopula", "copula")
missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing))
  install.packages(missing, lib = lib, repos = "https://cloud.r-project.org",
                   Ncpus = 2)
for (p in wanted)
  if (!requireNamespace(p, quietly = TRUE)) stop("could not install ", p)
' "$here/peers-lib"
