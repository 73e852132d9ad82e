/* kelnocopula: the routines of the copula estimates beyond the rank grid,
 * the second shared object of the package (the first, kelno, holds the
 * rank-grid routines): the local likelihood density of a binned sample in
 * the plane (local_likelihood.cpp, local_fit.h), the scaling of a grid to
 * uniform margins (margins.cpp) and the two together, the leave-one-out
 * criterion of the probit families (probit_criterion.cpp), that of the
 * rank family in the stack (rank_criterion.cpp); and the
 * readers of a fitted grid (reading.cpp). Every value is
 * a fixed sequence of double operations in a stated order, under the same
 * rules as kelno (../arithmetic.h).
 */
#ifndef KELNO_COPULA_H
#define KELNO_COPULA_H

#include "../arithmetic.h"

#include <cmath>

#include <R_ext/Visibility.h>
#include <Rinternals.h>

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

/* The m x m grid of a probit family at some bandwidths, mixed and scaled
 * to uniform margins, and the leave-one-out contribution of every
 * observation read through it; see probit_criterion.cpp. Arguments, in
 * order: n (2 or more), sample (2n), m (1 to 46,340), centres (m),
 * centreDensity (m), rotation (4), jacobian (finite, above 0), u (2n, the
 * pseudo-observations, each in [0, 1]), count (k, 1 to 64), lower (2k, finite),
 * spacing (2k, finite and above 0), cells (2k, each from 2 to 65,536), bw
 * (2k, finite, above 0, with a square above 0), halfWidth (2k, 0 or more),
 * degree (0, 1 or 2), mix (in [0, 1)), tol (finite, 0 or more), maxSteps (1
 * to 10^6), threads (1 to 64), start (0 or mk, each finite and above 0),
 * contributions (nk), rowFactors (mk), colFactors (mk), steps (k), grid (0
 * or m^2 k), inside and own (nk with grids, 0 without), lengths (27),
 * status. */
void probitCriterion(const int *n, const double *sample, const int *m, const double *centres,
                     const double *centreDensity, const double *rotation, const double *jacobian, const double *u,
                     const int *count, const double *lower, const double *spacing,
                     const int *cells, const double *bw, const int *halfWidth, const int *degree, const double *mix,
                     const double *tol, const int *maxSteps, const int *threads, const double *start,
                     double *contributions, double *rowFactors, double *colFactors, int *steps, double *grid,
                     double *inside, double *own, const int *lengths, int *status);

/* The m x m grid of the rank family as the stack reads it at some
 * bandwidths, mixed and scaled to uniform margins, and the leave-one-out
 * contribution of every observation read through it; see
 * rank_criterion.cpp. Arguments, in order: n (2 or more), cells (2n, each
 * in 1..m), u (2n, each in [0, 1]), m (1 to 46,340), count (k, 1 to 64),
 * reach (k, each in 0..m - 1), weights (the sum of reach + 1, each finite,
 * 0 or more), edge (0 or 1), mix (in [0, 1)), tol (finite, 0 or more),
 * maxSteps (1 to 10^6), threads (1 to 64), start (0 or mk, each finite and
 * above 0), contributions (nk), rowFactors (mk), colFactors (mk), steps
 * (k), grid (0 or m^2 k), inside and own (nk with grids, 0 without),
 * lengths (20), status. */
void rankCriterion(const int *n, const int *cells, const double *u, const int *m, const int *count,
                   const int *reach, const double *weights, const int *edge, const double *mix, const double *tol,
                   const int *maxSteps, const int *threads, const double *start, double *contributions,
                   double *rowFactors, double *colFactors, int *steps, double *grid, double *inside, double *own,
                   const int *lengths, int *status);

/* A fitted grid read at points, .Call routines: its density, its copula
 * and its conditional distributions, as R/reading.R defines them; see
 * reading.cpp. */
SEXP readDensity(SEXP m, SEXP g, SEXP points, SEXP reading, SEXP threads);
SEXP readCdf(SEXP m, SEXP corners, SEXP points, SEXP reading, SEXP threads);
SEXP readProfile(SEXP m, SEXP columns, SEXP cum, SEXP density, SEXP k, SEXP points, SEXP xColumn,
                 SEXP reading, SEXP mode, SEXP threads);
SEXP readDraws(SEXP m, SEXP cells, SEXP uniforms, SEXP reading, SEXP threads);

} /* extern "C" */

/* pmax(x, y) and pmin(x, y) of R: x unless y is beyond it (so a NaN x stays). */
inline double pmaxR(double x, double y)
{
    return y > x ? y : x;
}

inline double pminR(double x, double y)
{
    return y < x ? y : x;
}

/* centre_position() of R/reading.R: the centres below and above x of m
 * (1-based) and the weight of the one above. */
inline void centrePosition(double x, long m, long *lower, long *upper, double *weight)
{
    double p = pminR(pmaxR(x * (double) m + 0.5, 1.0), (double) m);
    double top = (double) (m - 1 > 1 ? m - 1 : 1);
    double low = pminR(std::floor(p), top);
    *lower = (long) low;
    *upper = *lower + 1 < m ? *lower + 1 : m;
    *weight = p - low;
}

/* The weights of the corners (a0, b0), (a1, b0), (a0, b1), (a1, b1) of
 * bilinear interpolation with fractions s towards a1 and t towards b1. */
inline void bilinearWeights(double s, double t, double w[4])
{
    w[0] = (1.0 - s) * (1.0 - t);
    w[1] = s * (1.0 - t);
    w[2] = (1.0 - s) * t;
    w[3] = s * t;
}

/* The readers' work on plain pointers (reading.cpp): each checks the points
 * and its controls before it writes to `out`, and gives NULL, or why it
 * refused. u and v hold k values each; `given` givenCount (k or 1); many
 * points are shared out over `threads` threads. */
namespace reading {
const char *densityAt(long m, const double *g, long k, const double *u, const double *v, int reading, int threads,
                      double *out);
const char *cdfAt(long m, const double *corners, long k, const double *u, const double *v, int reading, int threads,
                  double *out);
const char *profileAt(long m, long columns, const double *cum, const double *density, long k, const double *x,
                      const double *given, long givenCount, int reading, int mode, int threads, double *out);
const char *drawPoints(long m, long k, const int *cells, const double *uniforms, int reading, int threads,
                       double *out);
} // namespace reading

/* The first step of a routine under the calling convention (the length of
 * every argument in `lengths`, and a `status` that names the first one
 * refused): lengths[0..count-1] against expected[], a negative entry
 * meaning "not known yet" and skipped. Returns the 1-based position of the
 * first mismatch, or 0. */
inline int checkLengths(const int *lengths, const long long *expected, int count)
{
    for (int k = 0; k < count; k++)
        if (expected[k] >= 0 && (long long) lengths[k] != expected[k])
            return k + 1;
    return 0;
}

namespace margins {

/* Cells below this count as this much (margins.cpp says why). */
constexpr double leastCell = 1e-6;

/* The row and column factors of uniformMargins() for m x m `cells`, each
 * at least leastCell, from the column factors `start` (NULL: all 1);
 * `sums` is scratch of m doubles. */
void fitFactors(const double *cells, int m, double tol, int maxSteps, const double *start, double *sums,
                double *rows, double *cols, int *steps);

} // namespace margins

#endif
