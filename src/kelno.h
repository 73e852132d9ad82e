/* kelno: discrete Gaussian kernel smoothing on the integer rank grid.
 *
 * Every result is defined as a sequence of double operations in a fixed
 * order (arithmetic.h says how the build keeps it so).
 */
#ifndef KELNO_H
#define KELNO_H

#include "arithmetic.h"

#include <R_ext/Visibility.h>

extern "C" {

/* exp(-x^2 / (2 bw^2)), the unnormalised kernel weight (src/kernel.cpp). */
attribute_visible double kerFunc(double x, double bw);

/* .C entry points. Scalars are element 0 of their vectors; only out is
 * written. The windowed sums are in src/window.cpp, the all-pairs sums in
 * src/allpairs.cpp, the grid in src/distribution.cpp. */
attribute_visible void loglikelihoodVec(const int *n, const int *d, const double *ranks,
                                        const double *bw, const double *nOffset, double *out);
attribute_visible void ufploglikelihoodVec(const int *n, const int *d, const double *ranks,
                                           const double *bw, const double *nOffset, double *out);
attribute_visible void getDistribution(const int *n, const int *ranks, const double *bw,
                                       const double *mixWeight, double *out);

} /* extern "C" */

/* The normalised weights for rank differences -halfWidth..halfWidth, the
 * weight for difference k at position k + halfWidth; storage from R_alloc
 * (src/kernel.cpp). Internal: shared by the three .C entry points. */
double *kernelTable(double bw, int *halfWidth);

#endif
