#include "local_fit.h"
#include "team.h"

#define R_NO_REMAP
#include <R.h>

#include <cmath>
#include <stddef.h>

/*
 * Some bandwidths of a probit family (R/family-probit.R) in one call, each
 * evaluated on its own exactly as it would be alone: the
 * sample `w` on its unit principal axes binned on the lattice and its
 * kernel moments (local_fit.h); the local fit at the m x m cell centres
 * z = (centres[a], centres[b]) of the unit square's probit scale, taken to
 * the principal axes by w = R z (`rotation`, column-major); that density
 * taken to the copula scale, jacobian / (phi(z1) phi(z2)) with phi(z) the
 * normal density at the centres (`centreDensity`), and mixed with
 * independence, (1 - mix) f + mix; the factors that scale the grid to
 * uniform margins (margins.cpp, to the relative tolerance `tol`, from the
 * column factors `start` when they are given, from 1 otherwise); and for
 * every observation i the same estimate without it at the four centres
 * around it, scaled by the same factors and read bilinearly:
 *
 *   contribution_i = sum over its corners k of v_k (1 - mix) f_-i(k)
 *                    (rows[a_k] cols[b_k]),
 *
 * the corners (lower1, lower2), (upper1, lower2), (lower1, upper2),
 * (upper1, upper2) (1-based, `corners` n x 4 in that column order) with the
 * bilinear weights v of the fractions s, t (`fractions`, n x 2):
 * (1 - s)(1 - t), s (1 - t), (1 - s) t, s t. The four terms are added in
 * that order from the first; each corner value is (mixed * rows) * cols.
 * With a grid buffer of m^2 it receives the scaled grid, each cell
 * (max(mixed, 1e-6) * rows[a]) * cols[b].
 *
 * Every cell, every corner and every observation is computed on its own,
 * so the work is shared out over `threads` threads (team.h) without
 * changing a bit; the binning, which adds the observations in their order,
 * and the margin scaling, whose sweeps follow one another, run on one
 * thread for each bandwidth. Bandwidth e has its lattice in element
 * (axis, e) of lower, spacing, cells, bw and halfWidth, its starting
 * factors (when given) in column e of `start`, its results in column e of
 * contributions, rowFactors, colFactors and grid and in steps[e].
 *
 * `sizes` holds the length of every buffer, in the order of the arguments
 * after it, itself first; a call whose buffers or controls do not fit is
 * refused with an error before anything is written.
 */

namespace {

using namespace localfit;

enum Buffer {
    bSizes, bN, bSample, bM, bCentres, bCentreDensity, bRotation, bJacobian, bCorners, bFractions, bCount,
    bLower, bSpacing, bCells, bBw, bHalfWidth, bDegree, bMix, bTol, bMaxSteps, bThreads, bStart,
    bContributions, bRowFactors, bColFactors, bSteps, bGrid, bufferCount
};

/* The lattice's nodes a side, at most; well within size_t products. */
const int mostLatticeCells = 1 << 20;
/* Bandwidths of one call, at most. */
const int mostBandwidths = 64;
/* Threads of one call, at most. */
const int mostThreads = 64;

bool positiveFinite(double x)
{
    return x > 0.0 && std::isfinite(x);
}

/* The first buffer or control that does not fit, or NULL. */
const char *misfit(const int *sizes, int n, int m, const int *corners, int count, const double *lower,
                   const double *spacing, const int *cells, const double *bw, const int *halfWidth, int degree,
                   double mix, double tol, int maxSteps, int threads, const double *start)
{
    if (sizes[bSizes] != bufferCount)
        return "the buffer sizes";
    if (n < 2)
        return "n (at least 2 observations)";
    if (m < 1 || m > 46340)
        return "m (the grid's side)";
    if (count < 1 || count > mostBandwidths)
        return "the number of bandwidths";
    long rows = n;
    long side = m;
    long k = count;
    const long expected[bufferCount] = {
        bufferCount, 1, 2 * rows, 1, side, side, 4, 1, 4 * rows, 2 * rows, 1, 2 * k, 2 * k, 2 * k, 2 * k, 2 * k,
        1, 1, 1, 1, 1, -1, rows * k, side * k, side * k, k, -1};
    for (int b = 0; b < bufferCount; b++)
        if (expected[b] >= 0 && (long) sizes[b] != expected[b])
            return "the length of a buffer";
    if (sizes[bGrid] != 0 && (size_t) sizes[bGrid] != (size_t) side * (size_t) side * (size_t) k)
        return "the length of the grids (0 or m^2 for each bandwidth)";
    if (sizes[bStart] != 0 && (long) sizes[bStart] != side * k)
        return "the length of the starting factors (0 or m for each bandwidth)";
    for (int j = 0; j < sizes[bStart]; j++)
        if (!positiveFinite(start[j]))
            return "a starting factor";
    for (int j = 0; j < 2 * count; j++) {
        if (!std::isfinite(lower[j]) || !positiveFinite(spacing[j]) || !positiveFinite(bw[j]))
            return "the lattice or the bandwidth";
        if (cells[j] < 2 || cells[j] > mostLatticeCells || halfWidth[j] < 0)
            return "the lattice's nodes or the kernel's half width";
    }
    if (degree < 0 || degree > 2)
        return "degree (0, 1 or 2)";
    if (!(mix >= 0.0 && mix < 1.0))
        return "mix (in [0, 1))";
    if (!(tol >= 0.0) || maxSteps < 0)
        return "the tolerance or the number of sweeps";
    if (threads < 1 || threads > mostThreads)
        return "threads";
    for (long j = 0; j < 4 * rows; j++)
        if (corners[j] < 1 || corners[j] > m)
            return "a corner (a centre 1..m)";
    return NULL;
}

/* One bandwidth's lattice, its kernel and its moments. */
struct Lattice {
    Axis ax, ay;
    size_t m1, cells;
    int count;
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

/* The local fit at (x, y), without observation `own` (0-based, -1 for
 * none) of the sample's n rows. */
inline double fitAt(const Lattice &L, const double *sample, size_t n, double x, double y, long own, int degree)
{
    int a, b;
    double s, t;
    locate(x, L.ax, &a, &s);
    locate(y, L.ay, &b, &t);
    x = clampToGrid(x, L.ax);
    y = clampToGrid(y, L.ay);
    double T[6];
    interpolate(L.moments, L.cells, L.m1, L.count, a, b, s, t, T);
    double perCount = 1.0 / (double) n;
    if (own >= 0) {
        int ownA, ownB;
        double ownS, ownT, sx[3], sy[3];
        locate(sample[own], L.ax, &ownA, &ownS);
        locate(sample[n + (size_t) own], L.ay, &ownB, &ownT);
        ownMass(a, s, ownA, ownS, L.wx, L.ax.halfWidth, L.px, L.m1, sx);
        ownMass(b, t, ownB, ownT, L.wy, L.ay.halfWidth, L.py, (size_t) L.ay.cells, sy);
        for (int c = 0; c < L.count; c++)
            T[c] = T[c] - sx[momentP(c)] * sy[momentQ(c)];
        perCount = 1.0 / ((double) n - 1.0);
    }
    return localFit(T, x, y, perCount, L.ax, L.ay, degree);
}

} // namespace

void probitCriterion(const int *sizes, const int *nPtr, const double *sample, const int *mPtr,
                     const double *centres, const double *centreDensity, const double *rotation,
                     const double *jacobian, const int *corners, const double *fractions, const int *countPtr,
                     const double *lower, const double *spacing, const int *cellsPtr, const double *bw,
                     const int *halfWidthPtr, const int *degreePtr, const double *mixPtr, const double *tolPtr,
                     const int *maxStepsPtr, const int *threadsPtr, const double *start, double *contributions,
                     double *rowFactors, double *colFactors, int *steps, double *grid)
{
    int n = *nPtr;
    int m = *mPtr;
    int count = *countPtr;
    int degree = *degreePtr;
    double mix = *mixPtr;
    const char *bad = misfit(sizes, n, m, corners, count, lower, spacing, cellsPtr, bw, halfWidthPtr, degree, mix,
                             *tolPtr, *maxStepsPtr, *threadsPtr, start);
    if (bad != NULL)
        Rf_error("probitCriterion: %s does not fit", bad);

    size_t rows = (size_t) n;
    size_t side = (size_t) m;
    size_t k = (size_t) count;
    Lattice *lattices = (Lattice *) R_alloc(k, sizeof(Lattice));
    size_t nodes = 0, reach = 0, axes = 0;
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
        L.count = momentCount(degree);
        nodes += L.cells;
        reach += (size_t) L.ax.halfWidth + (size_t) L.ay.halfWidth + 2;
        axes += L.m1 + (size_t) L.ay.cells;
    }
    /* per node: the binned mass, degree + 1 column sums, the moments */
    int perNode = 1 + (degree + 1) + momentCount(degree);
    double *nodeBlock = (double *) R_alloc(nodes, (int) sizeof(double) * perNode);
    double *weights = (double *) R_alloc(reach, sizeof(double));
    double *powers = (double *) R_alloc(axes, 3 * sizeof(double));
    double *cells = (double *) R_alloc(side * side, (int) sizeof(double) * count);
    double *sums = (double *) R_alloc(side, (int) sizeof(double) * count);
    size_t *firstColumn = (size_t *) R_alloc(k + 1, sizeof(size_t));
    firstColumn[0] = 0;
    for (size_t e = 0; e < k; e++) {
        Lattice &L = lattices[e];
        L.binned = nodeBlock;
        L.columns = L.binned + L.cells;
        L.moments = L.columns + L.cells * (size_t) (degree + 1);
        nodeBlock = L.moments + L.cells * (size_t) L.count;
        L.wx = weights;
        L.wy = L.wx + (size_t) L.ax.halfWidth + 1;
        weights = L.wy + (size_t) L.ay.halfWidth + 1;
        L.px = powers;
        L.py = L.px + 3 * L.m1;
        powers = L.py + 3 * (size_t) L.ay.cells;
        firstColumn[e + 1] = firstColumn[e] + (size_t) L.ay.cells;
    }

    /* No call into R from here on. */
    team::Team crew(*threadsPtr);

    auto binStep = [&](long from, long to) {
        for (long e = from; e < to; e++) {
            Lattice &L = lattices[e];
            kernelWeights(L.ax, L.wx);
            kernelWeights(L.ay, L.wy);
            nodePowers(L.ax, L.px);
            nodePowers(L.ay, L.py);
            binSample(sample, rows, L.ax, L.ay, L.binned);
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
            nodeMomentColumns(L.binned, L.ax, L.ay, degree, L.wx, L.wy, L.px, L.py, L.columns, L.moments, column,
                              column + 1);
        }
    };
    crew.run((long) firstColumn[k], 1, momentStep);

    double keep = 1.0 - mix;
    double jac = *jacobian;
    /* unit e m + b: column b of bandwidth e's grid */
    auto gridStep = [&](long from, long to) {
        for (long u = from; u < to; u++) {
            size_t e = (size_t) u / side;
            size_t b = (size_t) u % side;
            const Lattice &L = lattices[e];
            double *column = cells + side * side * e + side * b;
            for (int a = 0; a < m; a++) {
                double x, y;
                centrePoint(centres, rotation, a, (int) b, &x, &y);
                double toCopula = jac / (centreDensity[a] * centreDensity[b]);
                double mixed = keep * (fitAt(L, sample, rows, x, y, -1, degree) * toCopula) + mix;
                column[a] = mixed >= margins::leastCell ? mixed : margins::leastCell;
            }
        }
    };
    crew.run((long) (k * side), 1, gridStep);

    auto marginStep = [&](long from, long to) {
        for (long e = from; e < to; e++) {
            const double *given = sizes[bStart] != 0 ? start + side * (size_t) e : NULL;
            margins::fitFactors(cells + side * side * (size_t) e, m, *tolPtr, *maxStepsPtr, given,
                                sums + side * (size_t) e, rowFactors + side * (size_t) e,
                                colFactors + side * (size_t) e, steps + e);
        }
    };
    crew.run((long) k, 1, marginStep);

    const int *lower1 = corners;
    const int *upper1 = corners + rows;
    const int *lower2 = corners + 2 * rows;
    const int *upper2 = corners + 3 * rows;
    /* unit e n + i: observation i at bandwidth e */
    auto looStep = [&](long from, long to) {
        for (long u = from; u < to; u++) {
            size_t e = (size_t) u / rows;
            long i = (long) ((size_t) u % rows);
            const Lattice &L = lattices[e];
            const double *rowFactor = rowFactors + side * e;
            const double *colFactor = colFactors + side * e;
            double s = fractions[i];
            double t = fractions[rows + (size_t) i];
            int cornerRows[4] = {lower1[i] - 1, upper1[i] - 1, lower1[i] - 1, upper1[i] - 1};
            int cornerCols[4] = {lower2[i] - 1, lower2[i] - 1, upper2[i] - 1, upper2[i] - 1};
            double v[4];
            bilinearWeights(s, t, v);
            double total = 0.0;
            for (int c = 0; c < 4; c++) {
                int a = cornerRows[c];
                int b = cornerCols[c];
                double x, y;
                centrePoint(centres, rotation, a, b, &x, &y);
                double toCopula = jac / (centreDensity[a] * centreDensity[b]);
                double mixed = keep * (fitAt(L, sample, rows, x, y, i, degree) * toCopula) + mix;
                double term = mixed * rowFactor[a] * colFactor[b] * v[c];
                total = c == 0 ? term : total + term;
            }
            contributions[rows * e + (size_t) i] = total;
        }
    };
    crew.run((long) (k * rows), 256, looStep);

    if (sizes[bGrid] != 0) {
        auto scaleStep = [&](long from, long to) {
            for (long u = from; u < to; u++) {
                size_t e = (size_t) u / side;
                size_t b = (size_t) u % side;
                const double *column = cells + side * side * e + side * b;
                double *target = grid + side * side * e + side * b;
                const double *rowFactor = rowFactors + side * e;
                double colFactor = colFactors[side * e + b];
                for (size_t a = 0; a < side; a++)
                    target[a] = column[a] * rowFactor[a] * colFactor;
            }
        };
        crew.run((long) (k * side), 16, scaleStep);
    }
}
