/* kelnocopula: the routines of the copula estimates beyond the rank grid,
 * the second shared object of the package (the first, kelno, holds the
 * rank-grid routines): the local likelihood density of a binned sample in
 * the plane (local_likelihood.cpp), the scaling of a grid to uniform
 * margins (margins.cpp), and what the package asks of the system: the tie
 * of a forked R process to its parent and the memory (system.cpp). Every
 * value is a fixed sequence of double operations in a stated order, under
 * the same rules as kelno (../arithmetic.h).
 *
 * The calling convention of every routine here. Unlike kelno's four entry
 * points, whose contract is the plain .C one with the R functions as their
 * only guard, these routines guard themselves, so that a wrong call is
 * refused rather than read or written past a buffer or left to loop:
 * - every argument is a pointer to an R vector, as .C passes it; a scalar
 *   is element 0 of a vector of length 1;
 * - the last two arguments are `lengths`, the length of every argument
 *   before it, in order (R/native.R builds it from the vectors themselves,
 *   never from a count of its own), and `status`, a single int;
 * - the routine first checks that every scalar has length 1, then reads
 *   the scalars and checks every other length against the length they
 *   imply, then every control (a count, a bandwidth, a tolerance, a
 *   spacing) against its range, NaN being outside every range; data (a
 *   sample, points, cells of a grid) may hold any double unless the
 *   routine says otherwise;
 * - a call that passes every check sets *status to 0 and writes its
 *   outputs; a call that fails one sets *status to the 1-based position of
 *   the first argument refused and writes nothing else, neither an output
 *   nor scratch;
 * - R/native.R turns a status other than 0 into an error that names the
 *   routine and the argument (R validates every argument before the call,
 *   so a refusal is a fault of the package, not of the user).
 * Each routine states its ranges beside its declaration; checkLengths()
 * below is the shared first step.
 */
#ifndef KELNO_COPULA_H
#define KELNO_COPULA_H

#include "../arithmetic.h"

#include <R_ext/Visibility.h>

/* The .C routines, registered with R in init.cpp; no other symbol is
 * exported. */
extern "C" {

/* The local likelihood density of a two-column sample, linearly binned on a
 * regular grid, at k points; at point j without the binned mass of sample
 * row leftOut[j] (1-based; 0 leaves nothing out). Only density is written.
 * Arguments, in order: n (1 or more), sample (2n), k (0 or more), points
 * (2k), leftOut (k, each in 0..n), lower (2, finite), spacing (2, finite
 * and above 0), cells (2, each from 2 to maxLatticeCells), bw (2, finite,
 * above 0, with a square above 0), halfWidth (2, 0 or more), degree (0, 1
 * or 2), density (k), lengths (12), status. See local_likelihood.cpp. */
void localLikelihoodDensity(const int *n, const double *sample, const int *k, const double *points,
                            const int *leftOut, const double *lower, const double *spacing,
                            const int *cells, const double *bw, const int *halfWidth,
                            const int *degree, double *density, const int *lengths, int *status);

/* Row and column factors that scale an m x m grid to row and column means
 * of 1 (iterative proportional fitting); see margins.cpp. The grid, .C's
 * copy, is overwritten with its cells floored at 1e-6 (when the call
 * passes its checks). Arguments: m (1 or more), grid (m^2 cells, each
 * finite), tol (finite, 0 or more), maxSteps (1 to maxMarginSteps), rows
 * (m), cols (m), steps (1), lengths (7), status. */
void uniformMargins(const int *m, double *grid, const double *tol, const int *maxSteps,
                    double *rows, double *cols, int *steps, const int *lengths, int *status);

/* Ties the calling process, a forked child of the R process `parent`, to
 * it: where the system can (Linux), the child is killed when the parent
 * ends, however it ends; alive is set to 1 when `parent` is still the
 * child's parent, 0 when it has already gone. Arguments: parent (1, above
 * 0), alive (1), lengths (2), status. See system.cpp. */
void bindToParent(const int *parent, int *alive, const int *lengths, int *status);

/* The physical memory of the machine in bytes (NaN where unknown) and the
 * soft limit of the process's address space (infinite when there is none).
 * Arguments: physical (1), addressSpace (1), lengths (2), status. See
 * system.cpp. */
void systemMemory(double *physical, double *addressSpace, const int *lengths, int *status);

} /* extern "C" */

/* The largest lattice side of localLikelihoodDensity (R uses at most 1024),
 * and the most sweeps of uniformMargins (R asks for 10,000). */
const int maxLatticeCells = 65536;
const int maxMarginSteps = 1000000;

/* The first step of every routine: lengths[0..count-1] against expected[],
 * a negative entry meaning "not known yet" (a buffer whose length follows
 * from a scalar not read yet) and skipped. Returns the 1-based position of
 * the first mismatch, or 0. */
inline int checkLengths(const int *lengths, const long long *expected, int count)
{
    for (int k = 0; k < count; k++)
        if (expected[k] >= 0 && (long long) lengths[k] != expected[k])
            return k + 1;
    return 0;
}

#endif
