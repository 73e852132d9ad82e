/* kelnocopula: the routines of the copula estimates beyond the rank grid,
 * the second shared object of the package (the first, kelno, holds the
 * rank-grid routines): the local likelihood density of a binned sample in
 * the plane (local_likelihood.cpp, local_fit.h), the scaling of a grid to
 * uniform margins (margins.cpp) and the two together, the leave-one-out
 * criterion of the probit families (probit_criterion.cpp) and their
 * bandwidth search (probit_search.cpp), that of the rank
 * family in the stack (rank_criterion.cpp); the readers of a fitted grid
 * (reading.cpp); and what the package asks of the system: the tie of a
 * forked R process to its parent and the memory (system.cpp).
 * Every value is a fixed sequence of double operations in a stated order,
 * under the same rules as kelno (../arithmetic.h).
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
 * below is the shared first step. The readers, and probitGrids, are .Call
 * routines (.C would copy their large inputs and outputs): they check the
 * type and length of every argument themselves, and raise R's error (or,
 * probitGrids, return the status) before or after their work, never with
 * heap memory of their own taken (reading_calls.cpp).
 */
#ifndef KELNO_COPULA_H
#define KELNO_COPULA_H

#include "../arithmetic.h"

#include <cmath>
#include <stddef.h>
#include <stdint.h>

#include <R_ext/Visibility.h>
#include <Rinternals.h>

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

/* The windowed leave-one-out kernel sums of some rows of a sample against
 * all of its rows, each the bits kelno's windowed routine forms for that
 * row (window_rows.cpp). Arguments: n (1 or more), d (1 or more),
 * halfWidth (0 to 2^30), count (0 to n), index (n d grid indices, column
 * by column, the first column ascending), table (2 halfWidth + 1 weights,
 * each from 0 to 1), rows (count 0-based positions, strictly
 * ascending), sums (count), lengths (8), status. */
void windowRowSums(const int *n, const int *d, const int *halfWidth, const int *count, const int *index,
                   const double *table, const int *rows, double *sums, const int *lengths, int *status);

/* The m x m grid of a probit family at some bandwidths, mixed and scaled
 * to uniform margins, and the leave-one-out contribution of every
 * observation read through it; see probit_criterion.cpp. Arguments, in
 * order: n (2 or more), sample (2n), weights (0, or n: each finite, 0 or
 * more, at least two above 0), m (1 to 46,340), centres (m),
 * centreDensity (m), rotation (4), jacobian (finite, above 0), u (2n, the
 * pseudo-observations, each in [0, 1]), count (k, 1 to 64), lower (2k, finite),
 * spacing (2k, finite and above 0), cells (2k, each from 2 to 65,536), bw
 * (2k, finite, above 0, with a square above 0), halfWidth (2k, 0 or more),
 * degree (k, each 0, 1 or 2), mix (in [0, 1)), tol (finite, 0 or more), maxSteps (1
 * to 10^6), threads (1 to 64), start (0 or mk, each finite and above 0),
 * contributions (nk), rowFactors (mk), colFactors (mk), steps (k), grid (0
 * or m^2 k), inside and own (nk with grids, 0 without), lengths (28),
 * status. */
void probitCriterion(const int *n, const double *sample, const double *weights, const int *m, const double *centres,
                     const double *centreDensity, const double *rotation, const double *jacobian, const double *u,
                     const int *count, const double *lower, const double *spacing,
                     const int *cells, const double *bw, const int *halfWidth, const int *degree, const double *mix,
                     const double *tol, const int *maxSteps, const int *threads, const double *start,
                     double *contributions, double *rowFactors, double *colFactors, int *steps, double *grid,
                     double *inside, double *own, const int *lengths, int *status);

/* The same with the grids, as a .Call routine: .C's copies of a buffer of
 * m^2 k cells, and R's of each grid out of it, took a twentieth of a
 * default fit at n = 500. `inputs` is a list of probitCriterion's first 21
 * arguments (n to start), integer vectors where it takes ints and double
 * vectors elsewhere; the result a list of contributions, rowFactors,
 * colFactors, steps, the k grids (m x m matrices), inside, own and
 * status, which is the position of the first argument refused (as
 * probitCriterion sets it, the outputs counted as given) with nothing
 * else made, or 0. */
SEXP probitGrids(SEXP inputs);

/* The bandwidth of each of some probit families that the search of the
 * stack finds on an m x m grid (the criterion without the grid, as
 * probitCriterion evaluates it); see probit_search.cpp. Arguments, in
 * order: n, sample, weights, m, centres, centreDensity, rotation, jacobian
 * and u as probitCriterion takes them; ranges (8, finite: the scores'
 * lowest and highest on each axis, then the lowest and highest of the
 * scores and the points together, each pair by axis), families (f, 1 to
 * 64), degree (f, each 0, 1 or 2), initial (3f, the first bandwidths of
 * each family's search, ascending, finite and above 0), initialCount (f,
 * each 1 to 3), limits (2, finite, 0 < lower < upper), ratio (finite,
 * above 1), mix, tol, maxSteps and threads as probitCriterion takes them;
 * bw (f), evaluations (f), largest (f) and found (f), the outputs; lengths
 * (24), status. */
void probitSearch(const int *n, const double *sample, const double *weights, const int *m, const double *centres,
                  const double *centreDensity, const double *rotation, const double *jacobian, const double *u,
                  const double *ranges, const int *families, const int *degree, const double *initial,
                  const int *initialCount, const double *limits, const double *ratio, const double *mix,
                  const double *tol, const int *maxSteps, const int *threads, double *bw, int *evaluations,
                  double *largest, int *found, const int *lengths, int *status);

/* The m x m grid of the rank family as the stack reads it at some
 * bandwidths, mixed and scaled to uniform margins, and the leave-one-out
 * contribution of every observation read through it; see
 * rank_criterion.cpp. Arguments, in order: n (2 or more), cells (2n, each
 * in 1..m), u (2n, each in [0, 1]), observed (0, or n weights: each finite,
 * 0 or more, at least two above 0), m (1 to 46,340), count (k, 1 to 64),
 * reach (k, each in 0..m - 1), weights (the sum of reach + 1, each finite,
 * 0 or more), edge (0 or 1), mix (in [0, 1)), tol (finite, 0 or more),
 * maxSteps (1 to 10^6), threads (1 to 64), start (0 or mk, each finite and
 * above 0), contributions (nk), rowFactors (mk), colFactors (mk), steps
 * (k), grid (0 or m^2 k), inside and own (nk with grids, 0 without),
 * lengths (21), status. */
void rankCriterion(const int *n, const int *cells, const double *u, const double *observed, const int *m, const int *count,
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
SEXP columnCumsums(SEXP g, SEXP rows, SEXP leadingZero, SEXP extended);

/* Kendall's tau b of the columns of two double matrices of one size, pair
 * by pair (concordance.cpp), a .Call routine. */
SEXP kendallTaus(SEXP first, SEXP second);

/* The weighted sum of some grids of one size, as R's sum of their products
 * in order (reading_calls.cpp): one pass where R makes a grid of each
 * product and of each partial sum. */
SEXP weightedSum(SEXP grids, SEXP weights);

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

/* Buffers that different threads write over and over (the running sums
 * of the margin scalings side by side) start on cache lines of their own:
 * otherwise two share the line at their boundary and pass it between the
 * processors at every write, which doubled the time of two scalings at
 * once (lines of 64 bytes). lineStart(): the first address of a cache
 * line at or after `memory` (at most 56 bytes on); lineBlocks(): `count`
 * blocks of `length` doubles from R_alloc (so: before the call's threads
 * start), `*stride` doubles apart, each starting a line. */
const size_t lineDoubles = 8;
const size_t lineBytes = lineDoubles * sizeof(double);

inline double *lineStart(void *memory)
{
    char *at = (char *) memory;
    return (double *) (at + (lineBytes - (uintptr_t) at % lineBytes) % lineBytes);
}

inline double *lineBlocks(size_t length, size_t count, size_t *stride)
{
    *stride = (length + lineDoubles - 1) / lineDoubles * lineDoubles;
    return lineStart(R_alloc(*stride * count + lineDoubles, (int) sizeof(double)));
}

/* target[i] + factor * source[i] for i in [0, count), in place, four at a
 * time over buffers that do not overlap, which lets the compiler use
 * vector instructions: each element takes the same two roundings as one
 * at a time. */
inline void addScaled(double *__restrict target, const double *__restrict source, double factor, size_t count)
{
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        target[i] = target[i] + source[i] * factor;
        target[i + 1] = target[i + 1] + source[i + 1] * factor;
        target[i + 2] = target[i + 2] + source[i + 2] * factor;
        target[i + 3] = target[i + 3] + source[i + 3] * factor;
    }
    for (; i < count; i++)
        target[i] = target[i] + source[i] * factor;
}

/* target[i] + factor * (power[i] * source[i]) likewise. */
inline void addScaledProducts(double *__restrict target, const double *__restrict power,
                              const double *__restrict source, double factor, size_t count)
{
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        target[i] = target[i] + factor * (power[i] * source[i]);
        target[i + 1] = target[i + 1] + factor * (power[i + 1] * source[i + 1]);
        target[i + 2] = target[i + 2] + factor * (power[i + 2] * source[i + 2]);
        target[i + 3] = target[i + 3] + factor * (power[i + 3] * source[i + 3]);
    }
    for (; i < count; i++)
        target[i] = target[i] + factor * (power[i] * source[i]);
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

/* probitCriterion's work on plain pointers, for probitGrids
 * (reading_calls.cpp): its arguments n to start as values and pointers
 * (weights and start NULL where none are given), its outputs, and bandwidth
 * e's grid at grids[e] (grids NULL for none, and then inside and own are
 * not written). criterionMisfit() gives the position of the first argument
 * refused, as probitCriterion sets its status, for arguments of the
 * lengths `lengths` (28, the grid's m^2 k); evaluateCriterion() does the
 * work of a call that passed it. */
namespace probit {

/* probitCriterion's arguments in order, 1-based as its status names them;
 * probitGrids takes the first `inputCount` of them, the ints as integer
 * vectors and the others as double vectors. */
namespace criterion {
enum Argument {
    aN = 1, aSample, aWeights, aM, aCentres, aCentreDensity, aRotation, aJacobian, aU, aCount, aLower,
    aSpacing, aCells, aBw, aHalfWidth, aDegree, aMix, aTol, aMaxSteps, aThreads, aStart, aContributions,
    aRowFactors, aColFactors, aSteps, aGrid, aInside, aOwn, argumentCount = aOwn, inputCount = aStart
};
const int scalarArguments[] = {aN, aM, aJacobian, aCount, aMix, aTol, aMaxSteps, aThreads};
const int scalarCount = (int) (sizeof scalarArguments / sizeof scalarArguments[0]);
inline bool takesInts(int at)
{
    return at == aN || at == aM || at == aCount || at == aCells || at == aHalfWidth || at == aDegree ||
           at == aMaxSteps || at == aThreads;
}
} // namespace criterion

struct CriterionCall {
    int n, m, count;
    const double *sample, *weights, *centres, *centreDensity, *rotation, *u;
    double jacobian;
    const double *lower, *spacing;
    const int *cells;
    const double *bw;
    const int *halfWidth, *degree;
    double mix, tol;
    int maxSteps, threads;
    const double *start;
    double *contributions, *rowFactors, *colFactors;
    int *steps;
    double *const *grids;
    double *inside, *own;
};
int criterionMisfit(const CriterionCall &C, const int *lengths);
void evaluateCriterion(const CriterionCall &C);
} // namespace probit

/* The largest lattice side of localLikelihoodDensity (R uses at most 1024),
 * and the most sweeps of uniformMargins (R asks for 10,000). */
const int maxLatticeCells = 65536;
const int maxMarginSteps = 1000000;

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

namespace team {
class Team;
}

namespace margins {

/* Cells below this count as this much (margins.cpp says why). */
constexpr double leastCell = 1e-6;

/* The row and column factors of uniformMargins() for m x m `cells`, each
 * at least leastCell, from the column factors `start` (NULL: all 1);
 * `sums` is scratch of m doubles. */
void fitFactors(const double *cells, int m, double tol, int maxSteps, const double *start, double *sums,
                double *rows, double *cols, int *steps);

/* One grid's scaling for fitFactorsShared(): fitFactors()' arguments
 * (`cells` NULL for no grid), and m doubles of scratch for the columns'
 * changes (`relative`, NULL for none: the grid's sweeps then run on one
 * thread). */
struct Scaling {
    const double *cells, *start;
    double *sums, *rows, *cols;
    int *steps;
    double *relative;
};

/* fitFactors() for `count` grids of m a side over the team `crew`, each
 * with the bits fitFactors() gives it (margins.cpp). */
void fitFactorsShared(team::Team &crew, long count, const Scaling *grids, int m, double tol, int maxSteps);

} // namespace margins

#endif
