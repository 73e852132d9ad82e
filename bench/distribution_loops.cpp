/* The rank-grid distribution as a straight sequence of its steps: a separate
 * n x n heap grid for the joint term, row-outer mix, 32-bit counts. The
 * baseline that bench/distribution.R times getDistribution against; built
 * there with R CMD SHLIB, not part of the package. Its own copy of the
 * kernel table, since the package's is hidden. */
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <R.h>
#include <Rmath.h>

#include <math.h>
#include <stdlib.h>

static double loopsKernel(double x, double bw)
{
    double a = R_pow_di(x, 2);
    double b = R_pow_di(bw, 2);
    return exp(-a / (b + b));
}

static double *loopsTable(double bw, int *halfWidth)
{
    int w = (int) (3.0 * bw + 1.0);
    int count = 2 * w + 1;
    double *table = (double *) R_alloc(count, sizeof(double));
    double sum = 0.0;
    for (int k = -w; k <= w; k++) {
        table[k + w] = loopsKernel((double) k, bw);
        sum = sum + table[k + w];
    }
    for (int p = 0; p < count; p++)
        table[p] = table[p] / sum;
    *halfWidth = w;
    return table;
}

extern "C" void getDistributionLoops(const int *nPtr, const int *ranks, const double *bw,
                                     const double *mixWeight, double *out)
{
    int n = *nPtr;
    double bw1 = bw[0], bw2 = bw[1], omega = *mixWeight;

    int w1;
    double *K1 = loopsTable(bw1, &w1);
    double *marginal = (double *) malloc(sizeof(double) * n);
    if (n > 0) {
        for (int j = 0; j < n; j++)
            marginal[j] = 0.0;
        for (int t = 0; t < n; t++)
            for (int j = t - w1; j <= t + w1; j++)
                if (j >= 0 && j < n)
                    marginal[j] = marginal[j] + K1[j - t + w1];
    }

    int w2;
    double *K2 = loopsTable(bw2, &w2);
    int cells = n * n;
    double *joint = (double *) malloc(sizeof(double) * cells);
    for (int k = 0; k < cells; k++)
        joint[k] = 0.0;

    if (n > 0) {
        for (int i = 0; i < n; i++) {
            int x = ranks[i], y = ranks[n + i];
            for (int a = -w2; a <= w2; a++) {
                long long r = (long long) x - 1 + a;
                for (int b = -w2; b <= w2; b++) {
                    long long c = (long long) y - 1 + b;
                    if (r >= 0 && r < n && c >= 0 && c < n)
                        joint[r + n * c] = K2[b + w2] * K2[a + w2] + joint[r + n * c];
                }
            }
        }
        double q = 1.0 - omega, m = (double) n;
        for (int r = 0; r < n; r++)
            for (int c = 0; c < n; c++)
                out[r + n * c] = ((joint[r + n * c] * q) * m) + (marginal[c] * (marginal[r] * omega));
    }

    free(marginal);
    free(joint);
}
