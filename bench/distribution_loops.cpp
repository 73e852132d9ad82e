// The rank-grid distribution as a straight sequence of its steps, for
// comparison: a separate n x n heap grid for the joint term, every window
// cell range-tested, row-outer mix, 32-bit counts.
#include "../src/kernel.cpp"

#include <stdlib.h>

// ranks holds two columns of n 1-based ranks, x then y; out is an n x n grid stored by column,
// with cell (r, c) at r + n * c.
extern "C" attribute_visible void getDistributionLoops(const int *nPtr, const int *ranks,
                                                      const double *bw, const double *mixWeight,
                                                      double *out)
{
    int n = *nPtr;
    double bw1 = bw[0], bw2 = bw[1], omega = *mixWeight;

    int w1;
    double *K1 = kernelTable(bw1, &w1);
    double *marginal = (double *) malloc(sizeof(double) * n);
    if (n > 0) {
        for (int j = 0; j < n; j++)
            marginal[j] = 0.0;
        // Each grid position t adds one kernel, whatever the ranks are, so this one vector serves
        // both axes.
        for (int t = 0; t < n; t++)
            for (int j = t - w1; j <= t + w1; j++)
                if (j >= 0 && j < n)
                    marginal[j] = marginal[j] + K1[j - t + w1];
    }

    int w2;
    double *K2 = kernelTable(bw2, &w2);
    int cells = n * n;
    double *joint = (double *) malloc(sizeof(double) * cells);
    for (int k = 0; k < cells; k++)
        joint[k] = 0.0;

    if (n > 0) {
        for (int i = 0; i < n; i++) {
            int x = ranks[i], y = ranks[n + i];
            for (int a = -w2; a <= w2; a++) {
                // Widened first, so a rank near the int limits cannot wrap into the grid; x = 1
                // with a = -1 gives r = -1, which the range test drops.
                long long r = (long long) x - 1 + a;
                for (int b = -w2; b <= w2; b++) {
                    long long c = (long long) y - 1 + b;
                    if (r >= 0 && r < n && c >= 0 && c < n)
                        joint[r + n * c] = K2[b + w2] * K2[a + w2] + joint[r + n * c];
                }
            }
        }
        // A joint cell sums over n observations, a product of marginals over n * n pairs; the
        // factor m evens that out.
        double q = 1.0 - omega, m = (double) n;
        for (int r = 0; r < n; r++)
            for (int c = 0; c < n; c++)
                out[r + n * c] = ((joint[r + n * c] * q) * m) + (marginal[c] * (marginal[r] * omega));
    }

    free(marginal);
    free(joint);
}
