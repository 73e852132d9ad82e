// The windowed leave-one-out sweep written out step by step, for comparison:
// every rank converted at every use, every table position range-tested.
#include "../src/kernel.cpp"

// Needs the first column ascending: L and R only move forward as i advances, so a row left behind
// is not visited again.
extern "C" attribute_visible void windowDirect(const int *nPtr, const int *dPtr, const double *ranks,
                                               const double *bwPtr, const double *nOffsetPtr,
                                               double *out)
{
    int n = *nPtr, d = *dPtr;
    double bw = *bwPtr, nOffset = *nOffsetPtr;
    int w;
    const double *t = kernelTable(bw, &w);
    double z = (double) n - nOffset;
    if (n < 1) {
        (void) log(z);
        return;
    }
    int i = 0, L = 0, R = 0;
    out[0] = 0.0;
    for (;;) {
        // R stops on the first row at least w above row i, or on the last row. That row may lie
        // beyond the table: with w = 2 and indices 0, 1, 4, row 0 gets R = 2, where p = 6 zeroes
        // the contribution.
        if ((int) (ranks[R] - 1.0) - (int) (ranks[i] - 1.0) < w && R < n - 1) {
            do {
                R = R + 1;
            } while (!((int) (ranks[R] - 1.0) - (int) (ranks[i] - 1.0) >= w || R == n - 1));
        }
        if (L <= R) {
            for (int j = L; j <= R; j++) {
                if (j == i)
                    continue;
                double contribution = 1.0;
                // With d below 1 the contribution stays 1.0, so out[i] counts the neighbours in
                // the window.
                if (d > 0) {
                    for (int col = 0; col < d; col++) {
                        int delta = (int) (ranks[j + col * n] - 1.0) - (int) (ranks[i + col * n] - 1.0);
                        int p = delta + w;
                        if (0 <= p && p < 2 * w + 1)
                            contribution = contribution * t[p];
                        else
                            contribution = 0.0;
                    }
                }
                out[i] = contribution + out[i];
            }
        }
        if (i == n - 1)
            break;
        out[i + 1] = 0.0;
        // Moves L for row i + 1 before i itself advances; a row exactly w below stays in.
        if ((int) (ranks[i + 1] - 1.0) - (int) (ranks[L] - 1.0) > w && L <= i) {
            do {
                L = L + 1;
            } while (!((int) (ranks[i + 1] - 1.0) - (int) (ranks[L] - 1.0) <= w || L == i + 1));
        }
        i = i + 1;
    }
    double logZ = log(z);
    // A row whose neighbours contribute nothing still holds 0.0, and its log is -Inf.
    for (i = 0; i < n; i++)
        out[i] = log(out[i]) - logZ;
}
