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

/* exp(x) is +0.0 for every double x below this: log(2^-1075), under which
 * exp rounds to zero, lies less than an ulp below it. */
const double expUnderflow = -745.1332191019411;

/* Rows ordered by their first-column index, equal indices in row order, and
 * what finds the run of rows whose index lies in a given range. */
struct FirstColumnOrder {
    int64_t lowest, highest;
    const int *runEnd;    /* counted: the end of the run of index lowest + b */
    const int *sortedKey; /* merged: the indices in order */
    int n;
};

/* Counting sort: position[k] holds row k's index on entry, its place in the
 * order on return; runEnd has room for highest - lowest + 1 counts. */
void countRows(int *position, int n, int64_t lowest, int64_t highest, int *runEnd)
{
    for (int64_t b = 0; b <= highest - lowest; b++)
        runEnd[b] = 0;
    for (int k = 0; k < n; k++)
        runEnd[position[k] - lowest]++;
    int start = 0;
    for (int64_t b = 0; b <= highest - lowest; b++) {
        int count = runEnd[b];
        runEnd[b] = start;
        start += count;
    }
    for (int k = 0; k < n; k++)
        position[k] = runEnd[position[k] - lowest]++;
}

/* Bottom-up merge sort of the rows by index, for index ranges too wide to
 * count. Same contract for position; order and scratch hold n ints each,
 * and the indices in order end up in the one returned. */
int *mergeRows(int *position, int n, int *order, int *scratch)
{
    for (int k = 0; k < n; k++)
        order[k] = k;
    for (int64_t width = 1; width < n; width *= 2) {
        for (int64_t left = 0; left < n; left += 2 * width) {
            int64_t middle = left + width < n ? left + width : n;
            int64_t right = left + 2 * width < n ? left + 2 * width : n;
            int64_t a = left, b = middle, to = left;
            while (a < middle && b < right)
                scratch[to++] = position[order[b]] < position[order[a]] ? order[b++] : order[a++];
            while (a < middle)
                scratch[to++] = order[a++];
            while (b < right)
                scratch[to++] = order[b++];
        }
        int *swap = order;
        order = scratch;
        scratch = swap;
    }
    for (int p = 0; p < n; p++) {
        int row = order[p];
        scratch[p] = position[row];
        position[row] = p;
    }
    return scratch;
}

/* First place in 0..n whose key exceeds `bound`. */
int placeAbove(const int *sortedKey, int n, int64_t bound)
{
    int low = 0, high = n;
    while (low < high) {
        int middle = low + (high - low) / 2;
        if (sortedKey[middle] > bound)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

/* Places windowStart..windowEnd - 1: the rows whose index is within
 * halfWidth of `key`. */
inline void windowOf(const FirstColumnOrder &order, int64_t key, int64_t halfWidth,
                     int *windowStart, int *windowEnd)
{
    if (order.runEnd) {
        int64_t below = key - halfWidth - 1, top = key + halfWidth;
        *windowStart = below < order.lowest ? 0 : order.runEnd[below - order.lowest];
        *windowEnd = order.runEnd[(top < order.highest ? top : order.highest) - order.lowest];
    } else {
        *windowStart = placeAbove(order.sortedKey, order.n, key - halfWidth - 1);
        *windowEnd = placeAbove(order.sortedKey, order.n, key + halfWidth);
    }
}

/* The all-pairs sums, in the order of the rows by first-column index:
 * sum[p] for the row at place p, rows stored there with their d indices
 * side by side. Only rows in a candidate's first-column window can pass it;
 * candidates k are taken in ascending order, so every sum receives its
 * terms in ascending k, one at most per k.
 *
 * logGuarded[1 + j] is log T[j], except +0.0 at the centre (a tied column
 * adds nothing, and no score is -0.0, so adding +0.0 changes no bit), and
 * logGuarded[0] = -inf for positions outside the table. Every log weight is
 * <= 0 or NaN, so a score below expUnderflow stays below it or turns NaN:
 * either way exp(score) adds +0.0 to a sum that is +0.0 or positive, or the
 * candidate is left out, and its remaining columns can be skipped. */
void pairSums(const int *position, const int *byPlace, int n, int d,
              const FirstColumnOrder &order, const double *logGuarded, int64_t halfWidth,
              double *sum)
{
    const uint64_t span = 2 * (uint64_t) halfWidth;
    for (int p = 0; p < n; p++)
        sum[p] = 0.0;
    for (int k = 0; k < n; k++) {
        const int *candidate = byPlace + (size_t) position[k] * d;
        int windowStart, windowEnd;
        windowOf(order, candidate[0], halfWidth, &windowStart, &windowEnd);
        for (int p = windowStart; p < windowEnd; p++) {
            const int *observation = byPlace + (size_t) p * d;
            double score = 0.0;
            for (int c = 0; c < d; c++) {
                int64_t offset = (int64_t) candidate[c] - observation[c] + halfWidth;
                score = score + logGuarded[guardedSlot(offset, span)];
                if (score < expUnderflow)
                    break;
            }
            if (score < 0.0 && score >= expUnderflow)
                sum[p] = exp(score) + sum[p];
        }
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

void ufploglikelihoodVec(const int *nPtr, const int *dPtr, const double *ranks,
                         const double *bwPtr, const double *nOffsetPtr, double *out)
{
    const int n = *nPtr, d = *dPtr;
    const double bw = *bwPtr, nOffset = *nOffsetPtr;

    int halfWidth;
    const double *table = kernelTable(bw, &halfWidth);
    /* Requested before n is tested, so that R refuses a negative count. */
    double *sum = (double *) R_alloc((size_t) n, sizeof(double));
    if (n < 1)
        return;

    const double logCount = log((double) n - nOffset);
    if (d <= 0) {
        /* Every candidate scores 0 and none contributes. */
        for (int i = 0; i < n; i++)
            out[i] = log(0.0) - logCount;
        return;
    }

    /* position: first-column indices, then places; byPlace: every row's
     * indices at its place; then room for either sort. */
    const size_t cells = (size_t) n * (size_t) d;
    int *position = rankIndices(ranks, n, cells + 2 * (size_t) n + 1);
    int *byPlace = position + n, *sortSpace = byPlace + cells;
    double *logGuarded = (double *) R_alloc(2 * (size_t) halfWidth + 2, sizeof(double));

    FirstColumnOrder order;
    order.n = n;
    order.lowest = order.highest = position[0];
    for (int k = 1; k < n; k++) {
        order.lowest = position[k] < order.lowest ? position[k] : order.lowest;
        order.highest = position[k] > order.highest ? position[k] : order.highest;
    }
    if (order.highest - order.lowest <= 2 * (int64_t) n) {
        countRows(position, n, order.lowest, order.highest, sortSpace);
        order.runEnd = sortSpace;
        order.sortedKey = 0;
    } else {
        order.sortedKey = mergeRows(position, n, sortSpace, sortSpace + n);
        order.runEnd = 0;
    }
    for (int k = 0; k < n; k++) {
        int *indices = byPlace + (size_t) position[k] * d;
        for (int c = 0; c < d; c++)
            indices[c] = rankIndex(ranks[k + (size_t) c * n]);
    }

    logGuarded[0] = -INFINITY;
    for (int64_t p = 0; p <= 2 * (int64_t) halfWidth; p++)
        logGuarded[p + 1] = log(table[p]);
    logGuarded[halfWidth + 1] = 0.0;

    pairSums(position, byPlace, n, d, order, logGuarded, halfWidth, sum);
    for (int k = 0; k < n; k++)
        out[k] = log(sum[position[k]]) - logCount;
}
