/* The all-pairs leave-one-out log-likelihood in the log domain,
 * ufploglikelihoodVec: candidates in ascending order, each adding its term to
 * the observations in its first-column window. */
#include "internal.h"

#include <math.h>
#include <stdint.h>

namespace {

/* exp(x) is +0.0 for every double x below this: log(2^-1075), under which
 * exp rounds to zero, lies less than an ulp below it. */
const double expUnderflow = -745.1332191019411;

/* Counting sort of the rows by first-column index, for index ranges of at
 * most 2n: position[k] holds row k's index on entry and its place in the
 * order on return, equal indices in row order; count has room for
 * highest - lowest + 1 ints. */
void countRows(int *position, int n, int64_t lowest, int64_t highest, int *count)
{
    for (int64_t b = 0; b <= highest - lowest; b++)
        count[b] = 0;
    for (int k = 0; k < n; k++)
        count[position[k] - lowest]++;
    int start = 0;
    for (int64_t b = 0; b <= highest - lowest; b++) {
        int size = count[b];
        count[b] = start;
        start += size;
    }
    for (int k = 0; k < n; k++)
        position[k] = count[position[k] - lowest]++;
}

/* The same by bottom-up merge sort, for wider index ranges; order and
 * scratch hold n ints each. */
void mergeRows(int *position, int n, int *order, int *scratch)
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
    for (int p = 0; p < n; p++)
        position[order[p]] = p;
}

/* Rows stored at their places in first-column order, `stride` ints each: the
 * window of the row, then its d indices. */
const int windowInts = 2;

/* The window of the row at each place: the places of the rows whose
 * first-column index lies within halfWidth of its own, start inclusive and
 * end exclusive. R/split.R relies on this window to share the rows out
 * (pairs_blocks). */
void placeWindows(int *byPlace, int n, size_t stride, int64_t halfWidth)
{
    const int *key = byPlace + windowInts;
    int start = 0, end = 0;
    for (int p = 0; p < n; p++) {
        const int64_t own = key[p * stride];
        while ((int64_t) key[start * stride] < own - halfWidth)
            start++;
        while (end < n && (int64_t) key[end * stride] <= own + halfWidth)
            end++;
        byPlace[p * stride] = start;
        byPlace[p * stride + 1] = end;
    }
}

/* The all-pairs sums into out. Only rows in a candidate's first-column
 * window can pass it; candidates k are taken in ascending order, and each
 * adds its terms, at most one per row, before the next begins, so every sum
 * receives its terms in ascending k.
 *
 * logGuarded[1 + j] is log T[j], except +0.0 at the centre (a tied column
 * adds nothing, and no score is -0.0, so adding +0.0 changes no bit), and
 * logGuarded[0] = -inf for positions outside the table. Every log weight is
 * <= 0 or NaN, so a score below expUnderflow stays below it or turns NaN:
 * either exp(score) adds +0.0 to a sum that is +0.0 or positive, or the
 * candidate is left out; its remaining columns can be skipped. The scores
 * that pass are gathered without branching, then exponentiated. */
void pairSums(const int *position, const int *byPlace, const int *rowAt, int n, int d,
              const double *logGuarded, int64_t halfWidth, double *passScore, int *passPlace,
              double *out)
{
    const uint64_t span = 2 * (uint64_t) halfWidth;
    const size_t stride = windowInts + (size_t) d;
    const int ahead = 8;
    const int prefetchRows = halfWidth < 8 ? (int) halfWidth : 8;
    for (int i = 0; i < n; i++)
        out[i] = 0.0;
    for (int k = 0; k < n; k++) {
        if (k + ahead < n) {
            /* rows in random order put each window somewhere else */
            const int place = position[k + ahead];
            const int below = place - prefetchRows > 0 ? place - prefetchRows : 0;
            const int above = place + prefetchRows < n - 1 ? place + prefetchRows : n - 1;
            __builtin_prefetch(byPlace + below * stride);
            __builtin_prefetch(byPlace + place * stride);
            __builtin_prefetch(byPlace + above * stride);
        }
        const int *entry = byPlace + position[k] * stride;
        const int windowStart = entry[0], windowEnd = entry[1];
        const int *candidate = entry + windowInts;
        int passed = 0;
        for (int p = windowStart; p < windowEnd; p++) {
            const int *observation = byPlace + p * stride + windowInts;
            /* the first column is within the table; +0.0 + x is x, as x is
             * never -0.0 */
            double score = logGuarded[1 + (int64_t) candidate[0] - observation[0] + halfWidth];
            int c = 1;
            for (; c + 1 < d; c++) {
                score = score + logGuarded[guardedSlot((int64_t) candidate[c] - observation[c] + halfWidth, span)];
                if (score < expUnderflow)
                    break;
            }
            /* the last column needs no early exit, whose branch on wide windows
             * would be unpredictable */
            if (c + 1 == d)
                score = score + logGuarded[guardedSlot((int64_t) candidate[c] - observation[c] + halfWidth, span)];
            passScore[passed] = score;
            passPlace[passed] = p;
            passed += (score < 0.0) & (score >= expUnderflow);
        }
        for (int t = 0; t < passed; t++) {
            const int row = rowAt[passPlace[t]];
            out[row] = exp(passScore[t]) + out[row];
        }
    }
}

} /* namespace */

void ufploglikelihoodVec(const int *nPtr, const int *dPtr, const double *ranks,
                         const double *bwPtr, const double *nOffsetPtr, double *out)
{
    const int n = *nPtr, d = *dPtr;
    const double bw = *bwPtr, nOffset = *nOffsetPtr;

    int halfWidth;
    const double *table = kernelTable(bw, &halfWidth);
    /* Requested before n is tested, so that R refuses a negative count. */
    double *passScore = (double *) R_alloc((size_t) n, sizeof(double));
    if (n < 1)
        return;

    const double logCount = log((double) n - nOffset);
    if (d <= 0) {
        /* Every candidate scores 0 and none contributes. */
        for (int i = 0; i < n; i++)
            out[i] = log(0.0) - logCount;
        return;
    }

    /* position: first-column indices, then places; byPlace: the rows in
     * first-column order; then room for either sort, which afterwards holds
     * the row at each place and the places that pass a candidate. */
    const size_t stride = windowInts + (size_t) d;
    int *position = rankIndices(ranks, n, n * stride + 2 * (size_t) n + 1);
    int *byPlace = position + n, *sortSpace = byPlace + n * stride;
    int *rowAt = sortSpace, *passPlace = sortSpace + n;
    double *logGuarded = (double *) R_alloc(2 * (size_t) halfWidth + 2, sizeof(double));

    int64_t lowest = position[0], highest = position[0];
    for (int k = 1; k < n; k++) {
        lowest = position[k] < lowest ? position[k] : lowest;
        highest = position[k] > highest ? position[k] : highest;
    }
    if (highest - lowest <= 2 * (int64_t) n)
        countRows(position, n, lowest, highest, sortSpace);
    else
        mergeRows(position, n, sortSpace, sortSpace + n);
    for (int k = 0; k < n; k++) {
        int *indices = byPlace + position[k] * stride + windowInts;
        for (int c = 0; c < d; c++)
            indices[c] = rankIndex(ranks[k + (size_t) c * n]);
        rowAt[position[k]] = k;
    }
    placeWindows(byPlace, n, stride, halfWidth);

    logGuarded[0] = -INFINITY;
    for (int64_t p = 0; p <= 2 * (int64_t) halfWidth; p++)
        logGuarded[p + 1] = log(table[p]);
    logGuarded[halfWidth + 1] = 0.0;

    pairSums(position, byPlace, rowAt, n, d, logGuarded, halfWidth, passScore, passPlace, out);
    for (int i = 0; i < n; i++)
        out[i] = log(out[i]) - logCount;
}
