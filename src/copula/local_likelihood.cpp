/*
 * Evaluates a local polynomial density estimate at k points of the plane from a sample of n
 * observations. The arguments are checked first, and nothing is computed if one is refused. The
 * sample is then binned once on a grid and its kernel moments are convolved at every node, so each
 * point costs only an interpolation and a closed-form fit, whatever n is. A point may leave out
 * one observation, whose own share is subtracted from the interpolated moments rather than the
 * grid being rebuilt.
 */
#include "local_fit.h"

#define R_NO_REMAP
#include <R.h>

#include <stddef.h>

using namespace localfit;


namespace {

/* The checks of the calling convention (copula.h): 0 when the call may
 * proceed, otherwise the position of the first argument refused. */
int refusedArgument(const int *nPtr, const int *kPtr, const int *leftOut, const double *lower,
                    const double *spacing, const int *cellsPtr, const double *bw,
                    const int *halfWidthPtr, const int *degreePtr, const int *lengths)
{
    /* the scalars and the vectors of the two axes; then the buffers */
    const long long scalars[12] = {1, -1, 1, -1, -1, 2, 2, 2, 2, 2, 1, -1};
    // This pass comes before n and k are read, since the buffer lengths below are computed from
    // them; long long keeps 2 * n from overflowing an int.
    int refused = checkLengths(lengths, scalars, 12);
    if (refused)
        return refused;
    long long n = *nPtr;
    long long k = *kPtr;
    if (n < 1)
        return 1;
    if (k < 0)
        return 3;
    const long long buffers[12] = {1, 2 * n, 1, 2 * k, k, 2, 2, 2, 2, 2, 1, k};
    refused = checkLengths(lengths, buffers, 12);
    if (refused)
        return refused;
    for (long long j = 0; j < k; j++)
        if (leftOut[j] < 0 || leftOut[j] > n)
            return 5;
    for (int a = 0; a < 2; a++) {
        if (!std::isfinite(lower[a]))
            return 6;
        // locate() returns a node of at most cells - 2 and its callers also read the next one, so
        // an axis needs two nodes.
        if (cellsPtr[a] < 2 || cellsPtr[a] > maxLatticeCells)
            return 8;
        /* the lattice's last node finite too */
        if (!(std::isfinite(spacing[a]) && spacing[a] > 0.0) ||
            !std::isfinite(lower[a] + (double) (cellsPtr[a] - 1) * spacing[a]))
            return 7;
        // The square is tested too: a bandwidth of 1e-200 is positive, but its square underflows
        // to 0 and 1 / (2 bw^2) would be infinite.
        if (!(std::isfinite(bw[a]) && bw[a] > 0.0 && bw[a] * bw[a] > 0.0))
            return 9;
        if (halfWidthPtr[a] < 0)
            return 10;
    }
    if (*degreePtr < 0 || *degreePtr > 2)
        return 11;
    return 0;
}

} // namespace

void localLikelihoodDensity(const int *nPtr, const double *sample, const int *kPtr,
                            const double *points, const int *leftOut, const double *lower,
                            const double *spacing, const int *cellsPtr, const double *bw,
                            const int *halfWidthPtr, const int *degreePtr, double *density,
                            const int *lengths, int *status)
{
    *status = refusedArgument(nPtr, kPtr, leftOut, lower, spacing, cellsPtr, bw, halfWidthPtr,
                              degreePtr, lengths);
    if (*status)
        return;
    int n = *nPtr;
    int k = *kPtr;
    int degree = *degreePtr;
    Axis ax = makeAxis(lower[0], spacing[0], cellsPtr[0], bw[0], halfWidthPtr[0]);
    Axis ay = makeAxis(lower[1], spacing[1], cellsPtr[1], bw[1], halfWidthPtr[1]);
    if (k == 0)
        return;
    /* a kernel no wider than the grid */
    if (ax.halfWidth > ax.cells - 1)
        ax.halfWidth = ax.cells - 1;
    // Two nodes are at most cells - 1 apart, so this drops no term and only bounds the weight
    // tables and loops.
    if (ay.halfWidth > ay.cells - 1)
        ay.halfWidth = ay.cells - 1;

    size_t m1 = (size_t) ax.cells;
    size_t m2 = (size_t) ay.cells;
    size_t cells = m1 * m2;
    int count = momentCount(degree);
    // Degree 2 takes ten grids in all: one of mass, three of columns and six of moments. R
    // reclaims them after the call.
    double *binned = (double *) R_alloc(cells, sizeof(double));
    double *columns = (double *) R_alloc(cells * (size_t) (degree + 1), sizeof(double));
    double *moments = (double *) R_alloc(cells * (size_t) count, sizeof(double));
    double *wx = (double *) R_alloc((size_t) ax.halfWidth + 1, sizeof(double));
    double *wy = (double *) R_alloc((size_t) ay.halfWidth + 1, sizeof(double));
    double *px = (double *) R_alloc(3 * m1, sizeof(double));
    double *py = (double *) R_alloc(3 * m2, sizeof(double));

    kernelWeights(ax, wx);
    kernelWeights(ay, wy);
    nodePowers(ax, px);
    nodePowers(ay, py);
    binSample(sample, NULL, (size_t) n, ax, ay, binned);
    nodeMoments(binned, ax, ay, degree, wx, wy, px, py, columns, moments);

    for (int j = 0; j < k; j++) {
        int a, b;
        double s, t;
        double x = points[j];
        double y = points[(size_t) k + (size_t) j];
        locate(x, ax, &a, &s);
        locate(y, ay, &b, &t);
        /* a point beyond the grid is taken at its border */
        x = clampToGrid(x, ax);
        y = clampToGrid(y, ay);
        double T[6];
        interpolate(moments, cells, m1, count, a, b, s, t, T);
        double perCount = 1.0 / (double) n;
        int own = leftOut[j];
        // leftOut counts observations from 1, and 0 keeps the whole sample.
        if (own >= 1 && own <= n) {
            int ownA, ownB;
            double ownS, ownT, sx[3], sy[3];
            locate(sample[own - 1], ax, &ownA, &ownS);
            locate(sample[(size_t) n + (size_t) (own - 1)], ay, &ownB, &ownT);
            // Kernel and weights are products over the axes, so two one-axis sums replace the sum
            // over 4 x 4 node pairs.
            ownMass(a, s, ownA, ownS, wx, ax.halfWidth, px, m1, sx);
            ownMass(b, t, ownB, ownT, wy, ay.halfWidth, py, m2, sy);
            // For example, c = 4 is T_11 and loses sx[1] * sy[1].
            for (int c = 0; c < count; c++)
                T[c] = T[c] - sx[momentP(c)] * sy[momentQ(c)];
            perCount = 1.0 / ((double) n - 1.0);
        }
        // Where no mass is within the kernel's reach T_00 is 0, and so is the density.
        density[j] = localFit(T, x, y, perCount, ax, ay, degree);
    }
}
