#include "copula.h"

#define R_NO_REMAP
#include <R.h>

#include <cmath>
#include <stddef.h>

/*
 * The estimate at a point x of the plane, from the sample binned on a grid
 * with nodes g = lower + (0, 1, ..., cells - 1) * spacing on each axis:
 *
 *   W_b      the linear binning weights of the sample at node b (each
 *            observation spreads a unit of mass over the four nodes around
 *            it, in the order of the sample);
 *   T_pq(a)  = sum over nodes b of K(g_a - g_b) gx_b^p gy_b^q W_b, the kernel
 *            moments at node a, K the product of two normal densities with
 *            standard deviations bw[0], bw[1], cut beyond halfWidth nodes;
 *   T_pq(x)  the bilinear interpolation of the node values.
 *
 * From T_pq(x) and the count N, the local polynomial fit of log f of
 * `degree` 0, 1 or 2 has a closed form for a normal kernel (Loader 1996;
 * Hjort and Jones 1996): with f0 = T_00 / N, mu the kernel-weighted mean
 * shift T_1 / T_00 - x and S the kernel-weighted covariance,
 *   degree 0:  f0
 *   degree 1:  f0 exp(-mu' H^-1 mu / 2)
 *   degree 2:  f0 |H|^1/2 |S|^-1/2 exp(-mu' S^-1 mu / 2),
 * H = diag(bw^2). Where S is not positive definite (or its determinant
 * below 1e-6 |H|) degree 2 gives the degree 1 value.
 *
 * Leaving observation i out removes its binned mass from every node: at an
 * evaluation point x that takes away the sum over the corners c of the cell
 * of x (interpolation weights w_c) and the corners c' of the cell of
 * observation i (binning weights v_c') of w_c v_c' K(g_c - g_c') g_c'^pq,
 * and the count becomes n - 1.
 *
 * The convolutions run one axis after the other; every sum adds its terms
 * from +0.0 in ascending node offset. The arrays come from R_alloc.
 */

namespace {

struct Axis {
    double lower;
    double spacing;
    int cells;
    double bw;
    int halfWidth;
    double perSpacing;    /* 1 / spacing */
    double halfPrecision; /* 1 / (2 bw^2) */
    double binVariance;   /* spacing^2 / 6 */
};

Axis makeAxis(double lower, double spacing, int cells, double bw, int halfWidth)
{
    Axis axis = {lower, spacing, cells, bw, halfWidth, 1.0 / spacing, 0.5 / (bw * bw),
                 spacing * spacing / 6.0};
    return axis;
}

/* Kernel weight for offsets of 0..halfWidth nodes. */
void kernelWeights(const Axis &axis, double *weights)
{
    double twoVariance = axis.bw * axis.bw + axis.bw * axis.bw;
    double scale = 0.398942280401432677939946059934 / axis.bw; /* 1 / sqrt(2 pi) */
    for (int j = 0; j <= axis.halfWidth; j++) {
        double offset = (double) j * axis.spacing;
        weights[j] = std::exp(-(offset * offset) / twoVariance) * scale;
    }
}

/* The node coordinates raised to the powers 0, 1 and 2. */
void nodePowers(const Axis &axis, double *powers)
{
    size_t m = (size_t) axis.cells;
    for (size_t i = 0; i < m; i++) {
        double g = axis.lower + (double) i * axis.spacing;
        powers[i] = 1.0;
        powers[m + i] = g;
        powers[2 * m + i] = g * g;
    }
}

/* The lower node of the cell that holds x and the fraction of the way to
 * the next; a coordinate outside the grid (or NaN) is taken at its border. */
void locate(double x, const Axis &axis, int *node, double *fraction)
{
    double top = (double) (axis.cells - 1);
    double p = (x - axis.lower) * axis.perSpacing;
    if (!(p > 0.0))
        p = 0.0;
    if (p > top)
        p = top;
    int i = (int) p;
    if (i > axis.cells - 2)
        i = axis.cells - 2;
    *node = i;
    *fraction = p - (double) i;
}

double clampToGrid(double x, const Axis &axis)
{
    double top = axis.lower + (double) (axis.cells - 1) * axis.spacing;
    if (!(x >= axis.lower))
        return axis.lower;
    return x > top ? top : x;
}

void binSample(const double *sample, size_t n, const Axis &ax, const Axis &ay, double *mass)
{
    size_t m1 = (size_t) ax.cells;
    size_t cells = m1 * (size_t) ay.cells;
    for (size_t c = 0; c < cells; c++)
        mass[c] = 0.0;
    for (size_t i = 0; i < n; i++) {
        int a, b;
        double s, t;
        locate(sample[i], ax, &a, &s);
        locate(sample[n + i], ay, &b, &t);
        size_t at = (size_t) a + m1 * (size_t) b;
        mass[at] = mass[at] + (1.0 - s) * (1.0 - t);
        mass[at + 1] = mass[at + 1] + s * (1.0 - t);
        mass[at + m1] = mass[at + m1] + (1.0 - s) * t;
        mass[at + m1 + 1] = mass[at + m1 + 1] + s * t;
    }
}

/* out(i, j) = sum over d = -K..K of w(|d|) gy_{j+d}^q in(i, j + d): along the
 * second axis, a whole column at a time. */
void convolveColumns(const double *in, size_t m1, int m2, const double *weights, int halfWidth,
                     const double *power, double *out)
{
    for (int j = 0; j < m2; j++) {
        double *target = out + m1 * (size_t) j;
        for (size_t i = 0; i < m1; i++)
            target[i] = 0.0;
        int from = j - halfWidth < 0 ? 0 : j - halfWidth;
        int to = j + halfWidth > m2 - 1 ? m2 - 1 : j + halfWidth;
        for (int jj = from; jj <= to; jj++) {
            double factor = weights[jj > j ? jj - j : j - jj] * power[jj];
            const double *source = in + m1 * (size_t) jj;
            for (size_t i = 0; i < m1; i++)
                target[i] = target[i] + factor * source[i];
        }
    }
}

/* out(i, j) = sum over d = -K..K of w(|d|) gx_{i+d}^p in(i + d, j): along the
 * first axis. */
void convolveRows(const double *in, int m1, int m2, const double *weights, int halfWidth,
                  const double *power, double *out)
{
    size_t cells = (size_t) m1 * (size_t) m2;
    for (size_t c = 0; c < cells; c++)
        out[c] = 0.0;
    for (int d = -halfWidth; d <= halfWidth; d++) {
        double w = weights[d < 0 ? -d : d];
        int from = d < 0 ? -d : 0;
        int to = d > 0 ? m1 - 1 - d : m1 - 1;
        for (int j = 0; j < m2; j++) {
            const double *source = in + (size_t) m1 * (size_t) j;
            double *target = out + (size_t) m1 * (size_t) j;
            for (int i = from; i <= to; i++)
                target[i] = target[i] + w * (power[i + d] * source[i + d]);
        }
    }
}

/* The moments T_00, T_10, T_01, T_20, T_11, T_02 in this order, as many as
 * `degree` needs (1, 3 or 6): moment k has powers momentP(k), momentQ(k). */
inline int momentCount(int degree)
{
    return degree == 0 ? 1 : degree == 1 ? 3 : 6;
}

inline int momentP(int k)
{
    return k == 1 || k == 4 ? 1 : k == 3 ? 2 : 0;
}

inline int momentQ(int k)
{
    return k == 2 || k == 4 ? 1 : k == 5 ? 2 : 0;
}

void nodeMoments(const double *mass, const Axis &ax, const Axis &ay, int degree,
                 const double *wx, const double *wy, const double *px, const double *py,
                 double *columns, double *moments)
{
    size_t m1 = (size_t) ax.cells;
    size_t m2 = (size_t) ay.cells;
    size_t cells = m1 * m2;
    int powersOfY = degree + 1;
    for (int q = 0; q < powersOfY; q++)
        convolveColumns(mass, m1, ay.cells, wy, ay.halfWidth, py + m2 * (size_t) q,
                        columns + cells * (size_t) q);
    for (int k = 0; k < momentCount(degree); k++)
        convolveRows(columns + cells * (size_t) momentQ(k), ax.cells, ay.cells, wx, ax.halfWidth,
                     px + m1 * (size_t) momentP(k), moments + cells * (size_t) k);
}

/* Linear binning spreads every observation over its cell's nodes, a spread
 * of variance t (1 - t) spacing^2 along an axis for an observation a
 * fraction t of the way, spacing^2 / 6 on average: the moments are those of
 * the sample smoothed by that much more. For the local log-linear and
 * constant fits this is a sixth of a percent more kernel variance; the
 * log-quadratic fit, which undoes the kernel's own smoothing, would keep it
 * and carry a density wider than the sample's, a copula weaker than the
 * sample's once the margins are scaled. So its local normal is narrowed by
 * V = diag(spacing^2 / 6): with P = S^-1, b = P mu the fitted gradient of
 * log f and Q = P - H^-1 its curvature, the log density gains
 *   -log|I - QV| / 2 - b' (I - VQ)^-1 V b / 2,
 * where I - QV has both eigenvalues above 0 and determinant above 1/4
 * (otherwise the spread is not undone). */
double binningCorrection(double sxx, double sxy, double syy, double det, double mx, double my,
                         const Axis &ax, const Axis &ay)
{
    double pxx = syy / det;
    double pxy = -sxy / det;
    double pyy = sxx / det;
    double bx = pxx * mx + pxy * my;
    double by = pxy * mx + pyy * my;
    double qxx = pxx - (ax.halfPrecision + ax.halfPrecision);
    double qyy = pyy - (ay.halfPrecision + ay.halfPrecision);
    double vx = ax.binVariance;
    double vy = ay.binVariance;
    double dxx = 1.0 - vx * qxx;
    double dxy = -(vx * pxy);
    double dyx = -(vy * pxy);
    double dyy = 1.0 - vy * qyy;
    double detD = dxx * dyy - dxy * dyx;
    if (!(detD > 0.25 && dxx + dyy > 0.0))
        return 1.0;
    double rx = vx * bx;
    double ry = vy * by;
    double yx = (dyy * rx - dxy * ry) / detD;
    double yy = (dxx * ry - dyx * rx) / detD;
    double factor = std::exp(-0.5 * (bx * yx + by * yy)) / std::sqrt(detD);
    return std::isfinite(factor) ? factor : 1.0;
}

double localFit(const double *T, double x, double y, double perCount, const Axis &ax,
                const Axis &ay, int degree)
{
    double t0 = T[0];
    if (!(t0 > 0.0))
        return 0.0;
    double f0 = t0 * perCount;
    if (degree == 0)
        return f0;
    double perT0 = 1.0 / t0;
    double ex = T[1] * perT0;
    double ey = T[2] * perT0;
    double mx = ex - x;
    double my = ey - y;
    double linear = f0 * std::exp(-(mx * mx * ax.halfPrecision + my * my * ay.halfPrecision));
    if (degree == 1)
        return linear;
    double sxx = T[3] * perT0 - ex * ex;
    double sxy = T[4] * perT0 - ex * ey;
    double syy = T[5] * perT0 - ey * ey;
    double det = sxx * syy - sxy * sxy;
    double hh = ax.bw * ay.bw;
    if (!(sxx > 0.0 && syy > 0.0 && det > 1e-6 * (hh * hh)))
        return linear;
    double q = (syy * mx * mx - 2.0 * sxy * mx * my + sxx * my * my) / det;
    double value = f0 * (hh / std::sqrt(det)) * std::exp(-0.5 * q);
    if (!std::isfinite(value))
        return linear;
    return value * binningCorrection(sxx, sxy, syy, det, mx, my, ax, ay);
}

/* The moments at (x, y) by bilinear interpolation of the node values. */
void interpolate(const double *moments, size_t cells, size_t m1, int count, int a, int b, double s,
                 double t, double *T)
{
    size_t at = (size_t) a + m1 * (size_t) b;
    double w00 = (1.0 - s) * (1.0 - t);
    double w10 = s * (1.0 - t);
    double w01 = (1.0 - s) * t;
    double w11 = s * t;
    for (int k = 0; k < count; k++) {
        const double *M = moments + cells * (size_t) k;
        T[k] = w00 * M[at] + w10 * M[at + 1] + w01 * M[at + m1] + w11 * M[at + m1 + 1];
    }
}

/* Along one axis, the part of an observation's own binned mass seen at an
 * evaluation point: the sum over the evaluation point's two nodes c (with
 * its interpolation weights) and the observation's two nodes c' (with its
 * binning weights) of w_c w_c' K(c - c') g_c'^p, for p = 0, 1, 2. */
void ownMass(int node, double fraction, int ownNode, double ownFraction, const double *weights,
             int halfWidth, const double *power, size_t m, double *part)
{
    double share[2] = {1.0 - fraction, fraction};
    double ownShare[2] = {1.0 - ownFraction, ownFraction};
    for (int p = 0; p < 3; p++) {
        double sum = 0.0;
        for (int c = 0; c < 2; c++) {
            for (int cc = 0; cc < 2; cc++) {
                int offset = (node + c) - (ownNode + cc);
                if (offset < 0)
                    offset = -offset;
                double weight = offset <= halfWidth ? weights[offset] : 0.0;
                sum = sum + share[c] * ownShare[cc] * weight * power[m * (size_t) p + (size_t) (ownNode + cc)];
            }
        }
        part[p] = sum;
    }
}

} // namespace

namespace {

/* The checks of the calling convention (copula.h): 0 when the call may
 * proceed, otherwise the position of the first argument refused. */
int refusedArgument(const int *nPtr, const int *kPtr, const int *leftOut, const double *lower,
                    const double *spacing, const int *cellsPtr, const double *bw,
                    const int *halfWidthPtr, const int *degreePtr, const int *lengths)
{
    /* the scalars and the vectors of the two axes; then the buffers */
    const long long scalars[12] = {1, -1, 1, -1, -1, 2, 2, 2, 2, 2, 1, -1};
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
        if (cellsPtr[a] < 2 || cellsPtr[a] > maxLatticeCells)
            return 8;
        /* the lattice's last node finite too */
        if (!(std::isfinite(spacing[a]) && spacing[a] > 0.0) ||
            !std::isfinite(lower[a] + (double) (cellsPtr[a] - 1) * spacing[a]))
            return 7;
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
    if (ay.halfWidth > ay.cells - 1)
        ay.halfWidth = ay.cells - 1;

    size_t m1 = (size_t) ax.cells;
    size_t m2 = (size_t) ay.cells;
    size_t cells = m1 * m2;
    int count = momentCount(degree);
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
    binSample(sample, (size_t) n, ax, ay, binned);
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
        if (own >= 1 && own <= n) {
            int ownA, ownB;
            double ownS, ownT, sx[3], sy[3];
            locate(sample[own - 1], ax, &ownA, &ownS);
            locate(sample[(size_t) n + (size_t) (own - 1)], ay, &ownB, &ownT);
            ownMass(a, s, ownA, ownS, wx, ax.halfWidth, px, m1, sx);
            ownMass(b, t, ownB, ownT, wy, ay.halfWidth, py, m2, sy);
            for (int c = 0; c < count; c++)
                T[c] = T[c] - sx[momentP(c)] * sy[momentQ(c)];
            perCount = 1.0 / ((double) n - 1.0);
        }
        density[j] = localFit(T, x, y, perCount, ax, ay, degree);
    }
}
