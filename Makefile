# The standard R tools, wrapped. Everything is built into the checkout:
# the package library in lib/, the tarball and the check directory here.
R       ?= R
RSCRIPT ?= Rscript
PKG     := kelno
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
LIB     := $(CURDIR)/lib
SOURCES := DESCRIPTION NAMESPACE configure configure.win $(wildcard R/*.R src/*.cpp src/*.h src/copula/*.cpp src/copula/*.h src/Makevars* src/*.def man/*.Rd tests/*.R tests/testthat/*.R tests/testthat/*.rds)

export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))

.PHONY: all build install test check demo bench peers quality vines document drift lint structure flag-matrix clean sanitize fuzz soak

all: install

$(TARBALL): $(SOURCES)
	$(R) CMD build --no-manual --no-build-vignettes .

build: $(TARBALL)

$(LIB)/$(PKG)/DESCRIPTION: $(TARBALL)
	mkdir -p $(LIB)
	$(R) CMD INSTALL --library=$(LIB) $(TARBALL)

install: $(LIB)/$(PKG)/DESCRIPTION

test: install
	$(RSCRIPT) scripts/test.R tests/testthat

# --as-cran without the network checks; fails on ERROR, WARNING and on any
# NOTE that .ci/check-notes-allowed does not accept. It needs checkbashisms
# (Debian's devscripts) for the configure scripts, and the suggested packages
# installed: --as-cran looks up the maintainer of any that is missing in
# CRAN's package database, over the network.
check: $(TARBALL)
	_R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FORCE_SUGGESTS_=false \
	  $(R) CMD check --as-cran --no-manual $(TARBALL)
	scripts/check-log.sh $(PKG).Rcheck/00check.log .ci/check-notes-allowed

demo: install
	$(RSCRIPT) scripts/demo.R

bench: install
	@for f in $(filter-out bench/common.R bench/peers.R bench/quality.R bench/margins.R bench/vines.R,$(wildcard bench/*.R)); do \
	  echo "== $$f"; $(RSCRIPT) $$f || exit 1; done

# Out-of-sample quality against kdecopula and ks; needs bench/install-peers.sh first.
quality: install
	$(RSCRIPT) bench/quality.R

# Vines against rvinecopulib and kdevine; needs bench/install-peers.sh first.
vines: install
	$(RSCRIPT) bench/vines.R

# The comparison with other tools; needs bench/install-peers.sh first.
peers: install
	$(RSCRIPT) bench/peers.R

# libFuzzer on the entry points, linked with a stand-in for R and with the
# bench/ transcriptions as references (fuzz/). The library gets edge
# coverage without comparison tracing: traced comparisons in its inner loops
# took three quarters of the time and guide nothing; the transcriptions get
# no coverage at all.
FUZZ_SECONDS ?= 300
FUZZ_RUNS    ?= 1000000
FUZZ_BIN     := fuzz/build/kelno-fuzz
FUZZ_SAN     := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
FUZZ_CXX      = clang++ -std=gnu++14 -g -O2 -DNDEBUG $(FUZZ_SAN) $(shell $(R) CMD config --cppflags) -Isrc -Ifuzz

$(FUZZ_BIN): $(wildcard src/*.cpp src/*.h fuzz/*.cpp fuzz/*.h bench/*-direct.cpp bench/*_loops.cpp)
	rm -rf fuzz/build/obj && mkdir -p fuzz/build/obj
	for f in $(wildcard src/*.cpp); do \
	  $(FUZZ_CXX) -fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp -c $$f \
	    -o fuzz/build/obj/lib-$$(basename $$f .cpp).o || exit 1; done
	$(FUZZ_CXX) -fsanitize=fuzzer-no-link -c fuzz/fuzz_entry.cpp -o fuzz/build/obj/fuzz_entry.o
	$(FUZZ_CXX) -c fuzz/r_standin.cpp -o fuzz/build/obj/r_standin.o
	$(FUZZ_CXX) -c fuzz/transcriptions.cpp -o fuzz/build/obj/transcriptions.o
	clang++ -fsanitize=fuzzer $(FUZZ_SAN) -o $@ fuzz/build/obj/*.o

# Two more targets, with the same stand-in for R (allowing the routines'
# more storage requests): kelnocopula's routines under their calling
# convention (fuzz/fuzz_copula.cpp, src/copula/copula.h), and those that
# the default fit and the readers run (fuzz/fuzz_probit.cpp).
FUZZ_COPULA_BIN := fuzz/build/kelnocopula-fuzz
COPULA_FUZZED   := src/copula/local_likelihood.cpp src/copula/margins.cpp src/copula/window_rows.cpp
FUZZ_PROBIT_BIN := fuzz/build/probit-fuzz
PROBIT_FUZZED   := src/copula/probit_criterion.cpp src/copula/probit_search.cpp src/copula/margins.cpp \
                   src/copula/reading.cpp

# The recipe of both: $(1) the build folder's stem, $(2) the sources
# fuzzed, $(3) the fuzz target's source in fuzz/.
define fuzz_binary
	rm -rf fuzz/build/$(1)-obj && mkdir -p fuzz/build/$(1)-obj
	for f in $(2); do \
	  $(FUZZ_CXX) -fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp -c $$f \
	    -o fuzz/build/$(1)-obj/lib-$$(basename $$f .cpp).o || exit 1; done
	$(FUZZ_CXX) -fsanitize=fuzzer-no-link -c fuzz/$(3).cpp -o fuzz/build/$(1)-obj/$(3).o
	$(FUZZ_CXX) -DSTANDIN_MAX_REQUESTS=8 -c fuzz/r_standin.cpp -o fuzz/build/$(1)-obj/r_standin.o
	clang++ -fsanitize=fuzzer $(FUZZ_SAN) -pthread -o $@ fuzz/build/$(1)-obj/*.o
endef

$(FUZZ_COPULA_BIN): $(COPULA_FUZZED) $(wildcard src/copula/*.h) src/arithmetic.h src/window_sums.h fuzz/fuzz_copula.cpp fuzz/fuzz_bytes.h \
                    fuzz/r_standin.cpp fuzz/r_standin.h
	$(call fuzz_binary,copula,$(COPULA_FUZZED),fuzz_copula)

$(FUZZ_PROBIT_BIN): $(PROBIT_FUZZED) $(wildcard src/copula/*.h) src/arithmetic.h fuzz/fuzz_probit.cpp fuzz/fuzz_bytes.h \
                    fuzz/r_standin.cpp fuzz/r_standin.h
	$(call fuzz_binary,probit,$(PROBIT_FUZZED),fuzz_probit)

# New inputs go to fuzz/build/corpus (and fuzz/build/copula-corpus,
# fuzz/build/probit-corpus); fuzz/corpus (fuzz/copula-corpus,
# fuzz/probit-corpus) holds the kept seeds. FUZZ_SECONDS and FUZZ_RUNS are
# for the library; each other target runs a fifth of each.
fuzz: $(FUZZ_BIN) $(FUZZ_COPULA_BIN) $(FUZZ_PROBIT_BIN)
	mkdir -p fuzz/build/corpus fuzz/build/copula-corpus fuzz/build/probit-corpus
	$(FUZZ_BIN) -runs=$(FUZZ_RUNS) -max_total_time=$(FUZZ_SECONDS) -max_len=1200 -timeout=10 \
	  -print_final_stats=1 -artifact_prefix=fuzz/build/ fuzz/build/corpus fuzz/corpus
	$(FUZZ_COPULA_BIN) -runs=$$(( $(FUZZ_RUNS) / 5 )) -max_total_time=$$(( $(FUZZ_SECONDS) / 5 + 1 )) -max_len=1200 \
	  -timeout=10 -print_final_stats=1 -artifact_prefix=fuzz/build/copula- fuzz/build/copula-corpus fuzz/copula-corpus
	$(FUZZ_PROBIT_BIN) -runs=$$(( $(FUZZ_RUNS) / 5 )) -max_total_time=$$(( $(FUZZ_SECONDS) / 5 + 1 )) -max_len=1200 \
	  -timeout=10 -print_final_stats=1 -artifact_prefix=fuzz/build/probit- fuzz/build/probit-corpus fuzz/probit-corpus

soak: install
	$(RSCRIPT) scripts/soak.R

sanitize: $(TARBALL)
	R="$(R)" RSCRIPT="$(RSCRIPT)" scripts/sanitize.sh $(TARBALL)

document:
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)'

# man/ and NAMESPACE regenerated in a temporary copy must equal the committed ones.
drift:
	scripts/drift.sh

lint:
	$(RSCRIPT) -e 'lints <- lintr::lint_package(); print(lints); quit(status = length(lints) > 0)'

# Which file of R/ calls which; fails when two files call each other.
structure:
	$(RSCRIPT) scripts/file-calls.R R

# Every compiler and flag set either installs bit-exact or is refused by configure.
flag-matrix: $(TARBALL)
	R="$(R)" RSCRIPT="$(RSCRIPT)" scripts/flag-matrix.sh $(TARBALL)

clean:
	rm -rf $(LIB) $(TARBALL) $(PKG).Rcheck flag-matrix src/*.o src/*.so src/*.dll src/copula/*.o
