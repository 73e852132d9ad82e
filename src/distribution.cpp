#include "kelno.h"

#define R_NO_REMAP
#include <R.h>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* For wide windows the grid is built a block of columns at a time: a block is
 * contiguous in column-major storage, and while it stays in cache it is
 * zeroed, receives the joint windows of every observation whose window meets
 * it (in ascending observation order, so every cell sums its terms as before)
 * and is mixed. About this many bytes per block, half of a core's L2 here. */
const size_t blockBytes = 256 * 1024;

/* marginal[j] is the sum of K1(j - t) over t ascending from a start of 0.0:
 * the first table's smoothing of one unit at every grid position. */
void smoothMarginal(const double *table, int64_t halfWidth, int64_t n, double *marginal)
{
    for (int64_t j = 0; j < n; j++) {
        const int64_t first = j - halfWidth > 0 ? j - halfWidth : 0;
        const int64_t last = j + halfWidth < n - 1 ? j + halfWidth : n - 1;
        double sum = 0.0;
        for (int64_t t = first; t <= last; t++)
            sum = sum + table[j - t + halfWidth];
        marginal[j] = sum;
    }
}

/* cell[k] = scale * weights[k] + cell[k]. Written four cells at a time so that
 * compilers that vectorise only straight-line code at -O2 pair the multiplies
 * and the adds; each cell still rounds its product and its sum separately. */
inline void addScaled(double *__restrict cell, const double *__restrict weights,
                      double scale, size_t length)
{
    size_t k = 0;
    for (; k + 4 <= length; k += 4) {
        const double p0 = scale * weights[k], p1 = scale * weights[k + 1];
        const double p2 = scale * weights[k + 2], p3 = scale * weights[k + 3];
        cell[k] = p0 + cell[k];
        cell[k + 1] = p1 + cell[k + 1];
        cell[k + 2] = p2 + cell[k + 2];
        cell[k + 3] = p3 + cell[k + 3];
    }
    for (; k < length; k++)
        cell[k] = scale * weights[k] + cell[k];
}

/* Adds K2(b) * K2(a) to the cells of columns [blockStart, blockEnd) in the
 * window of every observation, observations in ascending order. Ranks are
 * widened before the offset, so no 32-bit value wraps into the grid. */
void scatterJoint(const int *ranks, int64_t n, const double *table, int64_t halfWidth,
                  int64_t blockStart, int64_t blockEnd, double *out)
{
    /* The observations whose column window meets the block: one unsigned
     * comparison, since most observations miss a narrow block. */
    const int64_t touchStart = blockStart - halfWidth;
    const uint64_t touchSpan = (uint64_t) (blockEnd - 1 + halfWidth - touchStart);
    for (int64_t i = 0; i < n; i++) {
        const int64_t column = (int64_t) ranks[n + i] - 1;
        if ((uint64_t) (column - touchStart) > touchSpan)
            continue;
        const int64_t columnFirst = column - halfWidth > blockStart ? column - halfWidth : blockStart;
        const int64_t columnLast = column + halfWidth < blockEnd - 1 ? column + halfWidth : blockEnd - 1;
        const int64_t row = (int64_t) ranks[i] - 1;
        const int64_t rowFirst = row - halfWidth > 0 ? row - halfWidth : 0;
        const int64_t rowLast = row + halfWidth < n - 1 ? row + halfWidth : n - 1;
        if (rowFirst > rowLast)
            continue;

        const size_t runLength = (size_t) (rowLast - rowFirst + 1);
        const double *rowWeights = table + (rowFirst - row + halfWidth);
        for (int64_t c = columnFirst; c <= columnLast; c++) {
            const double columnWeight = table[c - column + halfWidth];
            addScaled(out + (size_t) c * (size_t) n + (size_t) rowFirst, rowWeights,
                      columnWeight, runLength);
        }
    }
}

/* out = ((joint * (1 - mixWeight)) * n) + (marginal[c] * (marginal[r] * mixWeight))
 * over the columns [blockStart, blockEnd), the joint term being in out. */
void mixBlock(const double *__restrict marginal, int64_t n, double jointShare, double count,
              double mixWeight, int64_t blockStart, int64_t blockEnd, double *__restrict out)
{
    for (int64_t c = blockStart; c < blockEnd; c++) {
        const double columnMarginal = marginal[c];
        double *cell = out + (size_t) c * (size_t) n;
        int64_t r = 0;
        for (; r + 2 <= n; r += 2) {
            const double joint0 = (cell[r] * jointShare) * count;
            const double joint1 = (cell[r + 1] * jointShare) * count;
            const double product0 = columnMarginal * (marginal[r] * mixWeight);
            const double product1 = columnMarginal * (marginal[r + 1] * mixWeight);
            cell[r] = joint0 + product0;
            cell[r + 1] = joint1 + product1;
        }
        for (; r < n; r++)
            cell[r] = ((cell[r] * jointShare) * count) + (columnMarginal * (marginal[r] * mixWeight));
    }
}

} /* namespace */

void getDistribution(const int *nPtr, const int *ranks, const double *bw,
                     const double *mixWeightPtr, double *out)
{
    const int n = *nPtr;
    const double marginalBw = bw[0], jointBw = bw[1];
    const double mixWeight = *mixWeightPtr;

    /* Both tables before the heap block: an error inside R_alloc then
     * leaves nothing behind. */
    int marginalHalfWidth, jointHalfWidth;
    const double *marginalTable = kernelTable(marginalBw, &marginalHalfWidth);
    const double *jointTable = kernelTable(jointBw, &jointHalfWidth);
    if (n < 1)
        return;

    const size_t bytes = (size_t) n * sizeof(double);
    double *marginal = (double *) malloc(bytes);
    if (marginal == NULL)
        Rf_error("cannot allocate %.0f bytes for the marginal vector", (double) bytes);

    const int64_t side = n;
    smoothMarginal(marginalTable, marginalHalfWidth, side, marginal);

    const double jointShare = 1.0 - mixWeight;
    const double count = (double) n;
    const size_t columnBytes = (size_t) side * sizeof(double);
    /* Every block rescans the observations, which pays only when the scatter
     * outweighs a pass over the grid. */
    const uint64_t windowWidth = 2 * (uint64_t) jointHalfWidth + 1;
    int64_t blockWidth = side;
    if (windowWidth * windowWidth > (uint64_t) side)
        blockWidth = columnBytes < blockBytes ? (int64_t) (blockBytes / columnBytes) : 1;
    for (int64_t blockStart = 0; blockStart < side; blockStart += blockWidth) {
        const int64_t blockEnd = side - blockStart > blockWidth ? blockStart + blockWidth : side;
        /* all-zero bytes are +0.0 */
        memset(out + (size_t) blockStart * (size_t) side, 0,
               (size_t) (blockEnd - blockStart) * columnBytes);
        scatterJoint(ranks, side, jointTable, jointHalfWidth, blockStart, blockEnd, out);
        mixBlock(marginal, side, jointShare, count, mixWeight, blockStart, blockEnd, out);
    }

    free(marginal);
}
