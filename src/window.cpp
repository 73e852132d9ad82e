/* The windowed leave-one-out log-likelihood, loglikelihoodVec: a window
 * slides along the sorted first column, and the sums are formed term by term,
 * by branch-free look-ups or, each pair's product once, from a padded table,
 * as planWindowSums decides. */
#include "internal.h"
#include "window_sums.h"

#include <math.h>
#include <stdint.h>

namespace {

bool holdsNaN(const double *table, int halfWidth)
{
    for (int64_t p = 0; p <= 2 * (int64_t) halfWidth; p++)
        if (table[p] != table[p])
            return true;
    return false;
}

bool symmetric(const double *table, int halfWidth)
{
    for (int64_t p = 0; p < halfWidth; p++)
        if (table[p] != table[2 * (int64_t) halfWidth - p])
            return false;
    return true;
}

/* Whether the window of every row holds the row itself (always for a
 * halfWidth of 1 or more; ties can break it for 0). */
bool windowsHoldOwn(const int *windowStart, const int *windowEnd, int n)
{
    for (int i = 0; i < n; i++)
        if (windowStart[i] > i || windowEnd[i] < i)
            return false;
    return true;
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
 * i, found on the first column, which the caller sorts ascending. R/split.R
 * mirrors these rules to cut the rows into blocks (window_blocks). */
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

/* Sums for a table without NaN, every row in turn (window_sums.h). */
struct EveryRow {
    int operator()(int k) const { return k; }
};

void windowSumsGuarded(const int *index, int n, int d, const double *guarded, int64_t halfWidth,
                       const int *windowStart, const int *windowEnd, double *out)
{
    guardedWindowSums(index, n, d, guarded, halfWidth, EveryRow(), n, EveryRow(), windowStart, windowEnd, out);
}

/* The kernel product of the rows at `neighbour` and `observation`, columns
 * in order, from a table padded with 0.0 to every difference of two indices
 * that occurs: centre[k] is the weight for difference k, so no position
 * needs a test. Rows hold their d indices together. */
inline double paddedProduct(const int *neighbour, const int *observation, int d, const double *centre)
{
    double product = 1.0;
    for (int c = 0; c < d; c++)
        product = product * centre[(int64_t) neighbour[c] - observation[c]];
    return product;
}

/* Sums as in windowSumsGuarded from a padded table, each pair's product
 * formed once, for a symmetric table (centre[k] == centre[-k]) and windows
 * that hold their own rows: the product for i at neighbour k takes the
 * same weights in the same column order as the one for k at neighbour i.
 * Observations k are taken in ascending order, four at a time; each adds its
 * products with every lower row i to its own sum, in ascending i, and to the
 * sum of i, which thus receives its terms in ascending k after the lower ones
 * it took at its own turn. Masks keep each term to its window; adding +0.0
 * instead changes no bit, as in windowSumsGuarded. */
void windowSumsPaired(const int *rows, int n, int d, const double *centre,
                      const int *windowStart, const int *windowEnd, double *out)
{
    int firstCovering = 0; /* the first row whose window ends at or after the current k */
    int k = 0;
    for (; k + 3 < n; k += 4) {
        while (windowEnd[firstCovering] < k)
            firstCovering++;
        const int lowest = windowStart[k] < firstCovering ? windowStart[k] : firstCovering;
        const int *row0 = rows + (size_t) k * d, *row1 = row0 + d, *row2 = row1 + d, *row3 = row2 + d;
        const int start0 = windowStart[k], start1 = windowStart[k + 1];
        const int start2 = windowStart[k + 2], start3 = windowStart[k + 3];
        double sum0 = 0.0, sum1 = 0.0, sum2 = 0.0, sum3 = 0.0;
        for (int i = lowest; i < k; i++) {
            const int *observation = rows + (size_t) i * d;
            double product0 = 1.0, product1 = 1.0, product2 = 1.0, product3 = 1.0;
            for (int c = 0; c < d; c++) {
                const int64_t at = observation[c];
                product0 = product0 * centre[row0[c] - at];
                product1 = product1 * centre[row1[c] - at];
                product2 = product2 * centre[row2[c] - at];
                product3 = product3 * centre[row3[c] - at];
            }
            const int end = windowEnd[i];
            double own = out[i];
            own = (k <= end ? product0 : 0.0) + own;
            own = (k + 1 <= end ? product1 : 0.0) + own;
            own = (k + 2 <= end ? product2 : 0.0) + own;
            own = (k + 3 <= end ? product3 : 0.0) + own;
            out[i] = own;
            sum0 = (i >= start0 ? product0 : 0.0) + sum0;
            sum1 = (i >= start1 ? product1 : 0.0) + sum1;
            sum2 = (i >= start2 ? product2 : 0.0) + sum2;
            sum3 = (i >= start3 ? product3 : 0.0) + sum3;
        }
        const double product01 = paddedProduct(row1, row0, d, centre);
        const double product02 = paddedProduct(row2, row0, d, centre);
        const double product03 = paddedProduct(row3, row0, d, centre);
        const double product12 = paddedProduct(row2, row1, d, centre);
        const double product13 = paddedProduct(row3, row1, d, centre);
        const double product23 = paddedProduct(row3, row2, d, centre);
        const int end0 = windowEnd[k], end1 = windowEnd[k + 1], end2 = windowEnd[k + 2];
        sum0 = (k + 1 <= end0 ? product01 : 0.0) + sum0;
        sum0 = (k + 2 <= end0 ? product02 : 0.0) + sum0;
        sum0 = (k + 3 <= end0 ? product03 : 0.0) + sum0;
        sum1 = (k >= start1 ? product01 : 0.0) + sum1;
        sum1 = (k + 2 <= end1 ? product12 : 0.0) + sum1;
        sum1 = (k + 3 <= end1 ? product13 : 0.0) + sum1;
        sum2 = (k >= start2 ? product02 : 0.0) + sum2;
        sum2 = (k + 1 >= start2 ? product12 : 0.0) + sum2;
        sum2 = (k + 3 <= end2 ? product23 : 0.0) + sum2;
        sum3 = (k >= start3 ? product03 : 0.0) + sum3;
        sum3 = (k + 1 >= start3 ? product13 : 0.0) + sum3;
        sum3 = (k + 2 >= start3 ? product23 : 0.0) + sum3;
        out[k] = sum0;
        out[k + 1] = sum1;
        out[k + 2] = sum2;
        out[k + 3] = sum3;
    }
    for (; k < n; k++) {
        while (windowEnd[firstCovering] < k)
            firstCovering++;
        const int lowest = windowStart[k] < firstCovering ? windowStart[k] : firstCovering;
        const int *row = rows + (size_t) k * d;
        double sum = 0.0;
        for (int i = lowest; i < k; i++) {
            const double product = paddedProduct(row, rows + (size_t) i * d, d, centre);
            out[i] = (k <= windowEnd[i] ? product : 0.0) + out[i];
            sum = (i >= windowStart[k] ? product : 0.0) + sum;
        }
        out[k] = sum;
    }
}

/* Padded tables up to 512 KiB stay in a level-2 cache. Up to 8 MiB (what a
 * typical second-level TLB covers) they still pay on spread-out data once
 * windows hold a few dozen rows (the measurements: bench/README.md, "The
 * padded table"). R/split.R mirrors these limits (padded_in_cache,
 * padded_in_tlb, padded_wide_window). */
const int64_t paddedInCache = 65536;
const int64_t paddedInTLB = 1048576;
const int64_t paddedWideWindow = 16;

/* The ways to form the windowed sums; all give the same bits where they apply. */
enum WindowSums {
    exactSums,   /* term by term, range-tested: the only one for a table with NaN */
    guardedSums, /* branch-free look-ups in a table with a 0.0 guard */
    pairedSums   /* each pair's product once, from a table padded to every index difference */
};

struct WindowPlan {
    WindowSums sums;
    int64_t paddedHalfWidth; /* for pairedSums: half-width of the padded table */
};

/* Which sums run. A table with NaN needs the exact sums. The paired sums need
 * a symmetric table and windows that hold their own rows, and pay while the
 * padded table, which covers every difference of two indices, stays in cache
 * or the weights fill a good share of it; otherwise most look-ups on
 * spread-out data would fetch zeros from memory. R/split.R mirrors the
 * padded-table rule (padded_table_pays) to pad blocks of rows into it;
 * change both together. */
WindowPlan planWindowSums(const int *index, size_t cells, int n, int d, const double *table,
                          int64_t halfWidth, const int *windowStart, const int *windowEnd)
{
    const WindowPlan exact = {exactSums, -1}, guarded = {guardedSums, -1};
    if (holdsNaN(table, (int) halfWidth))
        return exact;
    if (d <= 0)
        return guarded;
    int64_t lowest = index[0], highest = index[0];
    for (size_t k = 1; k < cells; k++) {
        lowest = index[k] < lowest ? index[k] : lowest;
        highest = index[k] > highest ? index[k] : highest;
    }
    const int64_t paddedHalfWidth = highest - lowest > halfWidth ? highest - lowest : halfWidth;
    const int64_t size = 2 * paddedHalfWidth + 1;
    const bool pays = paddedHalfWidth <= 2 * (int64_t) n
                      && (size <= paddedInCache || (size <= paddedInTLB && halfWidth >= paddedWideWindow)
                          || size <= 4 * (2 * halfWidth + 1));
    if (!pays || !symmetric(table, (int) halfWidth) || !windowsHoldOwn(windowStart, windowEnd, n))
        return guarded;
    const WindowPlan paired = {pairedSums, paddedHalfWidth};
    return paired;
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

    const WindowPlan plan = planWindowSums(index, cells, n, d, table, halfWidth, windowStart, windowEnd);
    switch (plan.sums) {
    case exactSums:
        windowSumsExact(index, n, d, table, halfWidth, windowStart, windowEnd, out);
        break;
    case pairedSums: {
        const int64_t padded = plan.paddedHalfWidth, paddedSize = 2 * padded + 1;
        /* the indices row by row follow the table in the same block */
        double *padTable = (double *) R_alloc((size_t) paddedSize + (cells + 1) / 2, sizeof(double));
        int *rows = (int *) (padTable + paddedSize);
        for (int64_t p = 0; p < paddedSize; p++)
            padTable[p] = 0.0;
        for (int64_t p = 0; p <= 2 * (int64_t) halfWidth; p++)
            padTable[padded - halfWidth + p] = table[p];
        for (int k = 0; k < n; k++)
            for (int c = 0; c < d; c++)
                rows[(size_t) k * d + c] = index[k + (size_t) c * n];
        windowSumsPaired(rows, n, d, padTable + padded, windowStart, windowEnd, out);
        break;
    }
    case guardedSums: {
        double *guarded = (double *) R_alloc((size_t) 2 * halfWidth + 2, sizeof(double));
        guarded[0] = 0.0;
        for (int64_t p = 0; p <= 2 * (int64_t) halfWidth; p++)
            guarded[p + 1] = table[p];
        windowSumsGuarded(index, n, d, guarded, halfWidth, windowStart, windowEnd, out);
        break;
    }
    }
    for (int i = 0; i < n; i++)
        out[i] = log(out[i]) - logCount;
}
