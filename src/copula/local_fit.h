/* The local likelihood fit of a binned sample in the plane: the pieces
 * that localLikelihoodDensity() (local_likelihood.cpp) and the probit
 * criterion (probit_criterion.cpp) share. Internal to kelnocopula.
 */
#ifndef KELNO_COPULA_LOCAL_FIT_H
#define KELNO_COPULA_LOCAL_FIT_H

#include "copula.h"

#include <cmath>
#include <stddef.h>

/*
 * The estimate at a point x of the plane, from the sample binned on a grid
 * with nodes g = lower + (0, 1, ..., cells - 1) * spacing on each axis:
 *
 *   W_b      the linear binning weights of the sample at node b (each
 *            observation spreads its weight, 1 without weights, over the
 *            four nodes around it, in the order of the sample);
 *   T_pq(a)  = sum over nodes b of K(g_a - g_b) gx_b^p gy_b^q W_b, the kernel
 *            moments at node a, K the product of two normal densities with
 *            standard deviations bw[0], bw[1], cut beyond halfWidth nodes;
 *   T_pq(x)  the bilinear interpolation of the node values.
 *
 * From T_pq(x) and the count N (the total weight), the local polynomial fit of log f of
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
 * times the observation's weight, and the count becomes N less it.
 *
 * The convolutions run one axis after the other; every sum adds its terms
 * from +0.0 in ascending node offset. The arrays come from R_alloc.
 */

namespace localfit {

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

inline Axis makeAxis(double lower, double spacing, int cells, double bw, int halfWidth)
{
    Axis axis = {lower, spacing, cells, bw, halfWidth, 1.0 / spacing, 0.5 / (bw * bw),
                 spacing * spacing / 6.0};
    return axis;
}

/* Kernel weight for offsets of 0..halfWidth nodes. */
inline void kernelWeights(const Axis &axis, double *weights)
{
    double twoVariance = axis.bw * axis.bw + axis.bw * axis.bw;
    double scale = 0.398942280401432677939946059934 / axis.bw; /* 1 / sqrt(2 pi) */
    for (int j = 0; j <= axis.halfWidth; j++) {
        double offset = (double) j * axis.spacing;
        weights[j] = std::exp(-(offset * offset) / twoVariance) * scale;
    }
}

/* The node coordinates raised to the powers 0, 1 and 2. */
inline void nodePowers(const Axis &axis, double *powers)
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
inline void locate(double x, const Axis &axis, int *node, double *fraction)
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

inline double clampToGrid(double x, const Axis &axis)
{
    double top = axis.lower + (double) (axis.cells - 1) * axis.spacing;
    if (!(x >= axis.lower))
        return axis.lower;
    return x > top ? top : x;
}

/* With `weights` NULL every observation weighs 1 (and the products by 1
 * change no bit). */
inline void binSample(const double *sample, const double *weights, size_t n, const Axis &ax, const Axis &ay,
                      double *mass)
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
        double w = weights != NULL ? weights[i] : 1.0;
        mass[at] = mass[at] + w * ((1.0 - s) * (1.0 - t));
        mass[at + 1] = mass[at + 1] + w * (s * (1.0 - t));
        mass[at + m1] = mass[at + m1] + w * ((1.0 - s) * t);
        mass[at + m1 + 1] = mass[at + m1 + 1] + w * (s * t);
    }
}

/* out(i, j) = sum over d = -K..K of w(|d|) gy_{j+d}^q in(i, j + d): along the
 * second axis, a whole column at a time, for the columns j of [from, to). */
inline void convolveColumns(const double *in, size_t m1, int m2, const double *weights, int halfWidth,
                            const double *power, double *out, int fromColumn, int toColumn)
{
    for (int j = fromColumn; j < toColumn; j++) {
        double *target = out + m1 * (size_t) j;
        for (size_t i = 0; i < m1; i++)
            target[i] = 0.0;
        int from = j - halfWidth < 0 ? 0 : j - halfWidth;
        int to = j + halfWidth > m2 - 1 ? m2 - 1 : j + halfWidth;
        for (int jj = from; jj <= to; jj++) {
            double factor = weights[jj > j ? jj - j : j - jj] * power[jj];
            addScaled(target, in + m1 * (size_t) jj, factor, m1);
        }
    }
}

/* out(i, j) = sum over d = -K..K of w(|d|) gx_{i+d}^p in(i + d, j): along the
 * first axis, for the columns j of [from, to); every cell takes its terms
 * in ascending d. */
inline void convolveRows(const double *in, int m1, const double *weights, int halfWidth,
                         const double *power, double *out, int fromColumn, int toColumn)
{
    for (int j = fromColumn; j < toColumn; j++) {
        const double *source = in + (size_t) m1 * (size_t) j;
        double *target = out + (size_t) m1 * (size_t) j;
        for (int i = 0; i < m1; i++)
            target[i] = 0.0;
        for (int d = -halfWidth; d <= halfWidth; d++) {
            double w = weights[d < 0 ? -d : d];
            int from = d < 0 ? -d : 0;
            int to = d > 0 ? m1 - 1 - d : m1 - 1;
            if (from <= to)
                addScaledProducts(target + from, power + from + d, source + from + d, w, (size_t) (to - from + 1));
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

/* The columns [from, to) of the moments, from the columns of the mass that
 * the kernel reaches from them: first along the second axis into
 * `columns` (one block of cells for each power of y), then along the first. */
inline void nodeMomentColumns(const double *mass, const Axis &ax, const Axis &ay, int degree,
                              const double *wx, const double *wy, const double *px, const double *py,
                              double *columns, double *moments, int fromColumn, int toColumn)
{
    size_t m1 = (size_t) ax.cells;
    size_t m2 = (size_t) ay.cells;
    size_t cells = m1 * m2;
    int powersOfY = degree + 1;
    for (int q = 0; q < powersOfY; q++)
        convolveColumns(mass, m1, ay.cells, wy, ay.halfWidth, py + m2 * (size_t) q,
                        columns + cells * (size_t) q, fromColumn, toColumn);
    for (int k = 0; k < momentCount(degree); k++)
        convolveRows(columns + cells * (size_t) momentQ(k), ax.cells, wx, ax.halfWidth,
                     px + m1 * (size_t) momentP(k), moments + cells * (size_t) k, fromColumn, toColumn);
}

inline void nodeMoments(const double *mass, const Axis &ax, const Axis &ay, int degree,
                        const double *wx, const double *wy, const double *px, const double *py,
                        double *columns, double *moments)
{
    nodeMomentColumns(mass, ax, ay, degree, wx, wy, px, py, columns, moments, 0, ay.cells);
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
 * (otherwise the spread is not undone, and this gives false): the gain is
 * -(log detD + exponent) / 2. */
inline bool binningCorrection(double sxx, double sxy, double syy, double perDet, double mx, double my,
                              const Axis &ax, const Axis &ay, double *detD, double *exponent)
{
    double pxx = syy * perDet;
    double pxy = -(sxy * perDet);
    double pyy = sxx * perDet;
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
    *detD = dxx * dyy - dxy * dyx;
    if (!(*detD > 0.25 && dxx + dyy > 0.0))
        return false;
    double rx = vx * bx;
    double ry = vy * by;
    double perDetD = 1.0 / *detD;
    double yx = (dyy * rx - dxy * ry) * perDetD;
    double yy = (dxx * ry - dyx * rx) * perDetD;
    *exponent = bx * yx + by * yy;
    return true;
}

/* The log-linear value, which the log-quadratic fit falls back on. */
inline double logLinearFit(double f0, double mx, double my, const Axis &ax, const Axis &ay)
{
    return f0 * std::exp(-(mx * mx * ax.halfPrecision + my * my * ay.halfPrecision));
}

/* The log-quadratic fit at a point from its moments T_k = T[k * stride]
 * and 1 / N: the pieces localFit() takes its value from, whether S is
 * positive definite enough (`definite`) and whether the fit with the
 * binning's spread taken out goes through (`corrected`), its value then
 * factor * exp(power). */
struct QuadraticFit {
    double f0, mx, my, det, q, factor, power;
    bool definite, corrected;
};

inline QuadraticFit quadraticFit(const double *T, size_t stride, double x, double y, double perCount, const Axis &ax,
                                 const Axis &ay)
{
    QuadraticFit fit;
    double t0 = T[0];
    fit.f0 = t0 * perCount;
    double perT0 = 1.0 / t0;
    double ex = T[stride] * perT0;
    double ey = T[2 * stride] * perT0;
    fit.mx = ex - x;
    fit.my = ey - y;
    double sxx = T[3 * stride] * perT0 - ex * ex;
    double sxy = T[4 * stride] * perT0 - ex * ey;
    double syy = T[5 * stride] * perT0 - ey * ey;
    fit.det = sxx * syy - sxy * sxy;
    double hh = ax.bw * ay.bw;
    fit.definite = t0 > 0.0 && sxx > 0.0 && syy > 0.0 && fit.det > 1e-6 * (hh * hh);
    double perDet = 1.0 / fit.det;
    fit.q = (syy * fit.mx * fit.mx - 2.0 * sxy * fit.mx * fit.my + sxx * fit.my * fit.my) * perDet;
    double detD = 0.0, exponent = 0.0;
    fit.corrected = fit.definite && binningCorrection(sxx, sxy, syy, perDet, fit.mx, fit.my, ax, ay, &detD, &exponent);
    /* f0 |H|^1/2 |S|^-1/2 exp(-q / 2), with the binning's spread taken out:
     * one square root and one exponential */
    fit.factor = fit.corrected ? fit.f0 * (hh / std::sqrt(fit.det * detD)) : 0.0;
    fit.power = fit.corrected ? -0.5 * (fit.q + exponent) : 0.0;
    return fit;
}

/* The value of a log-quadratic fit of T_00 > 0: the corrected one; where
 * that over- or underflows, the value without the correction, and failing
 * that (or where S is not positive definite) the log-linear. */
inline double quadraticValue(const QuadraticFit &fit, const Axis &ax, const Axis &ay)
{
    if (!fit.definite)
        return logLinearFit(fit.f0, fit.mx, fit.my, ax, ay);
    if (fit.corrected) {
        double value = fit.factor * std::exp(fit.power);
        if (std::isfinite(value) && value > 0.0)
            return value;
    }
    double hh = ax.bw * ay.bw;
    double value = fit.f0 * (hh / std::sqrt(fit.det)) * std::exp(-0.5 * fit.q);
    if (!std::isfinite(value))
        return logLinearFit(fit.f0, fit.mx, fit.my, ax, ay);
    return value;
}

inline double localFit(const double *T, double x, double y, double perCount, const Axis &ax,
                       const Axis &ay, int degree)
{
    double t0 = T[0];
    if (!(t0 > 0.0))
        return 0.0;
    if (degree == 2)
        return quadraticValue(quadraticFit(T, 1, x, y, perCount, ax, ay), ax, ay);
    double f0 = t0 * perCount;
    if (degree == 0)
        return f0;
    double perT0 = 1.0 / t0;
    double mx = T[1] * perT0 - x;
    double my = T[2] * perT0 - y;
    return logLinearFit(f0, mx, my, ax, ay);
}

/* localFit() at up to `fitBatch` points side by side: point j's moments
 * T_k in T[k * fitBatch + j], its coordinates (clamped to the grid) in x[j]
 * and y[j], its 1 / N in perCount[j]. The log-quadratic fit runs a stage at
 * a time over all the points (its pieces, then the exponentials of those
 * whose corrected fit goes through, then the others), so that the
 * processor overlaps their divisions, square roots and exponentials; every
 * value is formed by localFit()'s operations, with its bits. */
const int fitBatch = 64;

inline void localFits(const double *T, const double *x, const double *y, const double *perCount, int count,
                      const Axis &ax, const Axis &ay, int degree, double *value)
{
    if (degree != 2) {
        for (int j = 0; j < count; j++) {
            double point[6];
            for (int k = 0; k < momentCount(degree); k++)
                point[k] = T[k * fitBatch + j];
            value[j] = localFit(point, x[j], y[j], perCount[j], ax, ay, degree);
        }
        return;
    }
    QuadraticFit fit[fitBatch];
    for (int j = 0; j < count; j++)
        fit[j] = quadraticFit(T + j, fitBatch, x[j], y[j], perCount[j], ax, ay);
    for (int j = 0; j < count; j++)
        value[j] = fit[j].factor * std::exp(fit[j].power);
    for (int j = 0; j < count; j++)
        if (!(fit[j].corrected && std::isfinite(value[j]) && value[j] > 0.0))
            value[j] = T[j] > 0.0 ? quadraticValue(fit[j], ax, ay) : 0.0;
}

/* The moments at (x, y) by bilinear interpolation of the node values. */
inline void interpolate(const double *moments, size_t cells, size_t m1, int count, int a, int b, double s,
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
inline void ownMass(int node, double fraction, int ownNode, double ownFraction, const double *weights,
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

} // namespace localfit

#endif
