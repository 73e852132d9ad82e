/* kelnocopula: the routines of the copula estimates beyond the rank grid,
 * the second shared object of the package (the first, kelno, holds the
 * rank-grid routines): the local likelihood density of a binned sample in
 * the plane (local_likelihood.cpp) and the scaling of a grid to uniform
 * margins (margins.cpp). Every value is a fixed sequence of double
 * operations in a stated order, under the same rules as kelno
 * (../arithmetic.h).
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
 * row leftOut[j] (1-based; 0 leaves nothing out). Scalars are element 0 of
 * their vectors; only density is written. See local_likelihood.cpp. */
void localLikelihoodDensity(const int *n, const double *sample, const int *k, const double *points,
                        const int *leftOut, const double *lower, const double *spacing,
                        const int *cells, const double *bw, const int *halfWidth,
                        const int *degree, double *density);

/* Row and column factors that scale an m x m grid to row and column means
 * of 1 (iterative proportional fitting); see margins.cpp. The grid, .C's
 * copy, is overwritten with its cells floored at 1e-6. */
void uniformMargins(const int *m, double *grid, const double *tol, const int *maxSteps,
                    double *rows, double *cols, int *steps);

} /* extern "C" */

#endif
