/* What the windowed and the all-pairs routines share: the integer index of
 * a rank (and, through window_sums.h, the branch-free look-up in a table
 * with a 0.0 guard). Internal linkage in every source that includes it;
 * nothing here is exported. */
#ifndef KELNO_INTERNAL_H
#define KELNO_INTERNAL_H

#include "kelno.h"
#include "window_sums.h"

#define R_NO_REMAP
#include <R.h>

#include <stddef.h>
#include <stdint.h>

namespace {

/* A rank r stands for the grid index trunc(r - 1). Values whose index has no
 * 32-bit form (NaN, infinities, |r| beyond 2^31) saturate. R/split.R mirrors
 * it for ranks in range (rank_index). */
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
inline int *rankIndices(const double *ranks, size_t count, size_t spare)
{
    int *index = (int *) R_alloc(count + spare, sizeof(int));
    for (size_t k = 0; k < count; k++)
        index[k] = rankIndex(ranks[k]);
    return index;
}

} /* namespace */

#endif
