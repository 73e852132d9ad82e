/* The windowed kernel sums of chosen rows, shared by kelno's windowed
 * routine (every row, src/window.cpp) and kelnocopula's sums of a subset
 * of rows against all of them (src/copula/window_rows.cpp), so that both
 * form the same bits. Internal linkage in every source that includes it. */
#ifndef KELNO_WINDOW_SUMS_H
#define KELNO_WINDOW_SUMS_H

#include <stddef.h>
#include <stdint.h>

namespace {

/* Position of the weight for `offset` (difference plus halfWidth) in the table
 * held at guarded[1..span + 1], or 0, where guarded holds 0.0; branch-free,
 * since on dependent data the range test is unpredictable. */
inline size_t guardedSlot(int64_t offset, uint64_t span)
{
    uint64_t u = (uint64_t) offset;
    return (size_t) ((u + 1) & (0 - (uint64_t) (u <= span)));
}

/* The sums of `count` rows, row k at position rowAt(k) of the n rows
 * (ascending in k), over the neighbours neighbourAt(t) (ascending in t) for
 * t in windowStart[k]..windowEnd[k] (both ascending in k), in ascending
 * order, itself left out: out[k] = sum of the kernel products, columns in
 * order, of a table without NaN held in guarded with a 0.0 guard
 * (guardedSlot()). A product that meets 0.0 stays 0.0 (x * 0.0 = 0.0 for
 * the finite products here, as when a column outside the table sets 0.0).
 * Every sum is +0.0 or positive, so adding +0.0 for a neighbour outside the
 * window (or for the row itself) changes no bit; that lets four rows share
 * one pass over the union of their windows and keeps four chains of
 * additions in flight. For the same reason a list of neighbours that leaves
 * out only rows whose products are 0.0 gives the sums over all of them. */
template <class RowAt, class NeighbourAt>
inline void guardedWindowSums(const int *index, int n, int d, const double *guarded, int64_t halfWidth,
                              RowAt rowAt, int count, NeighbourAt neighbourAt, const int *windowStart,
                              const int *windowEnd, double *out)
{
    const uint64_t span = 2 * (uint64_t) halfWidth;
    int k = 0;
    for (; k + 3 < count; k += 4) {
        const int i0 = rowAt(k), i1 = rowAt(k + 1), i2 = rowAt(k + 2), i3 = rowAt(k + 3);
        const int end0 = windowEnd[k], end1 = windowEnd[k + 1], end2 = windowEnd[k + 2];
        const int start1 = windowStart[k + 1], start2 = windowStart[k + 2], start3 = windowStart[k + 3];
        double sum0 = 0.0, sum1 = 0.0, sum2 = 0.0, sum3 = 0.0;
        for (int t = windowStart[k]; t <= windowEnd[k + 3]; t++) {
            const int j = neighbourAt(t);
            double product0 = 1.0, product1 = 1.0, product2 = 1.0, product3 = 1.0;
            for (int c = 0; c < d; c++) {
                if (c > 0 && product0 == 0.0 && product1 == 0.0 && product2 == 0.0 && product3 == 0.0)
                    break;
                const int *column = index + (size_t) c * n;
                const int64_t at = (int64_t) column[j] + halfWidth;
                product0 = product0 * guarded[guardedSlot(at - column[i0], span)];
                product1 = product1 * guarded[guardedSlot(at - column[i1], span)];
                product2 = product2 * guarded[guardedSlot(at - column[i2], span)];
                product3 = product3 * guarded[guardedSlot(at - column[i3], span)];
            }
            sum0 = ((t <= end0 && j != i0) ? product0 : 0.0) + sum0;
            sum1 = ((t >= start1 && t <= end1 && j != i1) ? product1 : 0.0) + sum1;
            sum2 = ((t >= start2 && t <= end2 && j != i2) ? product2 : 0.0) + sum2;
            sum3 = ((t >= start3 && j != i3) ? product3 : 0.0) + sum3;
        }
        out[k] = sum0;
        out[k + 1] = sum1;
        out[k + 2] = sum2;
        out[k + 3] = sum3;
    }
    for (; k < count; k++) {
        const int i = rowAt(k);
        double sum = 0.0;
        for (int t = windowStart[k]; t <= windowEnd[k]; t++) {
            const int j = neighbourAt(t);
            double product = 1.0;
            for (int c = 0; c < d && product != 0.0; c++) {
                const int *column = index + (size_t) c * n;
                product = product * guarded[guardedSlot((int64_t) column[j] - column[i] + halfWidth, span)];
            }
            sum = (j != i ? product : 0.0) + sum;
        }
        out[k] = sum;
    }
}

} /* namespace */

#endif
