#include "copula.h"
#include "team.h"


#include <cmath>
#include <stddef.h>

/*
 * Reading a fitted grid at many points: the density, the copula and the
 * conditional distributions of R/reading.R, point by point, operation for
 * operation as the R functions there state them (each names the routine
 * that computes it here), so that both give the same bits. The points are
 * on the copula scale, checked in R; the cumulative sums the copula and the
 * conditional distributions read (corner_cdf(), column_cumsums()) are
 * formed in R, once per call. `reading` is 0 for "cell", 1 for "bilinear".
 *
 * The functions of the namespace `reading` work on plain pointers: each
 * checks the points and its controls before it writes anything and returns
 * NULL or the reason it refused. From `teamMinPoints` points on, the points
 * are shared out over `threads` threads (team.h), each point on its own.
 * The .Call routines that R calls hand them their buffers
 * (reading_calls.cpp).
 */

namespace {

/* pmin(pmax(x, 0), 1) */
inline double unitClamp(double x)
{
    return pminR(pmaxR(x, 0.0), 1.0);
}

/* grid_cell(): the cell 1..m that holds u, u = 0 in the first. */
inline long gridCell(double u, long m)
{
    double c = std::ceil(u * (double) m);
    if (!(c >= 1.0))
        return 1;
    return c > (double) m ? m : (long) c;
}

/* axis_basis(): the two basis functions of a reading that are not 0 at x. */
inline void axisBasis(double x, long m, int reading, long *lower, long *upper, double *weight)
{
    if (reading == 1) {
        centrePosition(x, m, lower, upper, weight);
        return;
    }
    *lower = *upper = gridCell(x, m);
    *weight = 0.0 * x;
}

/* interpolate_linear() */
inline double interpolateLinear(double lower, double upper, double weight)
{
    return (1.0 - weight) * lower + weight * upper;
}

/* axis_integral(): the cumulative indicators 0..m and their weights. */
inline void axisIntegral(double x, long m, int reading, long index[3], double weight[3])
{
    double dm = (double) m;
    if (reading == 0) {
        long k = gridCell(x, m);
        double s = x * dm - (double) (k - 1);
        index[0] = k - 1;
        index[1] = k;
        index[2] = k;
        weight[0] = 1.0 - s;
        weight[1] = s;
        weight[2] = 0.0 * s;
        return;
    }
    double p = x * dm + 0.5;
    double top = (double) (m - 1 > 1 ? m - 1 : 1);
    double k = pminR(pmaxR(std::floor(p), 1.0), top);
    double t = p - k;
    if (p < 1.0) {
        index[0] = 0;
        index[1] = 1;
        index[2] = 1;
        weight[0] = 0.0;
        weight[1] = p - 0.5;
        weight[2] = 0.0;
    } else if (p >= dm) {
        index[0] = m - 1;
        index[1] = m;
        index[2] = m;
        weight[0] = dm + 0.5 - p;
        weight[1] = p - dm + 0.5;
        weight[2] = 0.0;
    } else {
        long kk = (long) k;
        index[0] = kk - 1;
        index[1] = kk;
        index[2] = kk + 1;
        weight[0] = ((1.0 - t) * (1.0 - t)) / 2.0;
        weight[1] = (0.5 + t) - t * t;
        weight[2] = (t * t) / 2.0;
    }
}

/* One point's profile (conditional_profile()): the columns lower and upper
 * (1-based) of an m-row grid and its cumulative sums, mixed with weight w. */
struct Profile {
    const double *cum;     /* (m + 1) x columns, cum[0, c] = 0 */
    const double *density; /* m x columns */
    long m;
    int reading;
    long lower, upper;
    double weight;

    /* profile_cum() at row i (0..m) */
    double cumAt(long i) const
    {
        size_t rows = (size_t) m + 1;
        return interpolateLinear(cum[(size_t) i + rows * (size_t) (lower - 1)],
                                 cum[(size_t) i + rows * (size_t) (upper - 1)], weight);
    }
    /* profile_density() at row b (1..m) */
    double densityAt(long b) const
    {
        size_t rows = (size_t) m;
        return interpolateLinear(density[(size_t) (b - 1) + rows * (size_t) (lower - 1)],
                                 density[(size_t) (b - 1) + rows * (size_t) (upper - 1)], weight);
    }
    /* centre_cum() at centre b (1..m) */
    double centreCum(long b) const { return (cumAt(b - 1) + cumAt(b)) / 2.0; }
    /* knot_cum() at knot j */
    double knotCum(long j) const
    {
        if (reading == 0)
            return cumAt(j);
        if (j == 0)
            return 0.0;
        if (j == m + 1)
            return cumAt(m);
        return centreCum(j < 1 ? 1 : j > m ? m : j);
    }
    /* profile_cdf() */
    double cdf(double x) const
    {
        double dm = (double) m;
        if (reading == 0) {
            long k = gridCell(x, m);
            return cumAt(k - 1) + (x * dm - (double) (k - 1)) * densityAt(k);
        }
        double p = x * dm + 0.5;
        double top = (double) (m - 1 > 1 ? m - 1 : 1);
        double kd = pminR(pmaxR(std::floor(p), 1.0), top);
        long k = (long) kd;
        double t = unitClamp(p - kd);
        double low = densityAt(k);
        if (p < 1.0)
            return (p - 0.5) * low;
        if (p >= dm)
            return centreCum(m) + (p - dm) * densityAt(m);
        double high = densityAt(k + 1 < m ? k + 1 : m);
        return (centreCum(k) + low * t) + ((high - low) * (t * t)) / 2.0;
    }
    /* profile_quantile() */
    double quantile(double y) const
    {
        double dm = (double) m;
        long lo = 0;
        long hi = reading == 0 ? m : m + 1;
        while (hi - lo > 1) {
            long middle = (lo + hi) / 2;
            if (knotCum(middle) >= y)
                hi = middle;
            else
                lo = middle;
        }
        long j = hi;
        double excess = pmaxR(y - knotCum(j - 1), 0.0);
        if (reading == 0) {
            double d = densityAt(j);
            double s = d > 0.0 ? pminR(excess / d, 1.0) : 0.0;
            return ((double) (j - 1) + s) / dm;
        }
        long k = j - 1 < 1 ? 1 : j - 1 > m ? m : j - 1;
        double low = densityAt(k);
        if (j == 1 || j == m + 1) {
            double s = low > 0.0 ? pminR(excess / low, 0.5) : 0.0;
            return j == 1 ? s / dm : ((dm - 0.5) + s) / dm;
        }
        double high = densityAt(k + 1 < m ? k + 1 : m);
        double root = std::sqrt(pmaxR(low * low + (2.0 * (high - low)) * excess, 0.0));
        double t = excess > 0.0 ? pminR((2.0 * excess) / (low + root), 1.0) : 0.0;
        return (((double) k + t) - 0.5) / dm;
    }
};

bool unitInterval(const double *x, long count)
{
    for (long i = 0; i < count; i++)
        if (!(x[i] >= 0.0 && x[i] <= 1.0))
            return false;
    return true;
}

/* Fewer points than this are read on one thread: starting the others
 * costs about as much as reading them. */
const long teamMinPoints = 50000;
/* Points of a chunk handed to a thread. */
const long teamChunk = 8192;

/* read(from, to) over the k points, on `threads` threads from
 * teamMinPoints points on. */
template <class Read> void shareOut(long k, int threads, Read &read)
{
    if (k < teamMinPoints || threads < 2) {
        read(0L, k);
        return;
    }
    team::Team crew(threads);
    crew.run(k, teamChunk, read);
}

} // namespace

namespace reading {

const char *densityAt(long m, const double *g, long k, const double *u, const double *v, int reading, int threads,
                      double *out)
{
    if (m < 1 || m > 46340 || k < 0 || (reading != 0 && reading != 1) || threads < 1)
        return "the grid, the reading or the threads do not fit";
    if (!unitInterval(u, k) || !unitInterval(v, k))
        return "a point lies outside [0, 1]^2";
    size_t side = (size_t) m;
    auto read = [&](long from, long to) {
    for (long i = from; i < to; i++) {
        if (reading == 0) {
            out[i] = g[(size_t) (gridCell(u[i], m) - 1) + side * (size_t) (gridCell(v[i], m) - 1)];
            continue;
        }
        long a0, a1, b0, b1;
        double s, t, w[4];
        centrePosition(u[i], m, &a0, &a1, &s);
        centrePosition(v[i], m, &b0, &b1, &t);
        bilinearWeights(s, t, w);
        size_t c0 = side * (size_t) (b0 - 1);
        size_t c1 = side * (size_t) (b1 - 1);
        out[i] = ((w[0] * g[(size_t) (a0 - 1) + c0] + w[1] * g[(size_t) (a1 - 1) + c0]) +
                  w[2] * g[(size_t) (a0 - 1) + c1]) + w[3] * g[(size_t) (a1 - 1) + c1];
    }
    };
    shareOut(k, threads, read);
    return NULL;
}

const char *cdfAt(long m, const double *corners, long k, const double *u, const double *v, int reading, int threads,
                  double *out)
{
    if (m < 1 || m > 46339 || k < 0 || (reading != 0 && reading != 1) || threads < 1)
        return "the grid, the reading or the threads do not fit";
    if (!unitInterval(u, k) || !unitInterval(v, k))
        return "a point lies outside [0, 1]^2";
    size_t rows = (size_t) m + 1;
    auto read = [&](long from, long to) {
    for (long i = from; i < to; i++) {
        long ai[3], bi[3];
        double aw[3], bw[3];
        axisIntegral(u[i], m, reading, ai, aw);
        axisIntegral(v[i], m, reading, bi, bw);
        double value = 0.0 * u[i];
        for (int j = 0; j < 3; j++)
            for (int c = 0; c < 3; c++)
                value = value + aw[c] * bw[j] * corners[(size_t) ai[c] + rows * (size_t) bi[j]];
        out[i] = unitClamp(value);
    }
    };
    shareOut(k, threads, read);
    return NULL;
}

const char *profileAt(long m, long columns, const double *cum, const double *density, long k, const double *x,
                      const double *given, long givenCount, int reading, int mode, int threads, double *out)
{
    if (m < 1 || m > 46339 || columns < 1 || columns > 46340 || k < 0 || (givenCount != k && givenCount != 1) ||
        (reading != 0 && reading != 1) || mode < 0 || mode > 3 || threads < 1)
        return "the grid, the reading, the mode or the threads do not fit";
    if (!unitInterval(given, givenCount) || ((mode == 2 || mode == 3) && !unitInterval(x, k)))
        return "a point lies outside [0, 1]";
    for (long i = 0; i < k; i++)
        if (std::isnan(x[i]))
            return "a value is NaN";
    auto read = [&](long from, long to) {
        Profile profile = {cum, density, m, reading, 1, 1, 0.0};
        for (long i = from; i < to; i++) {
            axisBasis(given[givenCount == 1 ? 0 : i], columns, reading, &profile.lower, &profile.upper,
                      &profile.weight);
            if (mode == 0) {
                out[i] = profile.cdf(x[i]);
                continue;
            }
            if (mode == 1) {
                out[i] = profile.quantile(x[i]);
                continue;
            }
            double total = profile.cumAt(m);
            if (mode == 2) {
                out[i] = unitClamp(total > 0.0 ? profile.cdf(x[i]) / total : x[i]);
                continue;
            }
            out[i] = unitClamp(total > 0.0 ? profile.quantile(x[i] * total) : x[i]);
        }
    };
    shareOut(k, threads, read);
    return NULL;
}

/* Points drawn from the density as it is read (simulate(), R/simulate.R),
 * given the cells (1-based, column-major in an m x m grid) and 2k
 * uniforms in (0, 1): the first k for u, the others for v. On the cell
 * reading a point is uniform in its cell, (a + U) / m (held within
 * [2^-53, 1 - 2^-53], which R's uniforms, multiples of 2^-32, never leave);
 * on the bilinear
 * reading each coordinate is the cell's centre plus a triangle of half
 * width one cell, (a + 1/2 + T) / m with T = sqrt(2 U) - 1 below U = 1/2
 * and 1 - sqrt(2 (1 - U)) above, reflected at 0 and 1 and held within
 * [2^-53, 1 - 2^-53]. `out` receives k values of u, then k of v. */
const char *drawPoints(long m, long k, const int *cells, const double *uniforms, int reading, int threads,
                       double *out)
{
    if (m < 1 || m > 46340 || k < 0 || (reading != 0 && reading != 1) || threads < 1)
        return "the grid, the reading or the threads do not fit";
    long top = m * m;
    for (long i = 0; i < k; i++)
        if (cells[i] < 1 || cells[i] > top)
            return "a cell lies outside the grid";
    for (long i = 0; i < 2 * k; i++)
        if (!(uniforms[i] > 0.0 && uniforms[i] < 1.0))
            return "a uniform lies outside (0, 1)";
    double dm = (double) m;
    const double least = 0x1p-53;
    const double most = 1.0 - 0x1p-53;
    auto draw = [&](long from, long to) {
        for (long i = from; i < to; i++) {
            long cell = (long) cells[i] - 1;
            double at[2] = {(double) (cell % m), (double) (cell / m)};
            for (int c = 0; c < 2; c++) {
                double w = uniforms[(size_t) c * (size_t) k + (size_t) i];
                if (reading == 0) {
                    /* inside the cell; 0 and 1 only from uniforms finer than R's */
                    out[(size_t) c * (size_t) k + (size_t) i] = pminR(pmaxR((at[c] + w) / dm, least), most);
                    continue;
                }
                double t = w < 0.5 ? std::sqrt(2.0 * w) - 1.0 : 1.0 - std::sqrt(2.0 * (1.0 - w));
                double x = ((at[c] + 0.5) + t) / dm;
                if (x < 0.0)
                    x = -x;
                else if (x > 1.0)
                    x = 2.0 - x;
                out[(size_t) c * (size_t) k + (size_t) i] = pminR(pmaxR(x, least), most);
            }
        }
    };
    shareOut(k, threads, draw);
    return NULL;
}

} // namespace reading
