#include "copula.h"

#define R_NO_REMAP
#include <R.h>

#include <cmath>
#include <stddef.h>

/*
 * The pairs i < j with y[i] > y[j] among n values, counted by a merge sort
 * run bottom up (blocks of 1, 2, 4, ... values): where a value of a right
 * block goes before what is left of the left block beside it, it is below
 * every one of those; equal values keep their order and count nothing. The
 * count is an exact integer, returned as a double: exact up to 2^53 pairs
 * (n up to about 1.3e8). The scratch is taken with R_alloc before the
 * sort, which makes no call into R.
 */
void countInversions(const int *nPtr, const double *y, double *count, const int *lengths, int *status)
{
    /* the scalars, then the buffers (copula.h) */
    const long long scalars[3] = {1, -1, 1};
    *status = checkLengths(lengths, scalars, 3);
    if (*status)
        return;
    if (*nPtr < 0) {
        *status = 1;
        return;
    }
    const long long buffers[3] = {1, *nPtr, 1};
    *status = checkLengths(lengths, buffers, 3);
    if (*status)
        return;
    size_t n = (size_t) *nPtr;
    /* NaN is not ordered: no count would mean anything */
    for (size_t i = 0; i < n; i++)
        if (std::isnan(y[i])) {
            *status = 2;
            return;
        }
    *count = 0.0;
    if (n < 2)
        return;
    double *from = (double *) R_alloc(n, sizeof(double));
    double *to = (double *) R_alloc(n, sizeof(double));
    for (size_t i = 0; i < n; i++)
        from[i] = y[i];
    unsigned long long total = 0;
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = n - lo > width ? lo + width : n;
            size_t hi = n - mid > width ? mid + width : n;
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                if (from[j] < from[i]) {
                    total += mid - i;
                    to[k++] = from[j++];
                } else {
                    to[k++] = from[i++];
                }
            }
            while (i < mid)
                to[k++] = from[i++];
            while (j < hi)
                to[k++] = from[j++];
        }
        double *sorted = to;
        to = from;
        from = sorted;
    }
    *count = (double) total;
}
