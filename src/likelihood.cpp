#include "kelno.h"

#define R_NO_REMAP
#include <R.h>

#include <math.h>
#include <stdint.h>

namespace {

/* A rank r stands for the grid index trunc(r - 1). Values whose index has no
 * 32-bit form (NaN, infinities, |r| beyond 2^31) saturate. */
inline int rankIndex(double rank)
{
    double shifted = rank - 1.0;
    if (shifted != shifted || shifted <= -2147483649.0)
        return INT32_MIN;
    if (shifted >= 2147483648.0)
        return INT32_MAX;
    return (int) shifted;
}

int *rankIndices(const double *ranks, size_t count)
{
    int *index = (int *) R_alloc(count, sizeof(int));
    for (size_t k = 0; k < count; k++)
        index[k] = rankIndex(ranks[k]);
    return index;
}

bool holdsNaN(const double *table, int halfWidth)
{
    for (int64_t p = 0; p <= 2 * (int64_t) halfWidth; p++)
        if (table[p] != table[p])
            return true;
    return false;
}

/* The kernel product of neighbour j at observation i, columns in order. A
 * column outside the table sets the product to 0.0, even over a NaN. */
inline double productExact(const int *index, size_t n, int d, size_t i, size_t j,
                           const double *table, int64_t halfWidth)
{
    double product = 1.0;
    for (int c = 0; c < d; c++) {
        const int *column = index + (size_t) c * n;
        int64_t p = (int64_t) column[j] - column[i] + halfWidth;
        if (p >= 0 && p <= 2 * halfWidth)
            product = product * table[p];
        else
            product = 0.0;
    }
    return product;
}

/* The same product for a table without NaN. `guarded` is the table with a
 * 0.0 on either side; positions are clamped onto the guards, and since
 * x * 0.0 = 0.0 for every finite x, a product that reaches 0.0 is final. */
inline double productGuarded(const int *index, size_t n, int d, size_t i, size_t j,
                             const double *guarded, int64_t halfWidth)
{
    const int64_t last = 2 * halfWidth + 1;
    double product = 1.0;
    for (int c = 0; c < d; c++) {
        const int *column = index + (size_t) c * n;
        int64_t p = (int64_t) column[j] - column[i] + halfWidth;
        p = p < -1 ? -1 : p;
        p = p > last ? last : p;
        product = product * guarded[p + 1];
        if (product == 0.0)
            break;
    }
    return product;
}

/* Leaves in out[i] the sum of the products of the neighbours j != i in the
 * window of i, in ascending j. The window slides along the first column,
 * which the caller sorts ascending. */
void windowSums(const int *index, int n, int d, const double *table, int halfWidth,
                double *guarded, double *out)
{
    const int64_t w = halfWidth;
    const int *first = index;
    const bool exact = holdsNaN(table, halfWidth);
    if (!exact) {
        guarded[0] = 0.0;
        for (int64_t p = 0; p <= 2 * w; p++)
            guarded[p + 1] = table[p];
        guarded[2 * w + 2] = 0.0;
    }

    int windowStart = 0, windowEnd = 0;
    for (int i = 0; i < n; i++) {
        while ((int64_t) first[windowEnd] - first[i] < w && windowEnd < n - 1)
            windowEnd++;

        double sum = 0.0;
        for (int j = windowStart; j <= windowEnd; j++) {
            if (j == i)
                continue;
            double term = exact ? productExact(index, n, d, i, j, table, w)
                                : productGuarded(index, n, d, i, j, guarded, w);
            sum = term + sum;
        }
        out[i] = sum;

        if (i == n - 1)
            break;
        while ((int64_t) first[i + 1] - first[windowStart] > w && windowStart <= i)
            windowStart++;
    }
}

} /* namespace */

void loglikelihoodVec(const int *nPtr, const int *dPtr, const double *ranks,
                      const double *bwPtr, const double *nOffsetPtr, double *out)
{
    const int n = *nPtr, d = *dPtr;
    const double bw = *bwPtr, nOffset = *nOffsetPtr;

    int halfWidth;
    const double *table = kernelTable(bw, &halfWidth);
    const double logCount = log((double) n - nOffset);
    if (n < 1)
        return;

    /* The window reads the first column even when there is no column. */
    const size_t cells = (size_t) n * (size_t) (d > 0 ? d : 1);
    const int *index = rankIndices(ranks, cells);
    double *guarded = (double *) R_alloc((size_t) 2 * halfWidth + 3, sizeof(double));

    windowSums(index, n, d, table, halfWidth, guarded, out);
    for (int i = 0; i < n; i++)
        out[i] = log(out[i]) - logCount;
}
