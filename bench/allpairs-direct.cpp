// The all-pairs log-domain sums written out step by step, for comparison:
// every candidate of every observation visited, every rank converted at every
// use, a logarithm at every column step.
#include "../src/kernel.cpp"

extern "C" attribute_visible void allpairsDirect(const int *nPtr, const int *dPtr, const double *ranks,
                                                 const double *bwPtr, const double *nOffsetPtr,
                                                 double *out)
{
    int n = *nPtr, d = *dPtr;
    double bw = *bwPtr, nOffset = *nOffsetPtr;
    int w;
    const double *t = kernelTable(bw, &w);
    double *score = (double *) R_alloc((size_t) n, sizeof(double));
    if (n < 1)
        return;
    for (int i = 0; i < n; i++) {
        out[i] = 0.0;
        for (int k = 0; k < n; k++) {
            double s = 0.0;
            bool passing = true;
            for (int c = 0; c < d && passing; c++) {
                int j = (int) (ranks[k + c * n] - 1.0) - (int) (ranks[i + c * n] - 1.0) + w;
                if (j < 0 || j > 2 * w)
                    passing = false;
                else if (j != w)
                    s = s + log(t[j]);
            }
            score[k] = passing ? s : 0.0;
        }
        for (int k = 0; k < n; k++)
            if (score[k] < 0.0)
                out[i] = exp(score[k]) + out[i];
        out[i] = log(out[i]);
    }
    double L = log((double) n - nOffset);
    for (int j = 0; j < n; j++)
        out[j] = out[j] - L;
}
