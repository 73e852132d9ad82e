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

/* The indices of `count` ranks, followed by room for `spare` more ints. */
int *rankIndices(const double *ranks, size_t count, size_t spare)
{
    int *index = (int *) R_alloc(count + spare, sizeof(int));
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

/* The sweep's windows: neighbours windowStart[i]..windowEnd[i] of observation
 * i, found on the first column, which the caller sorts ascending. */
void slideWindows(const int *first, int n, int64_t halfWidth, int *windowStart, int *windowEnd)
{
    int start = 0, end = 0;
    for (int i = 0; i < n; i++) {
        while ((int64_t) first[end] - first[i] < halfWidth && end < n - 1)
            end++;
        windowStart[i] = start;
        windowEnd[i] = end;
        if (i == n - 1)
            break;
        while ((int64_t) first[i + 1] - first[start] > halfWidth && start <= i)
            start++;
    }
}

/* Sums for a table that holds NaN, term by term. */
void windowSumsExact(const int *index, int n, int d, const double *table, int64_t halfWidth,
                     const int *windowStart, const int *windowEnd, double *out)
{
    for (int i = 0; i < n; i++) {
        double sum = 0.0;
        for (int j = windowStart[i]; j <= windowEnd[i]; j++)
            if (j != i)
                sum = productExact(index, n, d, i, j, table, halfWidth) + sum;
        out[i] = sum;
    }
}

/* Position of the weight for `offset` (difference plus halfWidth) in the table
 * held at guarded[1..span + 1], or 0, where guarded holds 0.0; branch-free,
 * since on dependent data the range test is unpredictable. */
inline size_t guardedSlot(int64_t offset, uint64_t span)
{
    uint64_t u = (uint64_t) offset;
    return (size_t) ((u + 1) & (0 - (uint64_t) (u <= span)));
}

/* Sums for a table without NaN, where a product that meets 0.0 stays 0.0
 * (x * 0.0 = 0.0 for the finite products here, as when a column outside the
 * table sets 0.0). Every sum is +0.0 or positive, so adding +0.0 for a
 * neighbour outside the window (or for i itself) changes no bit; that lets
 * two observations share one pass over the union of their windows and keeps
 * two chains of additions in flight. */
void windowSumsGuarded(const int *index, int n, int d, const double *guarded, int64_t halfWidth,
                       const int *windowStart, const int *windowEnd, double *out)
{
    const uint64_t span = 2 * (uint64_t) halfWidth;
    int i = 0;
    for (; i + 1 < n; i += 2) {
        const int end0 = windowEnd[i], start1 = windowStart[i + 1];
        double sum0 = 0.0, sum1 = 0.0;
        for (int j = windowStart[i]; j <= windowEnd[i + 1]; j++) {
            double product0 = 1.0, product1 = 1.0;
            for (int c = 0; c < d; c++) {
                if (c > 0 && product0 == 0.0 && product1 == 0.0)
                    break;
                const int *column = index + (size_t) c * n;
                const int64_t at = (int64_t) column[j] + halfWidth;
                product0 = product0 * guarded[guardedSlot(at - column[i], span)];
                product1 = product1 * guarded[guardedSlot(at - column[i + 1], span)];
            }
            sum0 = ((j <= end0 && j != i) ? product0 : 0.0) + sum0;
            sum1 = ((j >= start1 && j != i + 1) ? product1 : 0.0) + sum1;
        }
        out[i] = sum0;
        out[i + 1] = sum1;
    }
    for (; i < n; i++) {
        double sum = 0.0;
        for (int j = windowStart[i]; j <= windowEnd[i]; j++) {
            double product = 1.0;
            for (int c = 0; c < d && product != 0.0; c++) {
                const int *column = index + (size_t) c * n;
                product = product * guarded[guardedSlot((int64_t) column[j] - column[i] + halfWidth, span)];
            }
            sum = (j != i ? product : 0.0) + sum;
        }
        out[i] = sum;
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
    int *index = rankIndices(ranks, cells, 2 * (size_t) n);
    int *windowStart = index + cells, *windowEnd = windowStart + n;
    slideWindows(index, n, halfWidth, windowStart, windowEnd);

    if (holdsNaN(table, halfWidth)) {
        windowSumsExact(index, n, d, table, halfWidth, windowStart, windowEnd, out);
    } else {
        double *guarded = (double *) R_alloc((size_t) 2 * halfWidth + 2, sizeof(double));
        guarded[0] = 0.0;
        for (int64_t p = 0; p <= 2 * (int64_t) halfWidth; p++)
            guarded[p + 1] = table[p];
        windowSumsGuarded(index, n, d, guarded, halfWidth, windowStart, windowEnd, out);
    }
    for (int i = 0; i < n; i++)
        out[i] = log(out[i]) - logCount;
}
