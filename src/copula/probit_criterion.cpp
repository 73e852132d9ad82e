#include "local_fit.h"
#include "member.h"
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
 * and the margin scaling, whose sweeps follow one another, run on one
 * thread for each bandwidth. Bandwidth e has its lattice in element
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

using namespace localfit;

/* The arguments in order, 1-based as `status` names them. */
enum Argument {
    aN = 1, aSample, aWeights, aM, aCentres, aCentreDensity, aRotation, aJacobian, aU, aCount, aLower,
    aSpacing, aCells, aBw, aHalfWidth, aDegree, aMix, aTol, aMaxSteps, aThreads, aStart, aContributions,
    aRowFactors, aColFactors, aSteps, aGrid, aInside, aOwn, argumentCount = aOwn
};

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
    const int scalarArguments[] = {aN, aM, aJacobian, aCount, aMix, aTol, aMaxSteps, aThreads};
    int refused = member::scalarMisfit(lengths, argumentCount, scalarArguments,
                                       (int) (sizeof scalarArguments / sizeof scalarArguments[0]));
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
    for (long long j = 0; j < 2 * rows; j++)
        if (!(u[j] >= 0.0 && u[j] <= 1.0))
            return aU;
    if (lengths[aWeights - 1] != 0 && !member::weightsFit(weights, n))
        return aWeights;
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

/* One bandwidth's lattice, its kernel and its moments for the local fit
 * of `degree`. */
struct Lattice {
    Axis ax, ay;
    size_t m1, cells;
    int degree, count;
    double *binned, *columns, *moments, *wx, *wy, *px, *py;
};

/* The probit-scale point of centre (a, b), 0-based, on the principal axes. */
inline void centrePoint(const double *centres, const double *rotation, int a, int b, double *x, double *y)
{
    double z1 = centres[a];
    double z2 = centres[b];
    *x = z1 * rotation[0] + z2 * rotation[2];
    *y = z1 * rotation[1] + z2 * rotation[3];
}

/* The moments at (x, y), clamped to the grid, into T[k * fitBatch + j] and
 * (*x, *y) for localFits(); without observation `own` (0-based, -1 for
 * none) of the sample's n rows, of weight `ownWeight`, when it is given. */
inline void momentsAt(const Lattice &L, const double *sample, size_t n, double ownWeight, double *x, double *y,
                      long own, double *T, int j)
{
    int a, b;
    double s, t;
    locate(*x, L.ax, &a, &s);
    locate(*y, L.ay, &b, &t);
    *x = clampToGrid(*x, L.ax);
    *y = clampToGrid(*y, L.ay);
    double moments[6];
    interpolate(L.moments, L.cells, L.m1, L.count, a, b, s, t, moments);
    if (own >= 0) {
        int ownA, ownB;
        double ownS, ownT, sx[3], sy[3];
        locate(sample[own], L.ax, &ownA, &ownS);
        locate(sample[n + (size_t) own], L.ay, &ownB, &ownT);
        ownMass(a, s, ownA, ownS, L.wx, L.ax.halfWidth, L.px, L.m1, sx);
        ownMass(b, t, ownB, ownT, L.wy, L.ay.halfWidth, L.py, (size_t) L.ay.cells, sy);
        for (int c = 0; c < L.count; c++)
            moments[c] = moments[c] - ownWeight * (sx[momentP(c)] * sy[momentQ(c)]);
    }
    for (int k = 0; k < L.count; k++)
        T[k * fitBatch + j] = moments[k];
}

/* The local fit with every observation at the centres (a, b) of column
 * b, a = 0 .. m - 1, into `fitted`, fitBatch centres at a time. */
inline void fitColumn(const Lattice &L, const double *centres, const double *rotation, int m, int b, double total,
                      double *fitted)
{
    double T[6 * fitBatch], x[fitBatch], y[fitBatch], perCount[fitBatch];
    double share = 1.0 / total;
    for (int j = 0; j < fitBatch; j++)
        perCount[j] = share;
    for (int first = 0; first < m; first += fitBatch) {
        int count = m - first < fitBatch ? m - first : fitBatch;
        for (int j = 0; j < count; j++) {
            centrePoint(centres, rotation, first + j, b, x + j, y + j);
            momentsAt(L, NULL, 0, 0.0, x + j, y + j, -1, T, j);
        }
        localFits(T, x, y, perCount, count, L.ax, L.ay, L.degree, fitted + first);
    }
}

/* The observations [from, to) of the sample (at most fitBatch / 4), the
 * local fit without each at the four centres around its pseudo-observation
 * (`corners`, the fit of corner c of observation i at fitted[4 (i - from) +
 * c]). */
inline void fitWithout(const Lattice &L, const double *sample, size_t n, const double *weights, double total,
                       const double *centres, const double *rotation, const member::Corners *corners, long from,
                       long to, double *fitted)
{
    double T[6 * fitBatch], x[fitBatch], y[fitBatch], perCount[fitBatch];
    int j = 0;
    for (long i = from; i < to; i++) {
        const member::Corners &k = corners[i - from];
        double weight = weights != NULL ? weights[i] : 1.0;
        double share = 1.0 / (total - weight);
        for (int c = 0; c < 4; c++, j++) {
            centrePoint(centres, rotation, k.row[c], k.col[c], x + j, y + j);
            momentsAt(L, sample, n, weight, x + j, y + j, i, T, j);
            perCount[j] = share;
        }
    }
    localFits(T, x, y, perCount, j, L.ax, L.ay, L.degree, fitted);
}

} // namespace

void probitCriterion(const int *nPtr, const double *sample, const double *weights, const int *mPtr, const double *centres,
                     const double *centreDensity, const double *rotation, const double *jacobian, const double *u,
                     const int *countPtr, const double *lower, const double *spacing,
                     const int *cellsPtr, const double *bw, const int *halfWidthPtr, const int *degreePtr,
                     const double *mixPtr, const double *tolPtr, const int *maxStepsPtr, const int *threadsPtr,
                     const double *start, double *contributions, double *rowFactors, double *colFactors, int *steps,
                     double *grid, double *inside, double *own, const int *lengths, int *status)
{
    int n = *nPtr;
    int m = *mPtr;
    int count = *countPtr;
    double mix = *mixPtr;
    *status = misfit(lengths, n, weights, m, u, count, lower, spacing, cellsPtr, bw, halfWidthPtr, degreePtr, mix,
                     *jacobian, *tolPtr, *maxStepsPtr, *threadsPtr, start);
    if (*status)
        return;

    size_t rows = (size_t) n;
    size_t side = (size_t) m;
    size_t k = (size_t) count;
    Lattice *lattices = (Lattice *) R_alloc(k, sizeof(Lattice));
    /* per node: the binned mass, degree + 1 column sums, the moments */
    size_t nodeValues = 0, reach = 0, axes = 0;
    for (size_t e = 0; e < k; e++) {
        Lattice &L = lattices[e];
        L.ax = makeAxis(lower[2 * e], spacing[2 * e], cellsPtr[2 * e], bw[2 * e], halfWidthPtr[2 * e]);
        L.ay = makeAxis(lower[2 * e + 1], spacing[2 * e + 1], cellsPtr[2 * e + 1], bw[2 * e + 1],
                        halfWidthPtr[2 * e + 1]);
        /* a kernel no wider than the lattice */
        if (L.ax.halfWidth > L.ax.cells - 1)
            L.ax.halfWidth = L.ax.cells - 1;
        if (L.ay.halfWidth > L.ay.cells - 1)
            L.ay.halfWidth = L.ay.cells - 1;
        L.m1 = (size_t) L.ax.cells;
        L.cells = L.m1 * (size_t) L.ay.cells;
        L.degree = degreePtr[e];
        L.count = momentCount(L.degree);
        nodeValues += L.cells * (size_t) (1 + (L.degree + 1) + L.count);
        reach += (size_t) L.ax.halfWidth + (size_t) L.ay.halfWidth + 2;
        axes += L.m1 + (size_t) L.ay.cells;
    }
    double *nodeBlock = (double *) R_alloc(nodeValues, sizeof(double));
    double *kernelBlock = (double *) R_alloc(reach, sizeof(double));
    double *powers = (double *) R_alloc(axes, 3 * sizeof(double));
    double *cells = (double *) R_alloc(side * side, (int) sizeof(double) * count);
    double *sums = (double *) R_alloc(side, (int) sizeof(double) * count);
    size_t *firstColumn = (size_t *) R_alloc(k + 1, sizeof(size_t));
    firstColumn[0] = 0;
    for (size_t e = 0; e < k; e++) {
        Lattice &L = lattices[e];
        L.binned = nodeBlock;
        L.columns = L.binned + L.cells;
        L.moments = L.columns + L.cells * (size_t) (L.degree + 1);
        nodeBlock = L.moments + L.cells * (size_t) L.count;
        L.wx = kernelBlock;
        L.wy = L.wx + (size_t) L.ax.halfWidth + 1;
        kernelBlock = L.wy + (size_t) L.ay.halfWidth + 1;
        L.px = powers;
        L.py = L.px + 3 * L.m1;
        powers = L.py + 3 * (size_t) L.ay.cells;
        firstColumn[e + 1] = firstColumn[e] + (size_t) L.ay.cells;
    }

    /* No call into R from here on. */
    team::Team crew(*threadsPtr);
    const double *weightOf = lengths[aWeights - 1] != 0 ? weights : NULL;
    double total = member::totalWeight(weightOf, rows);

    auto binStep = [&](long from, long to) {
        for (long e = from; e < to; e++) {
            Lattice &L = lattices[e];
            kernelWeights(L.ax, L.wx);
            kernelWeights(L.ay, L.wy);
            nodePowers(L.ax, L.px);
            nodePowers(L.ay, L.py);
            binSample(sample, weightOf, rows, L.ax, L.ay, L.binned);
        }
    };
    crew.run((long) k, 1, binStep);
    /* the lattices' columns one after the other */
    auto momentStep = [&](long from, long to) {
        size_t e = 0;
        for (long u = from; u < to; u++) {
            while ((size_t) u >= firstColumn[e + 1])
                e++;
            const Lattice &L = lattices[e];
            int column = (int) ((size_t) u - firstColumn[e]);
            nodeMomentColumns(L.binned, L.ax, L.ay, L.degree, L.wx, L.wy, L.px, L.py, L.columns, L.moments, column,
                              column + 1);
        }
    };
    crew.run((long) firstColumn[k], 1, momentStep);

    double keep = 1.0 - mix;
    double jac = *jacobian;
    /* unit e m + b: column b of bandwidth e's grid; with grids asked for,
     * the values before the floor of the scaling go to `grid` first, where
     * the in-sample values read them */
    bool grids = lengths[aGrid - 1] != 0;
    auto gridStep = [&](long from, long to) {
        for (long u = from; u < to; u++) {
            size_t e = (size_t) u / side;
            size_t b = (size_t) u % side;
            const Lattice &L = lattices[e];
            double *column = cells + side * side * e + side * b;
            double *raw = grids ? grid + side * side * e + side * b : NULL;
            /* the fits first, where the column's cells are still to be written */
            fitColumn(L, centres, rotation, m, (int) b, total, column);
            for (int a = 0; a < m; a++) {
                double toCopula = jac / (centreDensity[a] * centreDensity[b]);
                double mixed = keep * (column[a] * toCopula) + mix;
                column[a] = mixed >= margins::leastCell ? mixed : margins::leastCell;
                if (grids)
                    raw[a] = mixed;
            }
        }
    };
    crew.run((long) (k * side), 1, gridStep);

    auto marginStep = [&](long from, long to) {
        for (long e = from; e < to; e++) {
            const double *given = lengths[aStart - 1] != 0 ? start + side * (size_t) e : NULL;
            margins::fitFactors(cells + side * side * (size_t) e, m, *tolPtr, *maxStepsPtr, given,
                                sums + side * (size_t) e, rowFactors + side * (size_t) e,
                                colFactors + side * (size_t) e, steps + e);
        }
    };
    crew.run((long) k, 1, marginStep);

    /* unit e n + i: observation i at bandwidth e, a batch of observations
     * at a time */
    const long batch = fitBatch / 4;
    auto looStep = [&](long from, long to) {
        member::Corners corners[fitBatch / 4];
        double fitted[fitBatch];
        for (long first = from; first < to;) {
            size_t e = (size_t) first / rows;
            long i0 = (long) ((size_t) first % rows);
            long end = i0 + batch;
            if (end > (long) rows)
                end = (long) rows;
            if (end - i0 > to - first)
                end = i0 + (to - first);
            const Lattice &L = lattices[e];
            for (long i = i0; i < end; i++)
                corners[i - i0] = member::cornersOf(u[i], u[rows + (size_t) i], m);
            fitWithout(L, sample, rows, weightOf, total, centres, rotation, corners, i0, end, fitted);
            for (long i = i0; i < end; i++) {
                double weight = weightOf != NULL ? weightOf[i] : 1.0;
                const double *values = fitted + 4 * (i - i0);
                /* readObservation() asks for the corners in their order */
                int corner = 0;
                auto without = [&](int a, int b) {
                    double toCopula = jac / (centreDensity[a] * centreDensity[b]);
                    return keep * (values[corner++] * toCopula) + mix;
                };
                size_t at = rows * e + (size_t) i;
                member::readObservation(corners[i - i0], rowFactors + side * e, colFactors + side * e,
                                        grids ? grid + side * side * e : NULL, side, mix, total, weight, without,
                                        contributions + at, grids ? inside + at : NULL, grids ? own + at : NULL);
            }
            first += end - i0;
        }
    };
    crew.run((long) (k * rows), 256, looStep);

    if (grids) {
        auto scaleStep = [&](long from, long to) {
            for (long u = from; u < to; u++) {
                size_t e = (size_t) u / side;
                size_t b = (size_t) u % side;
                member::scaleColumn(cells + side * side * e + side * b, rowFactors + side * e,
                                    colFactors[side * e + b], side, grid + side * side * e + side * b);
            }
        };
        crew.run((long) (k * side), 16, scaleStep);
    }
}
