#include "copula.h"
#include "../window_sums.h"

#define R_NO_REMAP
#include <R.h>

#include <cmath>
#include <stddef.h>
#include <stdint.h>

namespace {

/* The first of the n ascending values at or above `value`, or n: a row's
 * window on the first column, and its place among a band's neighbours. */
int firstAtLeast(const int *sorted, int n, int64_t value)
{
    int low = 0, high = n;
    while (low < high) {
        int middle = low + (high - low) / 2;
        if ((int64_t) sorted[middle] < value)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

/* Positions held in a list: the rows of a band, and their neighbours. */
struct ListedRows {
    const int *positions;
    int operator()(int k) const { return positions[k]; }
};

} // namespace

/*
 * The sums of the chosen rows only. A row's window on the first column
 * holds the rows within halfWidth of its own index, as kelno's sliding
 * windows do (its window of row i runs from the first row at or above
 * index[i] - halfWidth to the first at or above index[i] + halfWidth, or
 * the last row), and the sums run over it in the same order, so each is
 * the bit kelno forms for that row. Only the neighbours within halfWidth in
 * the second column too can give a product other than 0.0, so the chosen
 * rows go in bands of the second column, halfWidth / 2 wide (or wider, so
 * that there are at most 64), and each band
 * sums over the rows within halfWidth of it alone: in ascending order, as
 * kelno sums them, leaving out only products of 0.0 (window_sums.h).
 * Scratch is taken with R_alloc after the checks; nothing after them calls
 * into R.
 */
void windowRowSums(const int *nPtr, const int *dPtr, const int *halfWidthPtr, const int *countPtr,
                   const int *index, const double *table, const int *rows, double *sums,
                   const int *lengths, int *status)
{
    /* the scalars, then the buffers (copula.h) */
    const long long scalars[8] = {1, 1, 1, 1, -1, -1, -1, -1};
    *status = checkLengths(lengths, scalars, 8);
    if (*status)
        return;
    const int n = *nPtr, d = *dPtr, halfWidth = *halfWidthPtr, count = *countPtr;
    if (n < 1) {
        *status = 1;
        return;
    }
    if (d < 1) {
        *status = 2;
        return;
    }
    if (halfWidth < 0 || halfWidth > 1073741824) {
        *status = 3;
        return;
    }
    if (count < 0 || count > n) {
        *status = 4;
        return;
    }
    const long long buffers[8] = {1, 1, 1, 1, (long long) n * d, 2LL * halfWidth + 1, count, count};
    *status = checkLengths(lengths, buffers, 8);
    if (*status)
        return;
    for (int i = 1; i < n; i++)
        if (index[i] < index[i - 1]) {
            *status = 5;
            return;
        }
    for (int64_t p = 0; p <= 2 * (int64_t) halfWidth; p++)
        if (!(table[p] >= 0.0 && table[p] <= 1.0)) {
            *status = 6;
            return;
        }
    for (int k = 0; k < count; k++)
        if (rows[k] < 0 || rows[k] >= n || (k > 0 && rows[k] <= rows[k - 1])) {
            *status = 7;
            return;
        }
    if (count == 0)
        return;
    double *guarded = (double *) R_alloc((size_t) 2 * halfWidth + 2, sizeof(double));
    /* for the rows of one band at a time: their positions, their place
     * among the chosen, their windows among the neighbours, their sums; and
     * the neighbours */
    int *bandRows = (int *) R_alloc((size_t) 4 * count + n, sizeof(int));
    int *bandPlace = bandRows + count, *windowStart = bandPlace + count, *windowEnd = windowStart + count;
    int *neighbours = windowEnd + count;
    double *bandSums = (double *) R_alloc((size_t) count, sizeof(double));
    guarded[0] = 0.0;
    for (int64_t p = 0; p <= 2 * (int64_t) halfWidth; p++)
        guarded[p + 1] = table[p];

    /* bands of the second column (one band without one) */
    const int *second = d > 1 ? index + n : index;
    int64_t lowest = second[rows[0]], highest = lowest;
    for (int k = 1; k < count; k++) {
        lowest = second[rows[k]] < lowest ? second[rows[k]] : lowest;
        highest = second[rows[k]] > highest ? second[rows[k]] : highest;
    }
    /* each band lists its neighbours in a pass over all rows: at most 64 bands */
    const int64_t range = highest - lowest + 1, fewest = (range + 63) / 64;
    const int64_t narrow = halfWidth / 2 > fewest ? halfWidth / 2 : fewest;
    const int64_t bandWidth = d > 1 ? narrow : range;
    for (int64_t bandLow = lowest; bandLow <= highest; bandLow += bandWidth) {
        const int64_t bandHigh = bandLow + bandWidth - 1;
        int members = 0;
        for (int k = 0; k < count; k++)
            if (second[rows[k]] >= bandLow && second[rows[k]] <= bandHigh) {
                bandRows[members] = rows[k];
                bandPlace[members] = k;
                members++;
            }
        if (members == 0)
            continue;
        int listed = 0;
        if (d > 1) {
            for (int j = 0; j < n; j++)
                if (second[j] >= bandLow - halfWidth && second[j] <= bandHigh + halfWidth)
                    neighbours[listed++] = j;
        } else {
            for (int j = 0; j < n; j++)
                neighbours[listed++] = j;
        }
        for (int k = 0; k < members; k++) {
            const int64_t own = index[bandRows[k]];
            const int start = firstAtLeast(index, n, own - halfWidth);
            const int stop = firstAtLeast(index, n, own + halfWidth);
            const int end = stop < n ? stop : n - 1;
            windowStart[k] = firstAtLeast(neighbours, listed, start);
            windowEnd[k] = firstAtLeast(neighbours, listed, end + 1) - 1;
        }
        const ListedRows rowAt = {bandRows}, neighbourAt = {neighbours};
        guardedWindowSums(index, n, d, guarded, halfWidth, rowAt, members, neighbourAt, windowStart, windowEnd,
                          bandSums);
        for (int k = 0; k < members; k++)
            sums[bandPlace[k]] = bandSums[k];
    }
}
