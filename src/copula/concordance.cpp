#include "copula.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <stddef.h>

namespace {

/* The pairs i < j with from[i] > from[j] among n values (n >= 2), counted
 * by a merge sort run bottom up (blocks of 1, 2, 4, ... values): where a
 * value of a right block goes before what is left of the left block beside
 * it, it is below every one of those; equal values keep their order and
 * count nothing. The count is an exact integer, exact as a double up to
 * 2^53 pairs (n up to about 1.3e8). `to` is scratch of n values; the
 * values end sorted, in the buffer returned in *sorted. */
unsigned long long mergeInversions(double *from, double *to, size_t n, double **sorted)
{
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
        double *done = to;
        to = from;
        from = done;
    }
    *sorted = from;
    return total;
}

/* The tied pairs of n values in an order that puts equal values side by
 * side, `same(i)` telling whether value i equals value i - 1: the sum over
 * the runs of equal values of size (size - 1) / 2, exact (an integer below
 * 2^53). */
template <typename Same> double tiedPairs(size_t n, Same same)
{
    double total = 0.0;
    size_t size = 1;
    for (size_t i = 1; i <= n; i++) {
        if (i < n && same(i)) {
            size++;
            continue;
        }
        total += (double) size * ((double) size - 1.0) / 2.0;
        size = 1;
    }
    return total;
}

} // namespace

/* Kendall's tau b of the columns of `first` and `second` (n x m doubles
 * without NaN), column k against column k, as R/concordance.R's
 * kendall_tau() computes it: the rows in the order of the first value,
 * then the second; n1 and n2 the pairs tied in the first and in the second
 * value, n3 those tied in both, the discordant pairs the inversions of the
 * second value in that order; tau = (n0 - n1 - n2 + n3 - 2 inversions) /
 * sqrt((n0 - n1)(n0 - n2)), n0 = n (n - 1) / 2, and NA where a column is
 * constant. The counts are exact integers, so the bits are R's. A vine's
 * structure takes the tau of every candidate pair of every tree. */
SEXP kendallTaus(SEXP first, SEXP second)
{
    const char *routine = "kendallTaus";
    if (TYPEOF(first) != REALSXP || TYPEOF(second) != REALSXP || !Rf_isMatrix(first) || !Rf_isMatrix(second) ||
        Rf_nrows(first) != Rf_nrows(second) || Rf_ncols(first) != Rf_ncols(second))
        Rf_error("%s: 'first' and 'second' must be double matrices of one size", routine);
    size_t n = (size_t) Rf_nrows(first);
    int m = Rf_ncols(first);
    const double *x = REAL(first);
    const double *y = REAL(second);
    for (size_t i = 0; i < n * (size_t) m; i++)
        if (std::isnan(x[i]) || std::isnan(y[i]))
            Rf_error("%s: the values must not be NaN", routine);
    /* the result and the scratch are the calls into R that can raise; the
     * sort and the counts make none */
    SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
    double *tau = REAL(out);
    int *order = (int *) R_alloc(n > 0 ? n : 1, sizeof(int));
    double *values = (double *) R_alloc(n > 0 ? n : 1, sizeof(double));
    double *scratch = (double *) R_alloc(n > 0 ? n : 1, sizeof(double));
    double n0 = (double) n * ((double) n - 1.0) / 2.0;
    for (int k = 0; k < m; k++) {
        const double *r = x + (size_t) k * n;
        const double *s = y + (size_t) k * n;
        if (n < 2) {
            tau[k] = NA_REAL;
            continue;
        }
        for (size_t i = 0; i < n; i++)
            order[i] = (int) i;
        std::sort(order, order + n, [r, s](int i, int j) { return r[i] < r[j] || (r[i] == r[j] && s[i] < s[j]); });
        double n1 = tiedPairs(n, [r, order](size_t i) { return r[order[i]] == r[order[i - 1]]; });
        double n3 = tiedPairs(n, [r, s, order](size_t i) {
            return r[order[i]] == r[order[i - 1]] && s[order[i]] == s[order[i - 1]];
        });
        for (size_t i = 0; i < n; i++)
            values[i] = s[order[i]];
        double *sorted;
        double discordant = (double) mergeInversions(values, scratch, n, &sorted);
        double n2 = tiedPairs(n, [sorted](size_t i) { return sorted[i] == sorted[i - 1]; });
        if (n0 == n1 || n0 == n2)
            tau[k] = NA_REAL;
        else
            tau[k] = (n0 - n1 - n2 + n3 - 2.0 * discordant) / std::sqrt((n0 - n1) * (n0 - n2));
    }
    UNPROTECT(1);
    return out;
}
