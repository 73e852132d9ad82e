#!/bin/sh
# Installs the tools that bench/peers.R and bench/quality.R compare kelno
# with. Debian's packages where they exist; np, kdecopula, copula and
# rvinecopulib have none, so they come from CRAN into bench/peers-lib/
# (git-ignored; KELNO_PEERS_LIB=DIR puts them elsewhere), with the few of
# their dependencies that Debian lacks or ships too old (qrng, ADGofTest,
# pspline; BH, RcppEigen, RcppThread, wdm, kde1d, randtoolbox, rngWELL).
# None of them is a dependency of kelno. CRAN is the one R is configured
# with (getOption("repos")).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
lib=${KELNO_PEERS_LIB:-$here/peers-lib}

debs="r-cran-ks r-cran-kernsmooth r-cran-mass python3-sklearn
      r-cran-boot r-cran-cubature r-cran-quadprog r-cran-quantreg
      r-cran-rcpp r-cran-rcpparmadillo r-cran-rcppeigen r-cran-locfit r-cran-lattice
      r-cran-matrix r-cran-cluster r-cran-colorspace r-cran-gsl r-cran-pcapp
      r-cran-stabledist r-cran-mvtnorm r-cran-numderiv r-cran-assertthat"
missing=""
for p in $debs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi

# R 4.2 compiles C++ as C++14 by default; np's dependency crs and
# rvinecopulib (with wdm and kde1d) need C++17.
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
makevars=$tmp/makevars
printf 'CXX = g++ -std=gnu++17\nCXX14 = g++ -std=gnu++17\n' > "$makevars"
export R_MAKEVARS_USER="$makevars"
Rscript -e '
lib <- commandArgs(TRUE)[1]
.libPaths(c(lib, .libPaths()))
wanted <- c("np", "kdecopula", "copula")
missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing))
  install.packages(missing, lib = lib, Ncpus = 2)
for (p in wanted)
  if (!requireNamespace(p, quietly = TRUE)) stop("could not install ", p)
' "$lib"

# rvinecopulib's headers need newer BH and RcppEigen than Debian's (1.74 and
# 0.3.3.9), so those come from CRAN into the peers library, where they shadow
# Debian's; then RcppThread, wdm and kde1d (with randtoolbox and rngWELL),
# which Debian lacks. Each is skipped when a version at least the one this
# was tried with is already found.
Rscript -e '
lib <- commandArgs(TRUE)[1]
.libPaths(c(lib, .libPaths()))
need <- c(BH = "1.90.0-1", RcppEigen = "0.3.4.0.2", RcppThread = "2.4.0",
          wdm = "0.3.0", kde1d = "1.2.2")
has <- function(p, v)
  tryCatch(packageVersion(p) >= package_version(v), error = function(e) FALSE)
for (p in names(need)) {
  if (has(p, need[[p]])) next
  install.packages(p, lib = lib, Ncpus = 2)
  if (!has(p, need[[p]])) stop("could not install ", p, " >= ", need[[p]])
}
' "$lib"

# rvinecopulib 1.0.0.1.0 declares R >= 4.3.0, so install.packages() refuses
# it on R 4.2; it builds and runs on R 4.2 all the same. So its CRAN source
# (or the Archive's, once CRAN has moved on) is unpacked here, R (>= 4.3.0)
# in its DESCRIPTION relaxed to R (>= 4.2.0), and it is built with the
# C++17 makevars above and two parallel compile jobs.
rvc=1.0.0.1.0
if ! Rscript -e '.libPaths(c(commandArgs(TRUE)[1], .libPaths()))
  ok <- tryCatch(packageVersion("rvinecopulib") >= commandArgs(TRUE)[2],
                 error = function(e) FALSE)
  quit(status = if (ok) 0 else 1)' "$lib" "$rvc"; then
  Rscript -e '
  args <- commandArgs(TRUE); dir <- args[1]; v <- args[2]
  repo <- getOption("repos")[["CRAN"]]
  if (is.null(repo) || identical(repo, "@CRAN@")) stop("R has no CRAN repository configured (options(repos))")
  dest <- file.path(dir, paste0("rvinecopulib_", v, ".tar.gz"))
  # filters = list(): keep the packages that need a newer R than this one.
  av <- available.packages(repos = repo, type = "source", filters = list())
  if ("rvinecopulib" %in% rownames(av) && av["rvinecopulib", "Version"] == v) {
    download.packages("rvinecopulib", dir, available = av, repos = repo,
                      type = "source")
  } else {
    download.file(paste0(repo, "/src/contrib/Archive/rvinecopulib/",
                         basename(dest)), dest, mode = "wb")
  }
  if (!file.exists(dest)) stop("could not download ", basename(dest))
  ' "$tmp" "$rvc"
  tar -xzf "$tmp/rvinecopulib_$rvc.tar.gz" -C "$tmp"
  sed -i 's/R (>= 4\.3\.0)/R (>= 4.2.0)/' "$tmp/rvinecopulib/DESCRIPTION"
  grep -q 'R (>= 4\.2\.0)' "$tmp/rvinecopulib/DESCRIPTION"
  R_LIBS="$lib${R_LIBS:+:$R_LIBS}" MAKEFLAGS="${MAKEFLAGS:--j2}" \
    R CMD INSTALL --library="$lib" "$tmp/rvinecopulib"
fi
Rscript -e '.libPaths(c(commandArgs(TRUE)[1], .libPaths()))
  if (!requireNamespace("rvinecopulib", quietly = TRUE))
    stop("could not install rvinecopulib")' "$lib"

# kdevine (vines of kdecopula's pair copulas, for bench/vines.R), where it
# installs: it is optional, and its absence is reported by the bench.
Rscript -e '.libPaths(c(commandArgs(TRUE)[1], .libPaths()))
  if (!requireNamespace("kdevine", quietly = TRUE))
    try(install.packages("kdevine", lib = commandArgs(TRUE)[1], Ncpus = 2))
  if (!requireNamespace("kdevine", quietly = TRUE)) message("kdevine did not install; bench/vines.R runs without it")' "$lib" || true
