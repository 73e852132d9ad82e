#include "probit_evaluation.h"
#include "team.h"

#define R_NO_REMAP
#include <R.h>

#include <cmath>
#include <stddef.h>

/*
 * Some bandwidths of a probit family (R/family-probit.R) in one call, each
 * evaluated on its own exactly as it would be alone: the
 * sample `w` on its unit principal axes binned on the lattice, each
 * observation with its weight (`weights`, or 1 each when none are given),
 * and its kernel moments (local_fit.h); the local fit at the m x m cell centres
 * z = (centres[a], centres[b]) of the unit square's probit scale, taken to
 * the principal axes by w = R z (`rotation`, column-major); that density
 * taken to the copula scale, jacobian / (phi(z1) phi(z2)) with phi(z) the
 * normal density at the centres (`centreDensity`), and mixed with
 * independence, (1 - mix) f + mix; the factors that scale the grid to
 * uniform margins (margins.cpp, to the relative tolerance `tol`, from the
 * column factors `start` when they are given, from 1 otherwise); and for
 * every observation i, at its pseudo-observation u_i, the same estimate
 * without it (its weight taken from the sample's) at the four centres around it (centrePosition(), copula.h),
 * scaled by the same factors and read bilinearly:
 *
 *   contribution_i = sum over its corners k of v_k (1 - mix) f_-i(k)
 *                    (rows[a_k] cols[b_k]),
 *
 * the corners (lower1, lower2), (upper1, lower2), (lower1, upper2),
 * (upper1, upper2) with the bilinear weights v of the fractions s, t of the
 * way to the upper ones: (1 - s)(1 - t), s (1 - t), (1 - s) t, s t. The four terms are added in
 * that order from the first; each corner value is (mixed * rows) * cols.
 * With buffers for the grids (m^2 for each bandwidth, or none), the scaled
 * grid, each cell (max(mixed, 1e-6) * rows[a]) * cols[b]; with them the
 * in-sample value at each observation, read as the contributions are from
 * the estimate with every observation (`inside`), and the part of it that
 * the observation gives itself (`own`): inside less (W - w_i) / W times the
 * contribution less the observation's share of the independence part, the
 * same reading of mix * rows * cols times w_i / W, for an observation of
 * weight w_i among a total weight W (1 and n without weights). The total
 * weight adds the weights in the order of the sample.
 *
 * Every cell, every corner and every observation is computed on its own,
 * so the work is shared out over `threads` threads (team.h) without
 * changing a bit; the binning, which adds the observations in their order,
 * runs on one thread for each bandwidth, and the margin scaling's sweeps,
 * which follow one another, each over the team with the bits of one
 * thread (margins.cpp). Bandwidth e has its lattice in element
 * (axis, e) of lower, spacing, cells, bw and halfWidth, the degree of its
 * local fit in degree[e] (so that the grids of the log-linear and the
 * log-quadratic families can be made in one call), its starting
 * factors (when given) in column e of `start`, its results in column e of
 * contributions, rowFactors, colFactors and grid and in steps[e].
 *
 * The calling convention of kelnocopula (copula.h): `lengths` holds the
 * length of every argument before it, and a call whose buffers or controls
 * do not fit sets `status` to the position of the first one refused and
 * writes nothing else.
 */

namespace {

using namespace probit;
using namespace probit::criterion;

/* The lattice's nodes a side, at most (R uses at most 1024). */
const int mostLatticeCells = 65536;

bool positiveFinite(double x)
{
    return x > 0.0 && std::isfinite(x);
}

/* The 1-based position of the first argument that does not fit, or 0: the
 * scalars' lengths, then every buffer's against the lengths they imply,
 * then the controls' ranges (copula.h). */
int misfit(const int *lengths, int n, const double *weights, int m, const double *u, int count, const double *lower,
           const double *spacing, const int *cells, const double *bw, const int *halfWidth, const int *degree,
           double mix, double jacobian, double tol, int maxSteps, int threads, const double *start)
{
    int refused = member::scalarMisfit(lengths, argumentCount, scalarArguments, scalarCount);
    if (refused)
        return refused;
    const int sizes[3] = {aN, aM, aCount};
    refused = member::sizeMisfit(n, m, count, sizes);
    if (refused)
        return refused;
    long long rows = n;
    long long side = m;
    long long k = count;
    bool grids = lengths[aGrid - 1] != 0;
    const long long buffers[argumentCount] = {
        1, 2 * rows, lengths[aWeights - 1] == 0 ? 0 : rows, 1, side, side, 4, 1, 2 * rows, 1, 2 * k, 2 * k, 2 * k, 2 * k, 2 * k, k, 1, 1, 1, 1,
        lengths[aStart - 1] == 0 ? 0 : side * k, rows * k, side * k, side * k, k, grids ? side * side * k : 0,
        grids ? rows * k : 0, grids ? rows * k : 0};
    refused = checkLengths(lengths, buffers, argumentCount);
    if (refused)
        return refused;
    const int sampleArguments[2] = {aU, aWeights};
    refused = member::sampleMisfit(u, n, weights, lengths[aWeights - 1] != 0, sampleArguments);
    if (refused)
        return refused;
    for (int e = 0; e < count; e++)
        if (degree[e] < 0 || degree[e] > 2)
            return aDegree;
    for (int j = 0; j < 2 * count; j++) {
        if (!std::isfinite(lower[j]))
            return aLower;
        if (!positiveFinite(spacing[j]))
            return aSpacing;
        if (cells[j] < 2 || cells[j] > mostLatticeCells)
            return aCells;
        if (!positiveFinite(bw[j]) || !(bw[j] * bw[j] > 0.0))
            return aBw;
        if (halfWidth[j] < 0)
            return aHalfWidth;
    }
    if (!positiveFinite(jacobian))
        return aJacobian;
    const int controls[5] = {aMix, aTol, aMaxSteps, aThreads, aStart};
    return member::controlMisfit(mix, tol, maxSteps, threads, start, lengths[aStart - 1], controls);
}

} // namespace

namespace probit {

void evaluateCriterion(const CriterionCall &C)
{
    size_t rows = (size_t) C.n;
    size_t side = (size_t) C.m;
    size_t k = (size_t) C.count;
    Lattice *lattices = (Lattice *) R_alloc(k, sizeof(Lattice));
    size_t nodeValues = 0, reach = 0, axes = 0;
    for (size_t e = 0; e < k; e++) {
        Lattice &L = lattices[e];
        L = describeLattice(C.lower + 2 * e, C.spacing + 2 * e, C.cells + 2 * e, C.bw + 2 * e, C.halfWidth + 2 * e,
                            C.degree[e]);
        nodeValues += nodeValueCount(L);
        reach += kernelValueCount(L);
        axes += powerValueCount(L);
    }
    double *nodeBlock = (double *) R_alloc(nodeValues, sizeof(double));
    double *kernelBlock = (double *) R_alloc(reach, sizeof(double));
    double *powers = (double *) R_alloc(axes, sizeof(double));
    double *cells = (double *) R_alloc(side * side, (int) sizeof(double) * C.count);
    size_t sumsStride;
    double *sums = lineBlocks(2 * side, k, &sumsStride);
    bool grids = C.grids != NULL;
    Pieces *pieces = (Pieces *) R_alloc(k, sizeof(Pieces));
    for (size_t e = 0; e < k; e++) {
        Lattice &L = lattices[e];
        placeLattice(L, nodeBlock, kernelBlock, powers);
        nodeBlock += nodeValueCount(L);
        kernelBlock += kernelValueCount(L);
        powers += powerValueCount(L);
        /* with grids asked for, the values before the floor of the scaling
         * go to the grid first, where the in-sample values read them */
        Pieces &P = pieces[e];
        P.lattice = &L;
        P.cells = cells + side * side * e;
        P.raw = grids ? C.grids[e] : NULL;
        P.sums = sums + sumsStride * e;
        P.relative = P.sums + side;
        P.rows = C.rowFactors + side * e;
        P.cols = C.colFactors + side * e;
        P.start = C.start != NULL ? C.start + side * e : NULL;
        P.steps = C.steps + e;
        P.contributions = C.contributions + rows * e;
        P.inside = grids ? C.inside + rows * e : NULL;
        P.own = grids ? C.own + rows * e : NULL;
    }

    /* No call into R from here on. */
    team::Team crew(C.threads);
    Sample S = {rows, C.sample, C.weights, member::totalWeight(C.weights, rows), C.m, C.centres, C.centreDensity,
                C.rotation, C.jacobian, C.u, C.mix};
    evaluatePieces(crew, S, pieces, (long) k, C.tol, C.maxSteps, 256);

    if (grids) {
        auto scaleStep = [&](long from, long to) {
            for (long u = from; u < to; u++) {
                size_t e = (size_t) u / side;
                size_t b = (size_t) u % side;
                member::scaleColumn(cells + side * side * e + side * b, C.rowFactors + side * e,
                                    C.colFactors[side * e + b], side, C.grids[e] + side * b);
            }
        };
        crew.run((long) (k * side), 16, scaleStep);
    }
}

int criterionMisfit(const CriterionCall &C, const int *lengths)
{
    return misfit(lengths, C.n, C.weights, C.m, C.u, C.count, C.lower, C.spacing, C.cells, C.bw, C.halfWidth, C.degree,
                  C.mix, C.jacobian, C.tol, C.maxSteps, C.threads, C.start);
}

} // namespace probit

void probitCriterion(const int *nPtr, const double *sample, const double *weights, const int *mPtr, const double *centres,
                     const double *centreDensity, const double *rotation, const double *jacobian, const double *u,
                     const int *countPtr, const double *lower, const double *spacing,
                     const int *cellsPtr, const double *bw, const int *halfWidthPtr, const int *degreePtr,
                     const double *mixPtr, const double *tolPtr, const int *maxStepsPtr, const int *threadsPtr,
                     const double *start, double *contributions, double *rowFactors, double *colFactors, int *steps,
                     double *grid, double *inside, double *own, const int *lengths, int *status)
{
    CriterionCall C = {*nPtr, *mPtr, *countPtr, sample, lengths[aWeights - 1] != 0 ? weights : NULL, centres,
                       centreDensity, rotation, u, *jacobian, lower, spacing, cellsPtr, bw, halfWidthPtr, degreePtr,
                       *mixPtr, *tolPtr, *maxStepsPtr, *threadsPtr, lengths[aStart - 1] != 0 ? start : NULL,
                       contributions, rowFactors, colFactors, steps, NULL, inside, own};
    *status = criterionMisfit(C, lengths);
    if (*status)
        return;
    if (lengths[aGrid - 1] != 0) {
        size_t cells = (size_t) C.m * (size_t) C.m;
        double **grids = (double **) R_alloc((size_t) C.count, sizeof(double *));
        for (int e = 0; e < C.count; e++)
            grids[e] = grid + cells * (size_t) e;
        C.grids = grids;
    }
    evaluateCriterion(C);
}
